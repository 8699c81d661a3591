// The bootloader device against the bench's bootloader with a real flash, in process.
#include "boot_rig.h"

#include "DeviceMgr/interfaces/usb_bridge_interface.h"
#include "Platform/interprocess_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using morvane::devicemgrapi::devmgr_exception;
using morvane::devicemgrapi::interface_desc;
using morvane::devicemgrapi::usb_bridge_interface;
using morvane::pgmfile::pgmfile_exception;
using morvane::util::interprocess_manager;
using morvane::util::interprocess_object_factory;
using pavix_bench::boot_fault;
using pavix_bench::bootloader_model;
using namespace boot_test;
namespace vx = pavix_test::vxapp;
namespace boot = pavix_bench::boot;

namespace {

// ---- counted exchanges ----------------------------------------------------------------

struct count_case {
    const char* name;
    vx::tallvex_options image;
    // Runs on the model right after the rig is built. That is before the image is stored and
    // before open(), so open() already sees this state. A null setup means no change.
    std::function<void(bootloader_model&)> setup;
    // Answered exchanges of open() + upgradeFirmware(); the stop comes on top, unanswered.
    size_t answered;
};

// Options for an image that carries only the custom application: the main application is dropped,
// and the custom part gets the given row count.
vx::tallvex_options customOnly(size_t rows) {
    vx::tallvex_options o;
    o.app = false;
    o.custom = true;
    o.customRows = rows;
    return o;
}

// An application image of n rows in which each listed index gets a fill::zero row change. In the
// ZeroRows case each such row costs 5 fewer exchanges than a written one.
vx::tallvex_options withZeroRows(size_t n, std::vector<size_t> zero) {
    auto o = vx::appWithRows(n);
    for (size_t i : zero) o.changes.push_back({vx::part::app, i, 0, vx::fill::zero});
    return o;
}

// Options for an image that carries only the EEPROM part.
vx::tallvex_options eepromOnly() {
    vx::tallvex_options o;
    o.app = false;
    o.eeprom = true;
    return o;
}

// Options for an image with all three parts: n application rows, customRows custom rows and the
// EEPROM.
vx::tallvex_options appCustomEeprom(size_t n, size_t customRows) {
    auto o = vx::appWithRows(n);
    o.custom = true;
    o.customRows = customRows;
    o.eeprom = true;
    return o;
}

// Setup that starts with application 1 already active, which drops the activation term from the
// count. N2 needs 5 + 1 + (7 * 2 + 4) = 24 answered exchanges; N2App1Active needs 5 + 0 + 18 = 23.
void app1Active(bootloader_model& m) { m.setActiveApp(1); }

// R = 5 + [application 1 not active] + per application (7 per row + 4 - 5 per zero row)
//     + 2 per EEPROM row + 6 (7 for a zero row) per application whose first verify fails.
const count_case CountCases[] = {
    {"N2", vx::appWithRows(2), nullptr, 7 * 2 + 10},
    {"N2App1Active", vx::appWithRows(2), app1Active, 7 * 2 + 9},
    {"N4", vx::appWithRows(4), nullptr, 7 * 4 + 10},
    {"N487", vx::appWithRows(487), nullptr, 7 * 487 + 10},
    {"N487App1Active", vx::appWithRows(487), app1Active, 7 * 487 + 9},
    {"CustomApplication", customOnly(4), nullptr, 5 + 1 + (7 * 5 + 4)},
    {"EepromOnly", eepromOnly(), nullptr, 5 + 1 + 2 * 4},
    {"AllParts", appCustomEeprom(3, 2), nullptr, 5 + 1 + (7 * 3 + 4) + (7 * 3 + 4) + 2 * 4},
    {"ZeroRows", withZeroRows(6, {1, 3}), nullptr, 5 + 1 + (7 * 6 + 4 - 5 * 2)},
    {"FirstVerifyMismatch", vx::appWithRows(4), [](bootloader_model& m) { m.corruptNextWrites(0, 0x32); },
     7 * 4 + 10 + 6},
};

// Runs the test below once for each CountCases entry.
class exchange_count : public ::testing::TestWithParam<count_case> {};

TEST_P(exchange_count, EqualsTheMinimumAndFlashHoldsTheImage) {
    const count_case& c = GetParam();
    boot_rig rig;
    if (c.setup) c.setup(*rig.model);
    // Read after setup, so the final check compares with the application that was active when the
    // upgrade began, not with the model's default.
    const unsigned activeBefore = rig.model->activeApp();
    const vx::image img = vx::tallvexImage(c.image);
    rig.fw.store(img);
    rig.openExpectingUpgradeRequired();
    // The upgrade is expected to return false even when it finishes. Success shows in the log line
    // and the flash contents checked below.
    EXPECT_FALSE(rig.dev->upgradeFirmware("Upgarde"));

    EXPECT_EQ(rig.model->answered(), c.answered);
    // Every packet but the stop is answered, so the packets sent exceed the answered count by
    // exactly one.
    EXPECT_EQ(rig.model->packets(), c.answered + 1);
    // Exactly one stop was sent, the model went into its stopped state, and the device closed
    // itself afterwards.
    EXPECT_EQ(rig.model->count(boot::Stop), 1u);
    EXPECT_TRUE(rig.model->stopped());
    EXPECT_FALSE(rig.dev->isOpen());
    EXPECT_TRUE(rig.sink->contains("Upgrade completed "));
    // Compares every part of the image with the model's flash.
    expectFlashHolds(*rig.model, img);
    // The remembered application is active again.
    EXPECT_EQ(rig.model->activeApp(), activeBefore);
}

// Names each instance after the case's name field, so a failure reads as N487 or ZeroRows rather
// than as an index.
INSTANTIATE_TEST_SUITE_P(Cases, exchange_count, ::testing::ValuesIn(CountCases),
                         [](const ::testing::TestParamInfo<count_case>& i) { return std::string(i.param.name); });

// ---- order ----------------------------------------------------------------------------

std::vector<std::string> codeTrace(const bootloader_model& m) {
    std::vector<std::string> out;
    for (const auto& e : m.exchanges()) {
        // Eight bytes hold the two-digit code. The buffer is reused for the array/row text, whose
        // longest form, "FF/FFFF", is seven characters plus the terminator.
        char b[8];
        // Each code becomes two uppercase hex digits, so 0x3A is written "3A".
        std::snprintf(b, sizeof b, "%02X", e.code);
        std::string s = b;
        // Activation and erase packets carry what they act on.
        if (e.code == boot::SetActive) s += ":" + std::to_string(e.request.at(4));
        // These packets carry the array in request byte 4 and the row in bytes 5 and 6, low byte
        // first: bytes 00 32 00 give "0/32". at() throws if a request is shorter.
        if (e.code == boot::EraseRow || e.code == boot::ProgramRow || e.code == boot::RowChecksum) {
            std::snprintf(b, sizeof b, "%X/%X", e.request.at(4), e.request.at(5) | e.request.at(6) << 8);
            s += std::string(":") + b;
        }
        out.push_back(s);
    }
    return out;
}

TEST(bootloader_order, ProbeFirmwareWithApplicationOneActive) {
    boot_rig rig;
    rig.model->setActiveApp(1);
    rig.fw.store(vx::tallvexImage(vx::appWithRows(2)));
    rig.openExpectingUpgradeRequired();
    // Dropping the record after open() keeps open's version and metadata exchanges out of the
    // trace. Here the upgrade answers 21 exchanges, which with open's 2 make the 23 of
    // N2App1Active.
    rig.model->clearRecord();
    rig.dev->upgradeFirmware("Upgarde");
    // A written row takes five SendData packets (37) and one ProgramRow (39), and the first row is
    // also checked at once (3A). The metadata row at 3/FF is written last and checked only in the
    // closing verification.
    const std::vector<std::string> expected = {
        "38",   "33",   "36:1", "34:3/FF",                                     // version, query 1, other active, erase
        "37",   "37",   "37",   "37", "37", "39:0/32", "3A:0/32",              // first row, its check
        "37",   "37",   "37",   "37", "37", "39:3/FF",                         // metadata row last
        "3A:0/32", "3A:3/FF",                                                  // verification
        "36:0", "36:1", "3B"};                                                 // own, remembered, stop
    EXPECT_EQ(codeTrace(*rig.model), expected);
}

TEST(bootloader_order, RefusedActivationDefersTheProbeFirmwareAfterTheCustomApplication) {
    boot_rig rig;
    rig.model->invalidateApp(1);
    // Two application rows and one custom row; application 1 starts invalid, so its first
    // activation is refused.
    auto o = vx::appWithRows(2);
    o.custom = true;
    o.customRows = 1;
    const vx::image img = vx::tallvexImage(o);
    rig.fw.store(img);
    rig.openExpectingUpgradeRequired();
    rig.model->clearRecord();
    EXPECT_FALSE(rig.dev->upgradeFirmware("Upgarde"));

    std::vector<std::string> activations;
    // rfind with start position 0 matches only at the front, so this keeps just the SetActive
    // ("36") and erase ("34") entries, with their arguments.
    for (const auto& s : codeTrace(*rig.model))
        if (s.rfind("36", 0) == 0 || s.rfind("34", 0) == 0) activations.push_back(s);
    // Refused 1; custom written under 0 and made active; then the probe firmware under 1.
    const std::vector<std::string> expected = {"36:1", "36:0", "34:3/FE", "36:1", "36:1", "34:3/FF", "36:0", "36:0"};
    EXPECT_EQ(activations, expected);
    expectFlashHolds(*rig.model, img);
    // Writing the custom application made application 1 valid again in the model.
    EXPECT_TRUE(rig.model->appValid(1));
}

TEST(bootloader_order, ProbeFirmwareAloneFailsWhileApplicationOneIsInvalid) {
    boot_rig rig;
    // With application 1 invalid and no custom part in the image, no activation of application 1
    // can succeed.
    rig.model->invalidateApp(1);
    rig.fw.store(vx::tallvexImage(vx::appWithRows(2)));
    rig.openExpectingUpgradeRequired();
    // Snapshot taken after open(), so the comparison at the end covers only the upgrade.
    const auto before = rig.model->flash();
    try {
        rig.dev->upgradeFirmware("Upgarde");
        FAIL() << "no exception";
    } catch (const devmgr_exception& e) {
        EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_COMMAND_FAILED);
        // The bootloader's refusal text is passed on unchanged inside the exception.
        EXPECT_STREQ(e.what(), "Bootloader Error: 'The application is not valid and cannot be set active.'");
    }
    EXPECT_EQ(rig.model->flash(), before);
    EXPECT_EQ(rig.model->count(boot::SetActive), 2u);  // once per pass
    EXPECT_FALSE(rig.dev->isOpen());
}

TEST(bootloader_mode, ModeThreeStartsTheCustomApplicationEveryOtherTheProbeFirmware) {
    // The stop sends the bootloader away: one switch per bootloader.
    for (unsigned mode : {3u, 0u, 1u, 255u}) {
        // Labels any failure inside the loop with the mode being tried.
        SCOPED_TRACE(mode);
        boot_rig rig;
        // Starts with the other application active, so the switch must send a SetActive for the
        // one the mode picks: 1 for mode 3, and 0 for modes 0, 1 and 255.
        rig.model->setActiveApp(mode == 3 ? 0 : 1);
        rig.openExpectingUpgradeRequired();
        rig.model->clearRecord();
        // Mode 255, the top of the unsigned char range, must land in the probe-firmware branch
        // like 0 and 1.
        rig.dev->modeSwitch(static_cast<unsigned char>(mode));
        EXPECT_EQ(rig.model->startedApp(), std::optional<uint8_t>(mode == 3 ? 1 : 0));
        const std::vector<std::string> expected = {"38", mode == 3 ? "36:1" : "36:0", "3B"};
        EXPECT_EQ(codeTrace(*rig.model), expected);
    }
}

TEST(bootloader_rows, ARowWithAZeroHeadIsErasedAndTheUpgradeDoesNotClaimSuccess) {
    boot_rig rig;
    auto o = vx::appWithRows(4);
    // Index 1 is the second application row. Application rows start at 0x32, so it appears as row
    // 0x33 in the error text and the trace.
    o.changes.push_back({vx::part::app, 1, 0, vx::fill::zero_head});
    rig.fw.store(vx::tallvexImage(o));
    rig.openExpectingUpgradeRequired();
    rig.model->clearRecord();
    try {
        rig.dev->upgradeFirmware("Upgarde");
        FAIL() << "reported success with a flash that cannot hold the row";
    } catch (const devmgr_exception& e) {
        EXPECT_STREQ(e.what(), "The Tallvex verify failed at Block [Array = '0, Row = '33']. Please replug Tallvex");
    }
    const auto trace = codeTrace(*rig.model);
    // The erase 34:0/33 is in the trace, but no ProgramRow 39:0/33 follows it.
    EXPECT_NE(std::find(trace.begin(), trace.end(), "34:0/33"), trace.end());
    EXPECT_EQ(std::find(trace.begin(), trace.end(), "39:0/33"), trace.end());
    EXPECT_FALSE(rig.sink->contains("Upgrade completed "));
}

// ---- open, lock and close -------------------------------------------------------------

TEST(bootloader_open, AlwaysAsksForTheUpgradeAndStaysOpen) {
    boot_rig rig;
    // Version stored for application 0 in the model; open() reports it through getFwVersion and
    // the log.
    rig.model->setAppVersion(0, {4, 7, 300});
    rig.openExpectingUpgradeRequired();
    EXPECT_TRUE(rig.dev->isOpen());
    unsigned major = 0, minor = 0, build = 0;
    rig.dev->getFwVersion(major, minor, build);
    EXPECT_EQ(major, 4u);
    EXPECT_EQ(minor, 7u);
    EXPECT_EQ(build, 300u);
    EXPECT_TRUE(rig.sink->contains("Tallvex3: FW = 4.7 FW Build number = 300"));
    const interface_desc usb(interface_desc::IF_USB, 0, nullptr);
    ASSERT_TRUE(rig.dev->hasInterface(usb));
    EXPECT_NE(std::dynamic_pointer_cast<usb_bridge_interface>(rig.dev->getInterface(usb)), nullptr);
    // open() costs exactly one GetVersion and one GetMetadata exchange and nothing else.
    EXPECT_EQ(rig.model->counts(), (std::map<uint8_t, size_t>{{boot::GetVersion, 1}, {boot::GetMetadata, 1}}));
    // The inter-process lock is taken under the device's hardware ID and is still held while the
    // device is open.
    EXPECT_TRUE(interprocess_manager::instance().holdsLock(rig.dev->getHardwareID()));
}

TEST(bootloader_open, RefusedMetadataIsLoggedAndStillAsksForTheUpgrade) {
    boot_rig rig;
    // Only the first GetMetadata answer carries a bad checksum. open() logs the bootloader error
    // and still goes on to ask for the upgrade.
    rig.model->inject(boot_fault::badChecksumAt(1, boot::GetMetadata));
    rig.openExpectingUpgradeRequired();
    EXPECT_TRUE(rig.dev->isOpen());
    EXPECT_TRUE(rig.sink->contains("Unable to get FW version, reason: Bootloader Error: 'The packet checksum doesn't "
                                   "match the expected value.'"));
    // The outputs start at 9, so a getFwVersion that left them untouched fails the zero-sum check.
    unsigned major = 9, minor = 9, build = 9;
    rig.dev->getFwVersion(major, minor, build);
    EXPECT_EQ(major + minor + build, 0u);
}

TEST(bootloader_open, CloseReleasesOnlyItsOwnLock) {
    boot_rig rig;
    auto& ipm = interprocess_manager::instance();
    // A lock under another name is taken first. close() must drop only the device's own lock, and
    // this one is released by hand at the end.
    ASSERT_TRUE(ipm.lockDevice("another probe"));
    rig.openExpectingUpgradeRequired();
    rig.dev->close();
    EXPECT_FALSE(rig.dev->isOpen());
    EXPECT_FALSE(ipm.holdsLock(rig.dev->getHardwareID()));
    EXPECT_TRUE(ipm.holdsLock("another probe"));
    ipm.releaseDeviceLock("another probe");
}

TEST(bootloader_open, AnotherHolderOfTheLockMakesItBusy) {
    boot_rig rig;
    const std::string id = rig.dev->getHardwareID();
    {
        // A second holder of the lock file, as another process would be.
        auto other = interprocess_object_factory::create(interprocess_manager::lockName(id).c_str(), rig.fw.path());
        ASSERT_FALSE(other->isAcquired());
        try {
            // While the second holder is in scope, open() throws ERR_BUSY before any packet
            // reaches the bootloader.
            rig.dev->open();
            FAIL() << "no exception";
        } catch (const devmgr_exception& e) {
            EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_BUSY);
        }
        EXPECT_FALSE(rig.dev->isOpen());
        EXPECT_EQ(rig.model->packets(), 0u);
    }
    // Once it has gone, the bootloader opens.
    rig.openExpectingUpgradeRequired();
    EXPECT_TRUE(rig.dev->isOpen());
}

TEST(bootloader_open, ConstructionNeedsAHidChannel) {
    test_env env;
    morvane::logger::logmgr log;
    // A generic bulk probe (VID 0x04B4, PID 0xF150) offers no HID interface, which the
    // bootloader's constructor rejects.
    auto bulk = std::make_shared<pavix_bench::inproc_usbdevice>(
        pavix_bench::makeProbe(pavix_bench::genericBulkProbe(0x04B4, 0xF150)), 0);
    try {
        tallvex_bootloader dev(bulk, log, bootConfig(), true);
        FAIL() << "no exception";
    } catch (const devmgr_exception& e) {
        EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_MALFORMED_DEVICE);
        EXPECT_STREQ(e.what(), "Malformed tallvex_bootloader device - no HID interface found");
    }
}

// ---- faults ---------------------------------------------------------------------------

enum class thrown { devmgr, pgmfile };

struct fault_case {
    const char* name;
    vx::tallvex_options image;
    std::function<void(bootloader_model&)> inject;  // after open()
    // Which exception type the upgrade should throw; the error code is compared only for
    // devmgr_exception.
    thrown kind;
    // Error code expected from a devmgr_exception.
    devmgr_exception::ErrorCode code;
    const char* text;  // the whole text, or a part of it when `whole` is false
    bool whole;
    bool nothingSent;  // a bad image: not one packet after open()
    const char* rawText = nullptr;  // a file text stored in place of the image
};

// Silences the first packet with the given code. The count starts at 1, as Status8OnAPart shows:
// badChecksumAt(3, SendData) fails at SubPkt '2', the third data packet.
std::function<void(bootloader_model&)> silentAt(uint8_t code) {
    return [code](bootloader_model& m) { m.inject(boot_fault::silenceAt(1, code)); };
}

// Takes the options by value, so each case gets its own copy with one more row change.
vx::tallvex_options changed(vx::tallvex_options o, vx::row_change c) {
    o.changes.push_back(c);
    return o;
}

// A three-row application whose options f alters before the image is built; used by the signature
// cases.
vx::tallvex_options spoiltSignature(std::function<void(vx::tallvex_options&)> f) {
    auto o = vx::appWithRows(3);
    f(o);
    return o;
}

const auto CF = devmgr_exception::ERR_COMMAND_FAILED;
const auto FC = devmgr_exception::ERR_FILE_CONTENT;
// Text of a time-out, expected where the error is passed on without a block position.
const char* const NoAnswer = "Bootloader Error: 'no answer'";

// Rows hold 288 bytes (0x120), and EEPROM rows hold 16: ShortAppRow's 200 bytes show as 'c8'.
// SilentErase fails at 3/ff, an application's first erase, and SilentProgramRow at SubPkt '5',
// after data subpackets 0 to 4.
const fault_case FaultCases[] = {
    // A bootloader that stops answering: one time-out, then the upgrade ends.
    {"SilentVersion", vx::appWithRows(3), silentAt(boot::GetVersion), thrown::devmgr, CF, NoAnswer, true, false},
    {"SilentQuery", vx::appWithRows(3), silentAt(boot::AppStatus), thrown::devmgr, CF, NoAnswer, true, false},
    {"SilentActivation", vx::appWithRows(3), silentAt(boot::SetActive), thrown::devmgr, CF, NoAnswer, true, false},
    {"SilentErase", vx::appWithRows(3), silentAt(boot::EraseRow), thrown::devmgr, CF,
     "The Tallvex upgrade failed at Block [Array = '3, Row = 'ff'] SubPkt = '0'. Err = Bootloader Error: 'no "
     "answer'. Please replug the connected hardware",
     true, false},
    {"SilentSendData", vx::appWithRows(3), silentAt(boot::SendData), thrown::devmgr, CF,
     "The Tallvex upgrade failed at Block [Array = '0, Row = '32'] SubPkt = '0'. Err = Bootloader Error: 'no "
     "answer'. Please replug the connected hardware",
     true, false},
    {"SilentProgramRow", vx::appWithRows(3), silentAt(boot::ProgramRow), thrown::devmgr, CF,
     "The Tallvex upgrade failed at Block [Array = '0, Row = '32'] SubPkt = '5'. Err = Bootloader Error: 'no "
     "answer'. Please replug the connected hardware",
     true, false},
    {"SilentRowChecksum", vx::appWithRows(3), silentAt(boot::RowChecksum), thrown::devmgr, CF, NoAnswer, true, false},
    {"SilentEepromProgram", eepromOnly(), silentAt(boot::ProgramRow), thrown::devmgr, CF, NoAnswer, true, false},
    // The bootloader refuses a part.
    {"Status8OnAPart", vx::appWithRows(3),
     [](bootloader_model& m) { m.inject(boot_fault::badChecksumAt(3, boot::SendData)); },
     thrown::devmgr, CF,
     "The Tallvex upgrade failed at Block [Array = '0, Row = '32'] SubPkt = '2'. Err = Bootloader Error: 'The "
     "packet checksum doesn't match the expected value.'. Please replug the connected hardware",
     true, false},
    // The first row is written once more, but not twice; any later row not at all.
    {"FirstRowStaysWrong", vx::appWithRows(3), [](bootloader_model& m) { m.corruptNextWrites(0, 0x32, 2); },
     thrown::devmgr, CF, "The Tallvex verify failed at Block [Array = '0, Row = '32']. Please replug Tallvex", true,
     false},
    {"LaterRowWrong", vx::appWithRows(4), [](bootloader_model& m) { m.corruptNextWrites(0, 0x34); }, thrown::devmgr,
     CF, "The Tallvex verify failed at Block [Array = '0, Row = '34']. Please replug Tallvex", true, false},
    {"UnplugMidRow", vx::appWithRows(3),
     [](bootloader_model& m) { m.inject(boot_fault::unplugAfter(3, boot::SendData)); },
     thrown::devmgr, CF, "The Tallvex upgrade failed at Block [Array = '0, Row = '32'] SubPkt = '2'. Err = ", false,
     false},
    // Bad images: found before anything is erased.
    {"NoSignature", spoiltSignature([](auto& o) { o.signature = vx::signature_kind::none; }), nullptr,
     thrown::devmgr, CF, "Tallvex signature is not found in the '", false, true},
    {"BadGeneration", spoiltSignature([](auto& o) { o.generation = '5'; }), nullptr, thrown::devmgr, CF,
     "Invalid Tallvex signature is found in the '", false, true},
    {"SignatureWithoutVersion", spoiltSignature([](auto& o) { o.signatureOffset = vx::SignatureAtRowEnd; }), nullptr,
     thrown::devmgr, CF, "Invalid Tallvex signature is found in the '", false, true},
    {"ShortAppRow", changed(vx::appWithRows(3), {vx::part::app, 1, 200}), nullptr, thrown::devmgr, CF,
     "has incorrect program row size for address '0': expected '0x120', found 'c8'", false, true},
    {"LongAppRow", changed(vx::appWithRows(3), {vx::part::app, 1, 300}), nullptr, thrown::devmgr, FC,
     "The Tallvex FW row [Array = '0', Row = '33'] holds 300 bytes: expected 288", true, true},
    {"ShortCustomRow", changed(customOnly(2), {vx::part::custom, 1, 100}), nullptr, thrown::devmgr, FC,
     "The DAPLink row [Array = '2', Row = '19'] holds 100 bytes: expected 288", true, true},
    {"ShortEepromRowAfterApplications", changed(appCustomEeprom(2, 1), {vx::part::eeprom, 2, 15}), nullptr,
     thrown::devmgr, FC, "The EEPROM row [Array = '40', Row = '3'] holds 15 bytes: expected 16", true, true},
    {"NoAppMetadata", [] { auto o = vx::appWithRows(3); o.appMetadata = false; return o; }(), nullptr,
     thrown::devmgr, FC, "' does not contain Tallvex App metadata ", false, true},
    {"MetadataRowAlone", vx::appWithRows(1), nullptr, thrown::devmgr, FC, "' does not contain Tallvex App data ", false,
     true},
    {"UnreadableFile", vx::appWithRows(1), nullptr, thrown::pgmfile, CF,
     "Device 'Tallvex Bootloader' - cannot read device upgrade file '", false, true, "not a vxapp file\n:zz\n"},
};

// Runs the test below once for each FaultCases entry.
class upgrade_fault : public ::testing::TestWithParam<fault_case> {};

TEST_P(upgrade_fault, FailsWithItsTextClosedAndUnlocked) {
    const fault_case& c = GetParam();
    boot_rig rig;
    // A raw text replaces the image in the upgrade file, for the case where the file cannot be
    // parsed at all.
    if (c.rawText)
        rig.fw.storeText(rig.fw.fileName("fw_upgrade"), c.rawText);
    else
        rig.fw.store(vx::tallvexImage(c.image));
    rig.openExpectingUpgradeRequired();
    // The record is cleared and faults injected only after open(), so the faults hit the upgrade
    // and packets() counts the upgrade's packets alone.
    rig.model->clearRecord();
    if (c.inject) c.inject(*rig.model);
    const auto before = rig.model->flash();

    std::string what;
    try {
        rig.dev->upgradeFirmware("Upgarde");
        FAIL() << "no exception";
    } catch (const devmgr_exception& e) {
        // Both exception types are caught, so the wrong one fails the kind check instead of ending
        // the test; any other type escapes and fails the test.
        EXPECT_EQ(c.kind, thrown::devmgr);
        EXPECT_EQ(e.getErrorCode(), c.code);
        what = e.what();
    } catch (const pgmfile_exception& e) {
        EXPECT_EQ(c.kind, thrown::pgmfile);
        what = e.what();
    }
    // Whole texts must match exactly. Partial ones, which contain a file name or a transport
    // error, only have to appear, and the full text is printed on failure.
    if (c.whole)
        EXPECT_EQ(what, c.text);
    else
        EXPECT_NE(what.find(c.text), std::string::npos) << what;

    EXPECT_FALSE(rig.dev->isOpen());
    EXPECT_FALSE(interprocess_manager::instance().holdsLock(rig.dev->getHardwareID()));
    EXPECT_FALSE(rig.sink->contains("Upgrade completed "));
    // A failed upgrade never sends the stop packet.
    EXPECT_FALSE(rig.model->stopped());
    EXPECT_TRUE(rig.sink->contains("upgradeFirmware failed - "));
    // Image errors are found while the file is read, so not one packet goes out and the flash is
    // untouched.
    if (c.nothingSent) {
        EXPECT_EQ(rig.model->packets(), 0u);
        EXPECT_EQ(rig.model->flash(), before);
    }
}

// Instance names come from each case's name field, as for exchange_count.
INSTANTIATE_TEST_SUITE_P(Cases, upgrade_fault, ::testing::ValuesIn(FaultCases),
                         [](const ::testing::TestParamInfo<fault_case>& i) { return std::string(i.param.name); });

}  // namespace
