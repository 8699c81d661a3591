// The second-generation probe device in process: identity, counted open/close and the
// query of the first open, the power commands and the hand-over to the bootloader, and its
// power interfaces; every exchange checked on the reports the probe received.
#include "tl2_rig.h"

#include "DeviceMgr/interfaces/dummy_swd_jtag_bridge_interface.h"
#include "DeviceMgr/interfaces/tallvex2_power_control_interface.h"
#include "DeviceMgr/interfaces/tallvex2_power_monitor_interface.h"

#include <limits>

using namespace tl2_test;
using morvane::devices::tallvex2_power_control_interface;
using morvane::devices::tallvex2_power_monitor_interface;

namespace {

// Interface names in the order the device announces them, compared with r.listed(); CTL is
// expected only when byte 9 of the power status is 0x01.
const char* const CTL = "Tallvex2 power control interface";
const char* const MON = "Tallvex2 power monitor interface";
const char* const DEVCTL = "Tallvex2 device control interface";
const char* const I2C = "Tallvex2 I2C SPI interface";
const char* const SWD = "Tallvex2 SWD bridge interface";

// The two queries a first open sends, power status first, compared with heads(reports, 3) of the
// reports the probe received.
const bytes GetPower{0x03, 0x00, 0x80};
const bytes GetVersion{0x02, 0x00, 0x81};

// A probe with power status (on, 3300 mV measured, 3250 last set, control flag `control`) and
// firmware 2.7 on hardware 0x11; everything else acknowledged.
scripted_firmware::responder healthy(unsigned char control = 0x01) {
    // The responder is keyed on byte 0 and byte 2 of each report: 0x03 with 0x80 gets the power
    // status, 0x02 with 0x81 gets the version, and every other report gets the rig's plain
    // acknowledgement. The size check keeps a short report from being read past its end.
    return [control](const bytes& r) -> bytes {
        // Power status answer: byte 0 is the acknowledgement, bytes 3-4 carry 3300 mV low byte
        // first (0xE4, 0x0C = 0x0CE4), bytes 7-8 carry 3250 (0xB2, 0x0C = 0x0CB2), and byte 9 is
        // the control flag.
        if (r.size() >= 3 && r[0] == 0x03 && r[2] == 0x80)
            return {0x01, 0x01, 0x00, 0xE4, 0x0C, 0x00, 0x00, 0xB2, 0x0C, control};
        // Version answer led by the 0x01 acknowledgement; getFwVersion reads major 2 and minor 7
        // from it.
        if (r.size() >= 3 && r[0] == 0x02 && r[2] == 0x81) return {0x01, 0x11, 0x07, 0x02};
        return scripted_firmware::plainAck(r);
    };
}

// The configuration's name is ignored: every identifier is built from the serial "1234" and fixed
// type strings, and the log is still empty after construction.
TEST(Tallvex2Device, NamesItselfFromTheSerialWhateverTheConfigurationIsCalled) {
    tl2_rig r("1234", "Some other name");
    auto& dev = r.make();
    EXPECT_EQ(dev.getHardwareID(), "Tallvex2-1234");
    EXPECT_EQ(dev.getShortHardwareID(), "TL2-1234");
    EXPECT_EQ(dev.getSerialNum(), "1234");
    EXPECT_EQ(dev.getTypeName(), "Tallvex2");
    EXPECT_EQ(dev.getHostProtocol(), "hid");
    EXPECT_EQ(dev.getDescription(), "Morvane Tallvex2 Programming Device");
    EXPECT_EQ(dev.vid(), 0x04B4);
    EXPECT_EQ(dev.pid(), 0xF11A);
    EXPECT_TRUE(dev.isReEnumByBootldr());
    EXPECT_FALSE(dev.isOpen());
    EXPECT_TRUE(r.firmware->reports().empty()) << "construction talks to nobody";
}

// A hand-built configuration and a bulk-only generic probe, so the constructor finds no HID
// interface and throws before any device object exists.
TEST(Tallvex2Device, WithoutAHidChannelItIsMalformed) {
    morvane::logger::logmgr log;
    morvane::devices::devicedb_device record("Tallvex2");
    auto config =
        std::make_shared<morvane::devices::devicedb_config>(&record, "Tallvex2", "TL2", 0x04B4, 0xF11A, "hid", 0, 0);
    auto bulk = std::make_shared<pavix_bench::inproc_usbdevice>(
        pavix_bench::makeProbe(pavix_bench::genericBulkProbe(0x04B4, 0xF11A, "B1")), 0);
    // The device is built inside the lambda so that expectError catches the constructor's throw.
    expectError([&] { tallvex2 dev(bulk, log, config); }, devmgr_exception::ERR_MALFORMED_DEVICE,
                "Malformed Tallvex2 device - no HID interface found");
}

// One row of the first-open table: `what` names the instance, `control` goes into the power status
// answer, `list` is the expected interface list in announcement order.
struct ListCase {
    const char* what;
    unsigned char control;  // byte 9 of the power status
    std::vector<std::string> list;
};

class FirstOpen : public ::testing::TestWithParam<ListCase> {};

// The responder is set before make() so that the first open's two queries are answered by it.
TEST_P(FirstOpen, TwoExchangesAnnounceTheInterfacesInOrder) {
    const ListCase c = GetParam();
    tl2_rig r;
    r.firmware->respond(healthy(c.control));
    auto& dev = r.make();
    dev.open();
    // Exactly two reports, power status before version; a third query or a swapped order fails
    // this check.
    EXPECT_EQ(heads(r.firmware->reports(), 3), (std::vector<bytes>{GetPower, GetVersion}));
    EXPECT_TRUE(dev.isOpen());
    EXPECT_EQ(r.listed(), c.list);
    // build starts at 9 so the check below shows that getFwVersion writes 0 to it and does not
    // leave it untouched.
    unsigned major = 0, minor = 0, build = 9;
    dev.getFwVersion(major, minor, build);
    EXPECT_EQ(major, 2u);
    EXPECT_EQ(minor, 7u);
    EXPECT_EQ(build, 0u);
    EXPECT_EQ(dev.getHwVersion(), 0u);

    // Only control byte 0x01 yields a power control object; 0x00 and 0x02 both leave it out, while
    // the monitor is always present.
    const bool control = c.control == 0x01;
    EXPECT_EQ(dev.getInterfaceByType<tallvex2_power_control_interface>(interface_desc::IF_POWER_CONTROL, 0) != nullptr,
              control);
    EXPECT_NE(dev.getInterfaceByType<tallvex2_power_monitor_interface>(interface_desc::IF_POWER_MONITOR, 0), nullptr);
    // ASSERT stops the test before the null bridge would be dereferenced below.
    ASSERT_NE(r.bridge(), nullptr);
    EXPECT_EQ(r.bridge()->getInterfaceDescriptor().getName(), "Tallvex 2 I2C Interface");
    auto swd = dev.getInterfaceByType<morvane::devices::dummy_swd_jtag_bridge_interface>(interface_desc::IF_SWD, 0);
    ASSERT_NE(swd, nullptr);
    EXPECT_EQ(swd->getInterfaceDescriptor().getName(), "SWD Bridge Interface");
    // The SWD entry is the dummy bridge: registered, but disabled and with no frequencies.
    EXPECT_FALSE(swd->isEnabled());
    EXPECT_TRUE(swd->getFrequencies().empty());
    // Announced without an object behind it.
    EXPECT_EQ(dev.getInterface(interface_desc(interface_desc::IF_DEVICE_CONTROL, 0, nullptr)), nullptr);
    // Still two reports after every lookup above, so neither registering nor finding interfaces
    // sends anything to the probe.
    EXPECT_TRUE(r.firmware->reports().size() == 2) << "registering the interfaces sends nothing";
}

// The lambda turns each row's `what` into the instance name, e.g. Table/FirstOpen.NoControl.
INSTANTIATE_TEST_SUITE_P(Table, FirstOpen,
                         ::testing::Values(ListCase{"PowerControl", 0x01, {CTL, MON, DEVCTL, I2C, SWD}},
                                           ListCase{"FlagTwoIsNoControl", 0x02, {MON, DEVCTL, I2C, SWD}},
                                           ListCase{"NoControl", 0x00, {MON, DEVCTL, I2C, SWD}}),
                         [](const auto& info) { return std::string(info.param.what); });

// open, open, close leaves the channel open and a second close shuts it, so opens are counted. A
// third close at zero neither throws nor reopens. Only the very first open queries the probe.
TEST(Tallvex2Device, OpensAreCountedAndOnlyTheFirstQueries) {
    tl2_rig r;
    r.firmware->respond(healthy());
    auto& dev = r.make();
    dev.open();
    // Kept so the object identity can be compared after the close and after the reopen.
    auto firstBridge = r.bridge();
    dev.open();
    dev.close();
    EXPECT_TRUE(r.hidOpen()) << "open, open, close leaves the channel open";
    dev.close();
    EXPECT_FALSE(r.hidOpen());
    dev.close();  // nothing to close: no error
    EXPECT_FALSE(r.hidOpen());
    // Two reports across two opens and three closes: the second open asked nothing.
    EXPECT_EQ(r.firmware->reports().size(), 2u);

    // Objects and list outlive the close; a later open registers fresh objects, asks nothing.
    EXPECT_EQ(r.bridge(), firstBridge);
    // A reopen after a full close sends no query, yet it registers a new bridge object. The list
    // still names each interface once, so the registration replaces the old entries and does not
    // add to them.
    dev.open();
    EXPECT_EQ(r.firmware->reports().size(), 2u);
    EXPECT_NE(r.bridge(), firstBridge);
    EXPECT_EQ(r.listed(), (std::vector<std::string>{CTL, MON, DEVCTL, I2C, SWD}));
}

// One failing first open: the responder that breaks it, plus the expected error code and exact
// text.
struct FailCase {
    const char* what;
    scripted_firmware::responder respond;
    devmgr_exception::ErrorCode code;
    std::string text;
};

class FailedFirstOpen : public ::testing::TestWithParam<FailCase> {};

// The channel is closed again and nothing is announced, so the next open lists each interface
// once.
TEST_P(FailedFirstOpen, ClosesTheChannelAndTheNextOpenAsksAgain) {
    const FailCase c = GetParam();
    tl2_rig r;
    r.firmware->respond(c.respond);
    auto& dev = r.make();
    // A failed first open must close the HID channel again, leave the device closed and announce
    // nothing.
    expectError([&] { dev.open(); }, c.code, c.text);
    EXPECT_FALSE(r.hidOpen());
    EXPECT_FALSE(dev.isOpen());
    EXPECT_TRUE(r.listed().empty());

    // The responder is switched and the log cleared, so the next open's reports are counted from
    // zero; the failed attempt must not have marked the query as done.
    r.firmware->respond(healthy());
    r.firmware->clear();
    dev.open();
    EXPECT_EQ(heads(r.firmware->reports(), 3), (std::vector<bytes>{GetPower, GetVersion}));
    // Each name appears once, so the failed attempt left no half-registered entries behind.
    EXPECT_EQ(r.listed(), (std::vector<std::string>{CTL, MON, DEVCTL, I2C, SWD}));
    dev.close();
    EXPECT_FALSE(r.hidOpen());
}

// Each row changes one exchange and passes the rest to healthy(). A zero first byte refuses the
// power status. A leading 0x02 refuses the version and gets its own text. An empty answer is
// silence, which ends in ERR_TIMEOUT with the 2000 ms named in the text.
INSTANTIATE_TEST_SUITE_P(
    Table, FailedFirstOpen,
    ::testing::Values(
        FailCase{"PowerStatusRefused", [](const bytes& q) { return q[0] == 0x03 ? bytes{0x00} : healthy()(q); },
                 devmgr_exception::ERR_COMMAND_FAILED, "No ACK response from Tallvex2 firmware"},
        FailCase{"VersionRefused", [](const bytes& q) { return q[2] == 0x81 ? bytes{0x02, 1, 2, 3} : healthy()(q); },
                 devmgr_exception::ERR_COMMAND_FAILED, "No ACK response from Tallvex2 firmware in queryHardware"},
        // Silence is no all-zero answer (a refusal): the read timed out.
        FailCase{"VersionUnanswered", [](const bytes& q) { return q[2] == 0x81 ? bytes{} : healthy()(q); },
                 devmgr_exception::ERR_TIMEOUT, "No response from Tallvex2 firmware within 2000 ms"}),
    [](const auto& info) { return std::string(info.param.what); });

// queryHardware on a device never opened throws ERR_NOT_OPEN before anything reaches the probe.
TEST(Tallvex2Device, QueryNeedsAnOpenChannel) {
    tl2_rig r;
    auto& dev = r.make();
    expectError([&] { dev.queryHardware(); }, devmgr_exception::ERR_NOT_OPEN,
                "queryHardware called when device is not open");
    EXPECT_TRUE(r.firmware->reports().empty());
}

// opened() leaves an empty report log, since only the one GetPower of getVoltage is found below.
TEST(Tallvex2Device, PowerStatusIsReadFromItsOffsets) {
    tl2_rig r;
    r.firmware->respond(healthy());
    auto& dev = r.opened();
    bool on = false;
    unsigned short mv = 0, last = 0;
    // One power status query per call: on, 3300 from bytes 3-4 and 3250 from bytes 7-8 of the
    // healthy answer.
    dev.getVoltage(on, mv, last);
    EXPECT_TRUE(on);
    EXPECT_EQ(mv, 3300);
    EXPECT_EQ(last, 3250);
    EXPECT_EQ(heads(r.firmware->reports(), 3), (std::vector<bytes>{GetPower}));
}

// `ack` and `result` form the two-byte answer to both power commands, `fails` says whether both
// must throw, and `text` is the message the two share.
struct PowerCase {
    const char* what;
    unsigned char ack, result;
    bool fails;
    std::string text;
};

class PowerResult : public ::testing::TestWithParam<PowerCase> {};

// powerOn reports every refusal as ERR_COMMAND_FAILED, setVoltage as ERR_POWER, same texts.
TEST_P(PowerResult, RefusalsHaveTheirTexts) {
    const PowerCase c = GetParam();
    tl2_rig r;
    r.firmware->respond(healthy());
    auto& dev = r.opened();
    // Every report from here on gets {ack, result}; the lambda holds c by reference, and c
    // outlives both calls.
    r.firmware->respond([&](const bytes& q) { return bytes{c.ack, c.result}; });
    auto on = [&] { dev.powerOn(true); };
    auto set = [&] { dev.setVoltage(3300); };
    // The same answer gives two error codes: ERR_COMMAND_FAILED from powerOn and ERR_POWER from
    // setVoltage.
    if (c.fails) {
        expectError(on, devmgr_exception::ERR_COMMAND_FAILED, c.text);
        expectError(set, devmgr_exception::ERR_POWER, c.text);
    } else {
        EXPECT_NO_THROW(on());
        EXPECT_NO_THROW(set());
    }
    // Both commands go out in every row, so a refusal is known only after sending. powerOn(true)
    // sends mode 0x01 with zero bytes, and setVoltage(3300) sends mode 0x02 with 0xE4, 0x0C.
    EXPECT_EQ(heads(r.firmware->reports(), 6),
              (std::vector<bytes>{{0x02, 0x00, 0x80, 0x01, 0x00, 0x00}, {0x02, 0x00, 0x80, 0x02, 0xE4, 0x0C}}));
}

// Ack 0x00 is the missing-ack case whatever the result. With an ack, result 0x00 and result 0x08
// are refused with their own texts, while 0x01, and ack 0x03 with 0x55, pass: success is not a
// match on 0x01 alone.
INSTANTIATE_TEST_SUITE_P(
    Table, PowerResult,
    ::testing::Values(PowerCase{"Done", 0x01, 0x01, false, ""}, PowerCase{"DoneOtherValue", 0x03, 0x55, false, ""},
                      PowerCase{"NoAck", 0x00, 0x01, true, "No ACK response from Tallvex2 firmware"},
                      PowerCase{"Failed", 0x01, 0x00, true, "Failed to set desired voltage"},
                      PowerCase{"NoPotentiometer", 0x01, 0x08, true,
                                "The Tallvex2 does not have Digital Potentiometer"}),
    [](const auto& info) { return std::string(info.param.what); });

// The device's own range check covers 1800 to 5000 mV inclusive and is done before sending.
TEST(Tallvex2Device, VoltageRangeIsCheckedBeforeSending) {
    tl2_rig r;
    r.firmware->respond(healthy());
    auto& dev = r.opened();
    // 0 and 65535 are the ends of unsigned short; 1799 and 5001 sit one past each bound.
    for (unsigned short mv : {1799, 5001, 0, 65535}) {
        try {
            dev.setVoltage(mv);
            ADD_FAILURE() << mv << " accepted";
        } catch (const devmgr_exception& e) {
            EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_COMMAND_FAILED);
            const std::string text = e.what();
            EXPECT_NE(text.find("1800"), std::string::npos) << text;
            EXPECT_NE(text.find("5000"), std::string::npos) << text;
        }
    }
    // Nothing was sent for any refused value, so the check runs before the report is built.
    EXPECT_TRUE(r.firmware->reports().empty());
    dev.setVoltage(1800);
    dev.setVoltage(5000);
    dev.powerOn(false);
    // The bounds themselves go out: 1800 = 0x0708 as 0x08, 0x07 and 5000 = 0x1388 as 0x88, 0x13.
    // powerOn(false) sends mode 0x00 with zero bytes.
    EXPECT_EQ(heads(r.firmware->reports(), 6), (std::vector<bytes>{{0x02, 0x00, 0x80, 0x02, 0x08, 0x07},
                                                                    {0x02, 0x00, 0x80, 0x02, 0x88, 0x13},
                                                                    {0x02, 0x00, 0x80, 0x00, 0x00, 0x00}}));
    // powerOn logs its argument as a number, here 0.
    EXPECT_TRUE(r.sink->contains("tallvex2::powerOn(0);"));
}

// The bootloader command is never answered: it is written, not waited for.
TEST(Tallvex2Device, UpgradeSendsTheBootloaderCommandAndCloses) {
    tl2_rig r;
    r.firmware->respond(healthy());
    auto& dev = r.opened();
    // The report whose byte 2 is 0xA0 gets no answer; every other report stays healthy.
    r.firmware->respond([](const bytes& q) { return q[2] == 0xA0 ? bytes{} : healthy()(q); });
    // A run under 1500 ms shows upgradeFirmware did not sit out a read timeout like the 2000 ms
    // one in VersionUnanswered.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(dev.upgradeFirmware("whatever.vxapp"));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::milliseconds(1500)) << "waited for an answer";
    // The bootloader command is the only report; afterwards the device is closed and the log asks
    // for the bootloader.
    EXPECT_EQ(heads(r.firmware->reports(), 3), (std::vector<bytes>{{0x02, 0x00, 0xA0}}));
    EXPECT_FALSE(dev.isOpen());
    EXPECT_TRUE(r.sink->contains("TL2 bootloader has to be started"));
}

// With the probe disconnected, bootloaderStart, upgradeFirmware with a null name and the device's
// destructor each finish without throwing.
TEST(Tallvex2Device, BootloaderStartOnAGoneProbeDoesNotThrow) {
    tl2_rig r;
    r.firmware->respond(healthy());
    auto& dev = r.opened();
    r.probe->disconnect();
    EXPECT_NO_THROW(dev.bootloaderStart());
    EXPECT_NO_THROW(dev.upgradeFirmware(nullptr));
    // r.dev.reset() runs the destructor on a device whose probe is gone.
    EXPECT_NO_THROW(r.dev.reset());
}

// Destroyed while open: interfaces disabled for whoever still holds them, the channel
// closed for the next device made on the same object.
TEST(Tallvex2Device, DestructionDisablesTheInterfacesAndClosesTheChannel) {
    tl2_rig r;
    r.firmware->respond(healthy());
    auto& dev = r.opened();
    // The monitor is held outside the device, so it outlives the reset below.
    auto monitor = dev.getInterfaceByType<tallvex2_power_monitor_interface>(interface_desc::IF_POWER_MONITOR, 0);
    monitor->enable();
    // Destroying the open device disables the monitor still held here and closes the HID channel,
    // so a new device on the same rig opens cleanly.
    r.dev.reset();
    EXPECT_FALSE(monitor->isEnabled());
    EXPECT_FALSE(r.hidOpen());
    auto& again = r.make();
    EXPECT_NO_THROW(again.open());
}

// ---- power interfaces ------------------------------------------------------------------

class PowerInterfaces : public ::testing::Test {
protected:
    // The healthy control byte 0x01 makes the control interface exist. opened() leaves the report
    // log empty, so each test counts only its own reports. The ASSERTs end SetUp, and so the test,
    // if either interface is missing.
    void SetUp() override {
        r.firmware->respond(healthy());
        r.opened();
        ctl = r.dev->getInterfaceByType<tallvex2_power_control_interface>(interface_desc::IF_POWER_CONTROL, 0);
        mon = r.dev->getInterfaceByType<tallvex2_power_monitor_interface>(interface_desc::IF_POWER_MONITOR, 0);
        ASSERT_NE(ctl, nullptr);
        ASSERT_NE(mon, nullptr);
    }
    tl2_rig r;
    std::shared_ptr<tallvex2_power_control_interface> ctl;
    std::shared_ptr<tallvex2_power_monitor_interface> mon;
};

// Indexes 1 and 2 are refused by every per-supply method with ERR_INVALID_ARGUMENT, with one text
// for supplies and one for meters. Index 0 answers from fixed values: one continuous 1800-5000 mV
// supply with no discrete list, voltage measured but not current.
TEST_F(PowerInterfaces, OnlySupplyAndMeterZeroExist) {
    const std::string supply = "Tallvex2 supports only '0' index of supply";
    const std::string meter = "Tallvex2 supports only '0' index of meter";
    const auto bad = devmgr_exception::ERR_INVALID_ARGUMENT;
    for (unsigned long i : {1ul, 2ul}) {
        expectError([&] { ctl->getSupplyName(i); }, bad, supply);
        expectError([&] { ctl->isContinous(i); }, bad, supply);
        expectError([&] { ctl->getMinimumVoltage(i); }, bad, supply);
        expectError([&] { ctl->getMaximumVoltage(i); }, bad, supply);
        expectError([&] { ctl->getVoltages(i); }, bad, supply);
        expectError([&] { ctl->getLastSetVoltage(i); }, bad, supply);
        expectError([&] { ctl->isPoweredByThisInterface(i); }, bad, supply);
        expectError([&] { ctl->setVoltage(i, 3300); }, bad, supply);
        expectError([&] { ctl->isOnOffSupported(i); }, bad, supply);
        expectError([&] { ctl->isVoltControlSupported(i); }, bad, supply);
        expectError([&] { ctl->onOff(i, true); }, bad, supply);
        expectError([&] { mon->getSupplyName(i); }, bad, meter);
        expectError([&] { mon->canMeasureVoltage(i); }, bad, meter);
        expectError([&] { mon->getVoltage(i); }, bad, meter);
        expectError([&] { mon->canMeasureCurrent(i); }, bad, meter);
        expectError([&] { mon->getCurrent(i); }, bad, meter);
    }
    // No report for any refused index: the index is checked before the probe is asked.
    EXPECT_TRUE(r.firmware->reports().empty());

    EXPECT_EQ(ctl->getNumberSupplies(), 1u);
    EXPECT_EQ(ctl->getTargetSupplyIndex(), 0u);
    EXPECT_EQ(ctl->getSupplyName(0), "Tallvex2 power control interface");
    EXPECT_TRUE(ctl->isContinous(0));
    EXPECT_EQ(ctl->getMinimumVoltage(0), 1800u);
    EXPECT_EQ(ctl->getMaximumVoltage(0), 5000u);
    EXPECT_TRUE(ctl->isOnOffGlobal());
    EXPECT_TRUE(ctl->isOnOffSupported(0));
    EXPECT_TRUE(ctl->isVoltControlSupported(0));
    // The range is continuous, so even index 0 has no list of voltages.
    expectError([&] { ctl->getVoltages(0); }, bad, "Tallvex2 does not support discreet voltages");
    EXPECT_EQ(mon->getSupplyName(0), "Tallvex2 power monitor interface");
    EXPECT_TRUE(mon->canMeasureVoltage(0));
    EXPECT_FALSE(mon->canMeasureCurrent(0));
    expectError([&] { mon->getCurrent(0); }, devmgr_exception::ERR_INVALID_REQUEST,
                "Tallvex2 does not support current measurement");
}

// Each reading sends its own power status query; the values come from the healthy answer.
TEST_F(PowerInterfaces, ReadingsComeFromThePowerStatus) {
    EXPECT_EQ(mon->getVoltage(0), 3300u);
    EXPECT_EQ(ctl->getLastSetVoltage(0), 3250u);
    EXPECT_TRUE(ctl->isPoweredByThisInterface(0));
    // Three readings, three GetPower reports: nothing is cached between calls.
    EXPECT_EQ(heads(r.firmware->reports(), 3), (std::vector<bytes>(3, GetPower)));
}

// onOff takes index 0 or the unsigned long maximum, meaning every supply. Byte 3 carries 0x01 for
// on and 0x00 for off.
TEST_F(PowerInterfaces, SwitchingTakesSupplyZeroOrEverySupply) {
    ctl->onOff(0, true);
    // The maximum unsigned long stands for every supply, not an index past the end.
    ctl->onOff(std::numeric_limits<unsigned long>::max(), false);
    EXPECT_EQ(heads(r.firmware->reports(), 4),
              (std::vector<bytes>{{0x02, 0x00, 0x80, 0x01}, {0x02, 0x00, 0x80, 0x00}}));
}

// Unlike the device's ERR_COMMAND_FAILED, the interface refuses with ERR_UNSUPPORTED_VALUE and
// names the value and range.
TEST_F(PowerInterfaces, VoltageOutsideTheRangeIsRefusedBeforeSending) {
    // 70000 is kept whole: cut to 16 bits it would be 4464, inside the range, yet it is refused
    // with 70000 in the text.
    for (unsigned int mv : {1700u, 1799u, 5001u, 70000u})
        expectError([&] { ctl->setVoltage(0, mv); }, devmgr_exception::ERR_UNSUPPORTED_VALUE,
                    "Requested voltage '" + std::to_string(mv) +
                        " mV' is not supported by this device. (Supported range of voltages, mV: 1800 - 5000)");
    EXPECT_TRUE(r.firmware->reports().empty());
    ctl->setVoltage(0, 2500);
    // 2500 = 0x09C4 goes out low byte first as 0xC4, 0x09.
    EXPECT_EQ(heads(r.firmware->reports(), 6), (std::vector<bytes>{{0x02, 0x00, 0x80, 0x02, 0xC4, 0x09}}));
}

// Per interface: a second enable throws ERR_ALREADY_ENABLED, disable clears the state, and
// enabling again succeeds.
TEST_F(PowerInterfaces, EnablingTwiceFails) {
    for (morvane::devicemgrapi::interface_base* i :
         std::initializer_list<morvane::devicemgrapi::interface_base*>{ctl.get(), mon.get()}) {
        i->enable();
        expectError([&] { i->enable(); }, devmgr_exception::ERR_ALREADY_ENABLED, "This interface is already enabled");
        i->disable();
        EXPECT_FALSE(i->isEnabled());
        EXPECT_NO_THROW(i->enable());
    }
    // Enabling and disabling these two interfaces sends nothing to the probe.
    EXPECT_TRUE(r.firmware->reports().empty());
}

}  // namespace
