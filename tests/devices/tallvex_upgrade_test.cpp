// Where an upgrade file comes from, how it is split and signed, and the upgrade decision.
#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/device_manager_dir.h"
#include "DeviceMgr/devices/tallvex_upgrade.h"
#include "PgmFile/pgmfile_exception.h"
#include "inproc/inproc_device.h"
#include "model/generic_probes.h"
#include "support/capture_sink.h"
#include "vxapp_gen/vxapp_gen.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

using morvane::devicemgrapi::devmgr_exception;
using morvane::devices::device_manager_dir;
using morvane::devices::devicedb_config;
using morvane::devices::tallvex_upgrade;
using morvane::logger::logmgr;
using morvane::logger::logmsg;
using morvane::pgmfile::pgmfile_exception;
using morvane::pgmfile::programming_file;
namespace vx = pavix_test::vxapp;
namespace fs = boost::filesystem;

namespace {

// The upgrade base with nothing of its own but settable identity and versions.
class upgrade_device : public tallvex_upgrade {
public:
    using tallvex_upgrade::tallvex_upgrade;
    // Never flashes anything and reports failure, so these tests only exercise how the file is
    // found, split and judged.
    bool upgradeFirmware(const char*) override { return false; }
    // Sets the firmware version the device reports; checkFirmwareUpgradeFile compares it with the
    // version read from the file's signature, as the decision table shows.
    void setFw(unsigned major, unsigned minor, unsigned build) {
        m_fw_major = major;
        m_fw_minor = minor;
        m_fw_build = build;
    }
    // The hardware version is what makes the "Downgrade" selector impossible when it is 5.
    void setHw(unsigned v) { m_hw_version = v; }
};

// Builds a valid image whose signature carries these values; every other option keeps its default,
// so the image holds only the application and its metadata.
vx::image signedImage(char generation, uint8_t major, uint8_t minor, uint16_t build) {
    vx::tallvex_options o;
    o.generation = generation;
    o.major = major;
    o.minor = minor;
    o.build = build;
    return vx::tallvexImage(o);
}

// Each test gets a fresh temporary directory, set as the device manager base directory. Bare file
// names from the database properties, such as "tallvex3_fw.vxapp", are then found in that
// directory, and files the test writes there are what the "Upgarde" and "Downgrade" selectors
// load.
class upgrade_file : public ::testing::Test {
protected:
    void SetUp() override {
        // unique_path fills each % with a random hex digit, so parallel or repeated runs get
        // separate directories.
        m_dir = fs::temp_directory_path() / fs::unique_path("pavix-upg-%%%%-%%%%");
        fs::create_directories(m_dir);
        device_manager_dir::setBaseDirPath(m_dir.string());
        // Info and Error go to the capture sink at level 10 and Debug at level 7, so tests can
        // assert on logged lines such as the version summary.
        for (auto t : {logmsg::msgtype::Info, logmsg::msgtype::Error}) {
            m_log.setSink(t, m_sink);
            m_log.setLevel(t, 10);
        }
        m_log.setSink(logmsg::msgtype::Debug, m_sink);
        m_log.setLevel(logmsg::msgtype::Debug, 7);
    }
    void TearDown() override {
        m_device.reset();
        // The error_code overload keeps a failed removal from throwing inside TearDown.
        boost::system::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // The default properties map the upgrade and downgrade selectors to the two file names. Each
    // call replaces m_device, so a reference returned by an earlier call no longer refers to a
    // live device.
    upgrade_device& device(const std::string& hardwareId = "Tallvex3-S1",
                           std::map<std::string, std::string> props = {{"fw_upgrade", "tallvex3_fw.vxapp"},
                                                                       {"fw_downgrade", "tallvex2_fw.vxapp"}}) {
        // The name "Tallvex3" given here is the device name that appears in error messages, such
        // as the unreadable-file text.
        auto config = std::make_shared<devicedb_config>(nullptr, "Tallvex3", "TL3", 0x04B4, 0xF151, "hid", 0, 0,
                                                        std::move(props));
        m_device = std::make_unique<upgrade_device>(m_usb, "Morvane test Device", m_log, config);
        // The hardware ID picks the probe kind the upgrade decision depends on, for example
        // "Tallvex2-S1", "DAPLink-S1" or a bootloader.
        m_device->setHardwareID(hardwareId);
        return *m_device;
    }
    // Returns the full path, which tests pass directly as a selector.
    std::string write(const std::string& name, const vx::image& img) {
        const std::string path = (m_dir / name).string();
        img.write(path);
        return path;
    }

    fs::path m_dir;
    logmgr m_log;
    std::shared_ptr<pavix_test::capture_sink> m_sink = std::make_shared<pavix_test::capture_sink>();
    // An in-process generic HID probe stands in for USB, so no hardware is needed.
    std::shared_ptr<morvane::devices::usbdevice> m_usb =
        std::make_shared<pavix_bench::inproc_usbdevice>(pavix_bench::makeProbe(pavix_bench::genericHidProbe()), 0);
    std::unique_ptr<upgrade_device> m_device;
};

using file_ptr = tallvex_upgrade::file_ptr;

// ---- where the file comes from ---------------------------------------------------------

TEST_F(upgrade_file, EveryFileFormLoadsTheFileItNames) {
    // These two names match the default properties, so the "Upgarde" and "Downgrade" selectors
    // load them. own is reached by its path, and buffer by the "File in buffer:vxapp:" prefix, a
    // newline and the image text.
    write("tallvex3_fw.vxapp", signedImage('3', 1, 5, 13));
    write("tallvex2_fw.vxapp", signedImage('2', 2, 7, 300));
    const std::string own = write("own.vxapp", signedImage('3', 4, 1, 2));
    const std::string buffer = "File in buffer:vxapp:\n" + signedImage('3', 6, 0, 9).text();

    struct form {
        const char* selector;
        uint32_t generation, major;
    };
    // Null and empty selectors fall back to the upgrade file (generation 3, major 1). "Downgrade"
    // gives the generation-2 file, and the path and buffer forms give their own majors, 4 and 6.
    const form forms[] = {{nullptr, 3, 1},        {"", 3, 1},           {"Upgarde", 3, 1},
                          {"Downgrade", 2, 2},    {own.c_str(), 3, 4},  {buffer.c_str(), 3, 6}};
    auto& d = device();
    for (const auto& f : forms) {
        SCOPED_TRACE(f.selector ? std::string(f.selector).substr(0, 40) : "null");
        file_ptr tl, custom, eeprom;
        ASSERT_TRUE(d.getFWUpgradeFileData(f.selector, tl, custom, eeprom));
        ASSERT_TRUE(tl);
        EXPECT_FALSE(custom);
        EXPECT_FALSE(eeprom);
        tallvex_upgrade::TLUpgradeInfo info;
        // rowSize must be set before reading the parameters; each row is checked against it, as
        // the short-row signature case shows.
        info.rowSize = 288;
        d.getFWUpgradeFileParams(info, tl);
        EXPECT_EQ(info.generation, f.generation);
        EXPECT_EQ(info.major, f.major);
    }
}

// All four buffers are malformed: a prefix with no data, a missing colon, a missing format, and a
// truncated hex record. Each must throw the same pgmfile_exception rather than read past the
// buffer.
TEST_F(upgrade_file, MalformedBufferIsRejectedWithoutReadingPastIt) {
    auto& d = device();
    for (const char* selector :
         {"File in buffer:vxapp:", "File in buffer:vxapp", "File in buffer:", "File in buffer:hex:\n:00"}) {
        SCOPED_TRACE(selector);
        file_ptr tl, custom, eeprom;
        try {
            d.getFWUpgradeFileData(selector, tl, custom, eeprom);
            FAIL() << "no exception";
        } catch (const pgmfile_exception& e) {
            EXPECT_STREQ(e.what(), "Invalid data buffer is paased into upgradeFw API");
        }
    }
}

// With no properties, the named selectors return false and only log a message; nothing is thrown.
TEST_F(upgrade_file, MissingDatabasePropertyIsNoFileAndNoError) {
    auto& d = device("Tallvex3-S1", {});
    file_ptr tl, custom, eeprom;
    EXPECT_FALSE(d.getFWUpgradeFileData("Upgarde", tl, custom, eeprom));
    EXPECT_FALSE(d.getFWUpgradeFileData("Downgrade", tl, custom, eeprom));
    EXPECT_TRUE(m_sink->contains("No FW Upgrade file in devdb.xml file"));
    EXPECT_TRUE(m_sink->contains("No FW Downgrade file in devdb.xml file"));
}

TEST_F(upgrade_file, UnreadableFileNamesDeviceAndPath) {
    auto& d = device();
    const std::string missing = (m_dir / "none.vxapp").string();
    file_ptr tl, custom, eeprom;
    try {
        d.getFWUpgradeFileData(missing.c_str(), tl, custom, eeprom);
        FAIL() << "no exception";
    } catch (const pgmfile_exception& e) {
        const std::string what = e.what();
        // rfind with position 0 tests only the prefix; the text after the final " - " is not
        // checked.
        EXPECT_EQ(what.rfind("Device 'Tallvex3' - cannot read device upgrade file '" + missing + "' - ", 0), 0u)
            << what;
    }
}

// ---- splitting -------------------------------------------------------------------------

TEST_F(upgrade_file, PartsAreSplitByTheirRows) {
    // An image holding application, custom and EEPROM parts, so the split into three files can be
    // checked row by row.
    vx::tallvex_options o;
    o.custom = true;
    o.eeprom = true;
    const vx::image img = vx::tallvexImage(o);
    auto& d = device();
    file_ptr tl, custom, eeprom;
    ASSERT_TRUE(d.getFWUpgradeFileData(write("all.vxapp", img).c_str(), tl, custom, eeprom));
    ASSERT_TRUE(tl && custom && eeprom);

    size_t tlRows = 0, customRows = 0, eepromRows = 0;
    // Ranges are half-open, [first, second). Every good row must fall into exactly one part, with
    // the metadata ranges going to the same part as their application.
    for (const auto& r : img.goodRows()) {
        const auto in = [&](const tallvex_upgrade::address_range& a) {
            return r.address() >= a.first && r.address() < a.second;
        };
        file_ptr part;
        if (in(tallvex_upgrade::TallvexAppStartEndAddr) || in(tallvex_upgrade::TallvexAppMetadataStartEndAddr)) {
            part = tl;
            ++tlRows;
        } else if (in(tallvex_upgrade::CustomAppStartEndAddr) || in(tallvex_upgrade::CustomAppMetadataStartEndAddr)) {
            part = custom;
            ++customRows;
        } else {
            ASSERT_TRUE(in(tallvex_upgrade::EEpromStartEndAddr));
            part = eeprom;
            ++eepromRows;
        }
        // Reading the part at the row's address must give back that row's bytes unchanged.
        EXPECT_EQ(part->getData(r.address(), r.data.size()), r.data) << std::hex << r.address();
    }
    // Each row becomes its own section in its part, so section counts equal row counts.
    EXPECT_EQ(tl->getSections().size(), tlRows);
    EXPECT_EQ(custom->getSections().size(), customRows);
    EXPECT_EQ(eeprom->getSections().size(), eepromRows);
    EXPECT_EQ(tlRows, 487u);
    EXPECT_EQ(eepromRows, 4u);
}

// Without an application, only the EEPROM file is produced, and the call still returns true.
TEST_F(upgrade_file, EepromOnlyFileGivesOnlyEeprom) {
    vx::tallvex_options o;
    o.app = false;
    o.eeprom = true;
    auto& d = device();
    file_ptr tl, custom, eeprom;
    EXPECT_TRUE(d.getFWUpgradeFileData(write("ee.vxapp", vx::tallvexImage(o)).c_str(), tl, custom, eeprom));
    EXPECT_FALSE(tl);
    EXPECT_FALSE(custom);
    ASSERT_TRUE(eeprom);
    EXPECT_EQ(eeprom->getSections().size(), 4u);
}

// Two application rows at 0x32 and 0x33 with no metadata row must fail with ERR_FILE_CONTENT,
// naming the file path.
TEST_F(upgrade_file, ApplicationWithoutItsMetadataRowIsBadContent) {
    vx::image img;
    img.add({0, 0x32, vx::pattern(288, 1)});
    img.add({0, 0x33, vx::pattern(288, 2)});
    const std::string path = write("nometa.vxapp", img);
    auto& d = device();
    file_ptr tl, custom, eeprom;
    try {
        d.getFWUpgradeFileData(path.c_str(), tl, custom, eeprom);
        FAIL() << "no exception";
    } catch (const devmgr_exception& e) {
        EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_FILE_CONTENT);
        EXPECT_STREQ(e.what(), ("The FW Upgrade file '" + path + "' does not contain Tallvex App metadata ").c_str());
    }
}

// ---- the signature ---------------------------------------------------------------------

struct signature_case {
    const char* name;
    std::vector<std::pair<unsigned long, std::vector<unsigned char>>> rows;
    const char* error;  // nullptr: found
    uint32_t generation, major, minor, build;
};

// Fills a row with 0xA5 and copies text in at offset at; the caller must keep at plus text.size()
// within size.
std::vector<unsigned char> rowWith(const std::string& text, size_t at, size_t size = 288) {
    std::vector<unsigned char> r(size, 0xA5);
    std::memcpy(r.data() + at, text.data(), text.size());
    return r;
}

const std::string Sig = "Morvane-Tallvex";
// The build is read low byte first: 0x0D + 0x01 × 256 = 269. The generation-2 case likewise gives
// 0x05 + 0x00 = 5.
const std::string V3 = std::string("3\x01\x05\x0D\x01", 5);  // 1.05 build 269

TEST_F(upgrade_file, SignatureSearch) {
    const unsigned long meta = 0x300FF0000UL;
    const unsigned long app = 0x320000UL;
    // Only the first 256 bytes of a 288-byte row are searched, so a signature at offset 260 is not
    // found. A leading "M" hides the signature while "X" does not, so the search does not back up
    // after a partial match. "0x120" and "11f" are 288 and 287.
    const signature_case cases[] = {
        {"at the start of a row", {{meta, rowWith(Sig + V3, 0)}}, nullptr, 3, 1, 5, 269},
        {"in a later row",
         {{app, rowWith("", 0)}, {meta, rowWith(Sig + std::string("2\x07\x02\x05\x00", 5), 100)}},
         nullptr, 2, 7, 2, 5},
        {"after any other byte", {{meta, rowWith("X" + Sig + V3, 0)}}, nullptr, 3, 1, 5, 269},
        {"after its own first character", {{meta, rowWith("M" + Sig + V3, 0)}}, "Tallvex signature is not found", 0, 0,
         0, 0},
        {"none", {{meta, rowWith("", 0)}}, "Tallvex signature is not found", 0, 0, 0, 0},
        {"in the last 32 bytes", {{meta, rowWith(Sig + V3, 260)}}, "Tallvex signature is not found", 0, 0, 0, 0},
        {"generation 4", {{meta, rowWith(Sig + "4\x01\x01\x01", 0)}}, "Invalid Tallvex signature is found", 0, 0, 0,
         0},
        // Version bytes would lie past the searched bytes of the last row.
        {"at the end of the searched bytes", {{meta, rowWith(Sig + "3\x01", 256 - 17)}},
         "Invalid Tallvex signature is found", 0, 0, 0, 0},
        {"short row", {{meta, rowWith(Sig + V3, 0, 287)}},
         "The FW Upgrade file '' has incorrect program row size for address '3': expected '0x120', found '11f'", 0, 0,
         0, 0},
    };
    auto& d = device();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is built from rows directly, not loaded from disk, which is why the short-row
        // message names the path as ''.
        auto f = std::make_shared<programming_file>("vxapp");
        for (const auto& r : c.rows) f->addData(r.first, r.second);
        tallvex_upgrade::TLUpgradeInfo info;
        info.rowSize = 288;
        if (!c.error) {
            ASSERT_NO_THROW(d.getFWUpgradeFileParams(info, f));
            EXPECT_EQ(info.generation, c.generation);
            EXPECT_EQ(info.major, c.major);
            EXPECT_EQ(info.minor, c.minor);
            EXPECT_EQ(info.build, c.build);
            continue;
        }
        try {
            d.getFWUpgradeFileParams(info, f);
            ADD_FAILURE() << "no exception";
        } catch (const devmgr_exception& e) {
            // Every signature failure uses ERR_COMMAND_FAILED; the message is matched by
            // substring, since it may carry more text.
            EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_COMMAND_FAILED);
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

// ---- the decision ----------------------------------------------------------------------

struct decision_case {
    const char* hardwareId;
    unsigned major, minor, build;  // the device's firmware
    const char* selector;              // "file" stands for the path of the file
    char generation;
    uint8_t fileMajor, fileMinor;
    uint16_t fileBuild;
    bool required, possible;
    const char* line;  // summary line; nullptr: none is logged
};

TEST_F(upgrade_file, UpgradeDecision) {
    const decision_case cases[] = {
        {"Tallvex3-S1", 1, 5, 12, "Upgarde", '3', 1, 5, 13, true, true,
         "Kit FW is 'Tallvex3' ver. 1.05 b012.  Upgrade file is 'Tallvex3' ver. 1.05 b013. DAPLink won't be updated."},
        {"Tallvex3-S1", 1, 5, 12, "Upgarde", '3', 1, 5, 12, false, true,
         "Kit FW is 'Tallvex3' ver. 1.05 b012.  Upgrade file is 'Tallvex3' ver. 1.05 b012. DAPLink won't be updated."},
        {"Tallvex3-S1", 1, 5, 12, "Upgarde", '3', 1, 4, 999, false, true, nullptr},
        {"Tallvex3-S1", 1, 5, 12, "Upgarde", '3', 2, 0, 0, true, true, nullptr},
        {"Nimbrel4-S1", 1, 5, 12, nullptr, '3', 1, 6, 0, true, true, nullptr},
        // A path never asks for an upgrade, whatever the versions.
        {"Tallvex3-S1", 1, 5, 12, "file", '3', 9, 0, 0, false, true,
         "Kit FW is 'Tallvex3' ver. 1.05 b012.  Upgrade file is 'Tallvex3' ver. 9.00 b000. DAPLink won't be updated."},
        // A second-generation probe is always moved to third-generation firmware.
        {"Tallvex2-S1", 9, 9, 999, "", '3', 1, 0, 0, true, true,
         "Kit FW is 'Tallvex2' ver. 9.09 b999.  Upgrade file is 'Tallvex3' ver. 1.00 b000. DAPLink won't be updated."},
        {"Tallvex2-S1", 9, 9, 999, "", '2', 1, 0, 0, false, true,
         "Kit FW is 'Tallvex2' ver. 9.09 b999.  Upgrade file is 'Tallvex2' ver. 1.00 b000. DAPLink won't be updated."},
        {"DAPLink-S1", 0, 0, 0, "", '3', 1, 0, 0, true, true,
         "Kit FW is in 'DAPLink' mode.  Upgrade file is 'Tallvex3' ver. 1.00 b000. DAPLink won't be updated."},
        {"DAPLink-S1", 2, 1, 3, "", '3', 1, 0, 0, false, true,
         "Kit FW is 'Tallvex3' ver. 2.01 b003.  Upgrade file is 'Tallvex3' ver. 1.00 b000. DAPLink won't be updated."},
        {"Tallvex Bootloader-S1", 9, 9, 9, "file", '3', 1, 0, 0, true, true, nullptr},
        // Never reads a file.
        {"Tallvex2 CMSIS-DAP HID-S1", 1, 0, 0, "", '3', 9, 0, 0, false, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.hardwareId) + " " + (c.selector ? c.selector : "null") + " file " +
                     std::to_string(c.fileMajor) + "." + std::to_string(c.fileMinor) + "." +
                     std::to_string(c.fileBuild));
        const std::string path =
            write("tallvex3_fw.vxapp", signedImage(c.generation, c.fileMajor, c.fileMinor, c.fileBuild));
        auto& d = device(c.hardwareId);
        d.setFw(c.major, c.minor, c.build);
        // The word "file" in the table is replaced here by the real path just written.
        const char* selector = c.selector && std::string(c.selector) == "file" ? path.c_str() : c.selector;
        const size_t before = m_sink->lines().size();
        // Both start true, so a false result proves the call wrote it.
        bool required = true, possible = true;
        ASSERT_NO_THROW(d.checkFirmwareUpgradeFile(selector, required, possible, true));
        EXPECT_EQ(required, c.required);
        EXPECT_EQ(possible, c.possible);
        // The two wrapper calls must agree with the combined check for every case.
        EXPECT_EQ(d.isFirmwareUpgradeRequired(selector, false), c.required);
        EXPECT_EQ(d.isFirmwareUpgradePossible(selector, false), c.possible);
        const auto lines = m_sink->lines();
        if (c.line) {
            bool found = false;
            // Only lines logged after this case began are searched, so earlier cases' summaries
            // cannot match.
            for (size_t i = before; i < lines.size(); ++i) {
                const auto& l = lines[i];
                // The line closes the message exactly.
                if (l.size() >= std::strlen(c.line) &&
                    l.find(c.line) != std::string::npos &&
                    l.find(c.line) + std::strlen(c.line) == l.find_last_not_of("\r\n") + 1)
                    found = true;
            }
            EXPECT_TRUE(found);
        }
        if (!c.possible) {
            // When no upgrade is possible, no "Loading FW" line may appear, because the file is
            // never read.
            for (size_t i = before; i < lines.size(); ++i) EXPECT_EQ(lines[i].find("Loading FW"), std::string::npos);
        }
    }
}

// With a generation-7 signature the file still loads, so the upgrade counts as possible but not
// required, and the signature error is logged. A malformed buffer or a missing path makes both
// wrappers return false instead of throwing.
TEST_F(upgrade_file, WrappersNeverThrow) {
    auto& d = device();
    // A signature failure still counts as possible: the file itself loads.
    write("tallvex3_fw.vxapp", signedImage('7', 1, 0, 0));
    EXPECT_TRUE(d.isFirmwareUpgradePossible("Upgarde", true));
    EXPECT_FALSE(d.isFirmwareUpgradeRequired("Upgarde", true));
    EXPECT_TRUE(m_sink->contains("Invalid Tallvex signature is found"));

    for (const char* bad : {"File in buffer:vxapp:", "/no/such/file.vxapp"}) {
        EXPECT_FALSE(d.isFirmwareUpgradePossible(bad, true)) << bad;
        EXPECT_FALSE(d.isFirmwareUpgradeRequired(bad, true)) << bad;
    }
}

// Hardware version 5 refuses the generation-2 downgrade and logs why; version 3 allows the same
// file.
TEST_F(upgrade_file, DowngradeIsImpossibleOnHardwareVersionFive) {
    write("tallvex2_fw.vxapp", signedImage('2', 1, 0, 0));
    auto& d = device();
    d.setHw(5);
    EXPECT_FALSE(d.isFirmwareUpgradePossible("Downgrade", false));
    EXPECT_TRUE(m_sink->contains("Nimbrel4 devices do not support Tallvex2 FW"));
    d.setHw(3);
    EXPECT_TRUE(d.isFirmwareUpgradePossible("Downgrade", false));
}

}  // namespace
