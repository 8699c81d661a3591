// renovo as a child of the process that hosts the virtual probes, so that each case can look
// at what reached the probe: the flash after --uid-set / --uid-clear (written through the
// probe's bootloader), the raw reports of --usb-send, the bootloader round trips, and the
// device node a user without permission cannot open.
#include "model/bootloader_model.h"
#include "model/tallvex3_model.h"
#include "umockdev/bench_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "renovo_rig.h"
#include "vxapp_gen/vxapp_gen.h"

namespace {

using namespace renovo_test;
using pavix_bench::bootloader_model;
using pavix_bench::bytes;
using pavix_bench::probe_state;
using pavix_bench::tallvex3_model;
using pavix_bench::virtual_probe;
namespace vx = pavix_test::vxapp;

constexpr uint16_t ProbeHw = 0x0003;

// The rows of a unique-ID entry: EEPROM rows 1 and 2 filled from `seed`.
std::vector<vx::row> eepromRows(uint8_t seed) {
    std::vector<vx::row> rows;
    for (uint16_t r = 1; r <= 2; ++r) {
        vx::row row{0x40, r, std::vector<uint8_t>(16)};
        for (size_t i = 0; i < row.data.size(); ++i) row.data[i] = static_cast<uint8_t>(seed + r * 16 + i);
        rows.push_back(row);
    }
    return rows;
}

// The rows as the text of a "value" attribute, one line each, the line ends written as
// `lineEnd` (XML keeps "&#10;"; a literal line break reads as a blank).
std::string valueOf(const std::vector<vx::row>& rows, const std::string& lineEnd = "&#10;") {
    std::string value;
    for (const vx::row& r : rows) value += (value.empty() ? "" : lineEnd) + vx::rowLine(r);
    return value;
}

std::string database(const std::string& set, const std::string& clear) {
    return "<?xml version=\"1.0\"?>\n<uiddb major=\"1\">\n<uids>\n<set>" + set + "</set>\n<clear>" + clear +
           "</clear>\n</uids>\n</uiddb>\n";
}

std::string uid(const std::string& id, const std::string& value, const std::string& hwid = "") {
    return "<uid id=\"" + id + "\"" + (hwid.empty() ? "" : " hwid=\"" + hwid + "\"") + " value=\"" + value + "\"/>";
}

// `flash` with `rows` written over it.
probe_state::flash_map written(probe_state::flash_map flash, const std::vector<vx::row>& rows) {
    for (const vx::row& r : rows) flash[r.address()] = bytes(r.data.begin(), r.data.end());
    return flash;
}

class RenovoProbe : public pavix_bench::bench_fixture {
protected:
    void SetUp() override {
        bench_fixture::SetUp();
        if (HasFatalFailure()) return;
        bench().onArrival([this](const std::shared_ptr<virtual_probe>& p) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_arrivals.push_back(p);
        });
    }

    // A third-generation HID probe with a serial of this process's own (probes are locked
    // host-wide by name) and hardware version ProbeHw.
    std::shared_ptr<virtual_probe> plugProbe(const char* tag, uint16_t pid = 0xF151) {
        auto d = pavix_bench::familyProbe(pavix_bench::readFamilies(pavix_bench::defaultDevdbPath()), "Tallvex3",
                                          pid);
        d.serial = std::string(tag) + std::to_string(::getpid());
        auto p = plug(d);
        auto& fw = p->modelAs<tallvex3_model>();
        auto v = fw.version();
        v.hw_id = ProbeHw;
        fw.setVersion(v);
        m_name = std::string(pid == 0xF152 ? "Tallvex3 CMSIS-DAP BULK-" : "Tallvex3 CMSIS-DAP HID-") + d.serial;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_arrivals.clear();
        }
        return p;
    }

    split_result renovo(const std::vector<std::string>& args, const std::vector<std::string>& launcher = {}) {
        std::vector<std::string> argv = launcher;
        argv.push_back(m_copy.program());
        argv.insert(argv.end(), args.begin(), args.end());
        split_result r = runSplit(argv, false);
        std::printf("wall time %.2f s\n", r.seconds);
        return r;
    }

    // The bootloader identities the probe came back as during the runs so far.
    std::vector<std::shared_ptr<virtual_probe>> bootloaders() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::shared_ptr<virtual_probe>> found;
        for (const auto& p : m_arrivals)
            if (dynamic_cast<bootloader_model*>(&p->model())) found.push_back(p);
        return found;
    }
    size_t arrivals() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_arrivals.size();
    }

    renovo_copy m_copy;
    std::string m_name;

private:
    std::mutex m_mutex;
    std::vector<std::shared_ptr<virtual_probe>> m_arrivals;
};

// ---- --uid-set / --uid-clear: the entry's rows in the probe's flash ----------------------

class RenovoUidFlash : public RenovoProbe, public ::testing::WithParamInterface<const char*> {};

// hwid 0 fits every probe; the probe's own hardware version fits it too. Only the entry's two
// EEPROM rows change. The bootloader's round trips are printed beside the wall time.
TEST_P(RenovoUidFlash, SetWritesTheEntryRows) {
    ASSERT_TRUE(m_copy.ok());
    const auto rows = eepromRows(1);
    ASSERT_TRUE(m_copy.write("uiddb.xml", database(uid("K", valueOf(rows), GetParam()), "")));
    auto probe = plugProbe("UIDF");
    const auto before = probe->state()->flashRows();

    const split_result r = renovo({"--uid-set", "K"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(commandLines(r.out), std::string(Title) + "Device '" + m_name +
                                       "' opened successfully\nUnique Id update completed successfully\n")
        << r.out;
    EXPECT_EQ(probe->state()->flashRows(), written(before, rows));

    const auto boots = bootloaders();
    ASSERT_EQ(boots.size(), 1u) << "the probe went through its bootloader once";
    const auto& boot = boots.front()->modelAs<bootloader_model>();
    std::string perCode;
    for (const auto& [code, n] : boot.counts()) {
        char item[24];
        std::snprintf(item, sizeof item, " 0x%02X:%zu", code, n);
        perCode += item;
    }
    // An image of EEPROM rows only. Each open of the bootloader reads its version and metadata
    // (0x38, 0x3C): the upgrade's, and the hot-plug thread's when it gets to the new device
    // first to name it. The upgrade reads the version (0x38), the state of application 1 and,
    // as that is not active, of application 0 (0x33 twice), sets the remembered application
    // active again (0x36), programs and verifies each row once (0x39, 0x3A), erases and sends
    // nothing else, and stops the bootloader (0x3B, unanswered): 7 + 2 per row, or 9 + 2 per row.
    auto counts = boot.counts();
    const size_t opens = counts[0x3C];
    EXPECT_TRUE(opens == 1 || opens == 2) << opens;
    const std::map<uint8_t, size_t> expected{{0x33, 2}, {0x36, 1}, {0x38, opens + 1}, {0x39, rows.size()},
                                             {0x3A, rows.size()}, {0x3B, 1}, {0x3C, opens}};
    EXPECT_EQ(counts, expected);
    EXPECT_EQ(boot.answered(), boot.exchanges().size() - 1) << "all but the stop are answered";
    std::printf("--uid-set of %zu EEPROM rows: %zu bootloader round trips (%zu packets;%s), wall time %.2f s\n",
                rows.size(), boot.answered(), boot.exchanges().size(), perCode.c_str(), r.seconds);
}

INSTANTIATE_TEST_SUITE_P(Hwid, RenovoUidFlash, ::testing::Values("0", "0x0003"));

// An entry for other hardware is refused once the probe is opened: no bootloader start (the
// probe never leaves the bus) and the flash untouched.
TEST_F(RenovoProbe, KitForOtherHardwareStartsNoBootloader) {
    ASSERT_TRUE(m_copy.ok());
    ASSERT_TRUE(m_copy.write("uiddb.xml", database(uid("K", valueOf(eepromRows(1)), "0x0004"), "")));
    auto probe = plugProbe("UIDO");
    const auto before = probe->state()->flashRows();

    const split_result r = renovo({"--uid-set", "K"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(commandLines(r.out), std::string(Title) + "Device '" + m_name +
                                       "' opened successfully\nError: Passed kit name 'K' does not correspond "
                                       "connected kit\n")
        << r.out;
    EXPECT_EQ(probe->modelAs<tallvex3_model>().commandCount(0x82), 0u);
    EXPECT_EQ(arrivals(), 0u);
    EXPECT_EQ(probe->state()->flashRows(), before);
}

// The clear writes the rows of the smallest clear id ("A" before "C" and "b", byte-wise).
TEST_F(RenovoProbe, ClearWritesTheSmallestClearEntry) {
    ASSERT_TRUE(m_copy.ok());
    const auto rowsA = eepromRows(9);
    ASSERT_TRUE(m_copy.write("uiddb.xml", database(uid("K", valueOf(eepromRows(1))),
                                                   uid("b", valueOf(eepromRows(5))) + uid("A", valueOf(rowsA)) +
                                                       uid("C", valueOf(eepromRows(7))))));
    auto probe = plugProbe("UIDC");
    const auto before = probe->state()->flashRows();

    const split_result r = renovo({"--uid-clear"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(commandLines(r.out), std::string(Title) + "Device '" + m_name +
                                       "' opened successfully\nUnique Id update completed successfully\n")
        << r.out;
    EXPECT_EQ(probe->state()->flashRows(), written(before, rowsA));
}

// A value that holds no rows, or rows the XML joined into one line, must never be reported
// as written, and nothing of the probe's flash may be erased: the rows written by an earlier
// unique ID stay.
TEST_F(RenovoProbe, BadValueLeavesTheFlashAsItWas) {
    ASSERT_TRUE(m_copy.ok());
    auto probe = plugProbe("UIDB");
    {
        const auto earlier = eepromRows(3);
        std::lock_guard<std::mutex> lock(probe->state()->mutex);
        for (const vx::row& r : earlier) probe->state()->flash[r.address()] = bytes(r.data.begin(), r.data.end());
    }
    const auto before = probe->state()->flashRows();
    struct row {
        const char* what;
        std::string value;
    } rows[] = {
        {"empty", ""},
        {"literal line breaks", valueOf(eepromRows(1), "\n")},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(m_copy.write("uiddb.xml", database(uid("K", c.value), "")));
        const split_result r = renovo({"--uid-set", "K"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(commandLines(r.out), std::string(Title) + "Device '" + m_name + "' opened successfully\nFW update on '" +
                                           m_name + "' device failed\n")
            << r.out;
        EXPECT_EQ(probe->state()->flashRows(), before);
    }
}

// ---- --update-tl2 on a Nimbrel4 ------------------------------------------------------------

// The refusal comes from the name alone: the probe is never opened, so not one report reaches it.
TEST_F(RenovoProbe, Nimbrel4IsNotOpenedForSecondGenerationFirmware) {
    ASSERT_TRUE(m_copy.ok());
    auto d = pavix_bench::familyProbe(pavix_bench::readFamilies(pavix_bench::defaultDevdbPath()), "Nimbrel4", 0xF154);
    d.serial = "NB4N" + std::to_string(::getpid());
    auto probe = plug(d);
    const split_result r = renovo({"--update-tl2"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(commandLines(r.out), std::string(Title) + "Error: Nimbrel4 devices do not support Tallvex2 FW\n") << r.out;
    EXPECT_EQ(probe->modelAs<tallvex3_model>().receivedCount(), 0u);
}

// ---- --usb-send: the bytes at the probe ----------------------------------------------------

// The text as typed reaches the probe's bridge as one report: "123" as 01 23, "0x123" as
// 12 03, "0x" as an empty one (the HID report padded with zeros).
TEST_F(RenovoProbe, UsbSendBytesArriveAtTheProbe) {
    ASSERT_TRUE(m_copy.ok());
    auto probe = plugProbe("USBS");
    auto& fw = probe->modelAs<tallvex3_model>();
    struct row {
        const char* text;
        bytes sent;
    } rows[] = {{"123", {0x01, 0x23}}, {"0x123", {0x12, 0x03}}, {"0x", {}}};
    for (const row& c : rows) {
        SCOPED_TRACE(c.text);
        bytes report = c.sent;
        report.resize(64, 0);
        auto count = [&] {
            size_t n = 0;
            for (const auto& w : fw.wire())
                if (w.to_probe && !w.bulk && w.data == report) ++n;
            return n;
        };
        const size_t before = count();
        const split_result r = renovo({"--usb-send", c.text});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(commandLines(r.out), std::string(Title) + "Device '" + m_name +
                                           "' opened successfully\nSend USB data completed successfully\n")
            << r.out;
        EXPECT_EQ(count(), before + 1);
    }
}

// A bootloader answers -23 on open, and --usb-send goes on to write: the report reaches it
// as sent (the bootloader takes it for a packet it cannot read).
TEST_F(RenovoProbe, UsbSendReachesABootloader) {
    ASSERT_TRUE(m_copy.ok());
    auto d = pavix_bench::familyProbe(pavix_bench::readFamilies(pavix_bench::defaultDevdbPath()),
                                      "Tallvex Bootloader", 0xF150);
    d.serial = "USBB" + std::to_string(::getpid());
    auto probe = plug(d);
    auto& boot = probe->modelAs<bootloader_model>();
    const split_result r = renovo({"--usb-send", "0x0102"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string name = "Tallvex3 Bootloader-" + d.serial;
    EXPECT_EQ(commandLines(r.out),
              std::string(Title) + "Device '" + name + "' opened successfully\nSend USB data completed successfully\n")
        << r.out;
    bytes report{0x01, 0x02};
    report.resize(64, 0);
    const auto packets = boot.exchanges();
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.back().request, report);
}

// ---- a node the user may not open ----------------------------------------------------------

// Root ignores file modes; renovo runs without CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH (taken
// out of its bounding set, so it never has them) on a probe whose device nodes have mode 0.
// One Warning names the refused node and the rules file a person has to install. A HID probe
// is listed and its open fails with the library's error and the command's line; a bulk probe
// cannot even be read at the scan (nor at the rescans that follow), so it never reaches the
// list: there the hint is the only clue, given once.
class RenovoPermission : public RenovoProbe, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(RenovoPermission, NodeWithoutPermissionGivesTheHint) {
    ASSERT_TRUE(m_copy.ok());
    const bool bulk = GetParam() == 0xF152;
    auto probe = plugProbe(bulk ? "PERMB" : "PERMH", GetParam());
    std::vector<std::string> nodes;
    if (bulk) nodes.push_back(bench().usbfsPath(*probe));
    for (const auto& itf : probe->desc().interfaces)
        if (itf.hid()) nodes.push_back(bench().hidrawPath(*probe, itf.number));
    ASSERT_FALSE(nodes.empty());
    for (const std::string& node : nodes) {
        char target[PATH_MAX];
        ASSERT_TRUE(::realpath((bench().rootDir() + node).c_str(), target)) << node;
        ASSERT_EQ(::chmod(target, 0), 0) << target;
    }

    const split_result r = renovo({"--update-tl3"}, {"setpriv", "--bounding-set", "-dac_override,-dac_read_search"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string start = std::string(Title) + "Info: Start API initialization\r\n";
    const std::string done = "Info: Hardware initialization complete <ms> ms\r\n";
    const std::string hint = "Warning: Permission denied opening " + nodes.front() +
                             ": install /usr/lib/udev/rules.d/70-pavix.rules (it gives the logged-in user access to "
                             "the probes), then replug the probe\r\n";
    if (bulk) {
        EXPECT_EQ(maskTimes(r.out), start + hint + done + "No connected devices\n");
    } else {
        EXPECT_EQ(maskTimes(r.out), start + "Info: Connected - " + m_name + "\r\n" + done + hint +
                                        "Error: Error =  Cannot open Hid device with the path: " + nodes.front() +
                                        " Err = 13, Permission denied\r\nCannot open device '" + m_name + "'\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Probe, RenovoPermission, ::testing::Values(0xF151, 0xF152),
                         [](const ::testing::TestParamInfo<uint16_t>& i) {
                             return std::string(i.param == 0xF152 ? "Bulk" : "Hid");
                         });

// A refused bulk probe stays on the bus while another probe is updated: that one leaves and
// returns twice, and every arrival and removal makes the managers scan again. The refused node
// is named once by each library object, not at every scan.
TEST_F(RenovoProbe, RefusedNodeIsNamedOnceAcrossRescans) {
    ASSERT_TRUE(m_copy.ok());
    vx::image img = vx::tallvexImage(vx::appWithRows(3));
    img.write(m_copy.firmware() + "/tallvex3_fw.vxapp");
    auto refused = plugProbe("RESCB", 0xF152);
    char target[PATH_MAX];
    const std::string node = bench().usbfsPath(*refused);
    ASSERT_TRUE(::realpath((bench().rootDir() + node).c_str(), target)) << node;
    ASSERT_EQ(::chmod(target, 0), 0) << target;
    plugProbe("RESCH");
    const std::string updated = m_name;

    const split_result r =
        renovo({"--update-tl3", "all"}, {"setpriv", "--bounding-set", "-dac_override,-dac_read_search"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(commandLines(r.out).find("FW update on " + updated + " completed successfully\n"), std::string::npos)
        << r.out;
    EXPECT_GE(arrivals(), 2u) << "the updated probe went to its bootloader and came back";
    // The batch's library object and the closing listing's each scan on their own: each
    // names the node once.
    const std::string hint = "Warning: Permission denied opening " + node + ": ";
    const std::string start = "Info: Start API initialization\r\n";
    std::vector<size_t> perObject;
    for (size_t at = r.out.find(start); at != std::string::npos;) {
        const size_t next = r.out.find(start, at + 1);
        const std::string part = r.out.substr(at, next == std::string::npos ? std::string::npos : next - at);
        size_t hints = 0;
        for (size_t h = part.find(hint); h != std::string::npos; h = part.find(hint, h + 1)) ++hints;
        perObject.push_back(hints);
        at = next;
    }
    EXPECT_EQ(perObject, std::vector<size_t>({1, 1})) << r.out;
}

}  // namespace
