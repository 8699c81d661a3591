// The third-generation probe's power control and power monitor, on HID and bulk, against
// the firmware model's one target supply.
#include "tl3_rig.h"

#include "DeviceMgr/interfaces/tallvex3_power_control_interface.h"
#include "DeviceMgr/interfaces/tallvex3_power_monitor_interface.h"

#include <limits>

using namespace tl3_test;
using morvane::devicemgrapi::interface_desc;
using morvane::devices::tallvex3_power_control_interface;
using morvane::devices::tallvex3_power_monitor_interface;

namespace {

// A probe with the given capability flags and voltage byte, opened; the supply as given.
struct power_rig : tl3_rig {
    // The model's capabilities and supply are set before opened(), so the open and every later
    // enable see them.
    power_rig(path p, uint8_t flags, uint8_t voltage, pavix_bench::tallvex3_power supply = {}) : tl3_rig(p) {
        pavix_bench::tallvex3_capabilities caps;
        caps.flags = flags;
        caps.voltage = voltage;
        // caps starts default-built; only the flags and the voltage byte are set.
        model->setCapabilities(caps);
        model->setPower(supply);
        opened();
    }
    // Null when the device did not register the interface, as MonitorMeasuresVoltageNotCurrent
    // shows.
    std::shared_ptr<tallvex3_power_control_interface> control() {
        return dev->getInterfaceByType<tallvex3_power_control_interface>(interface_desc::IF_POWER_CONTROL, 0);
    }
    std::shared_ptr<tallvex3_power_monitor_interface> monitor() {
        return dev->getInterfaceByType<tallvex3_power_monitor_interface>(interface_desc::IF_POWER_MONITOR, 0);
    }
    std::string hwid() const { return dev->getHardwareID(); }
};

// The low four bits of `voltage` select 1800, 2500, 3300 and 5000 from bit 0 up: 0x05 gives bits 0
// and 2, so 1800 and 3300. The high bits of 0xF6 are ignored, and its low 0x6 gives 2500 and 3300.
struct VoltCase {
    const char* what;
    uint8_t voltage;
    std::vector<unsigned int> list;
    std::string text;  // the list as the refusal shows it
};

class Voltages : public ::testing::TestWithParam<std::tuple<path, VoltCase>> {};

// Flags 0x30 give both voltage control and on/off; the list is discrete, its ends are the minimum
// and maximum, and 2000 is in no list, so the refusal always shows the list.
TEST_P(Voltages, VoltageByteGivesTheList) {
    const VoltCase c = std::get<1>(GetParam());
    // Each row runs on both paths, HID and bulk.
    power_rig r(std::get<0>(GetParam()), 0x30, c.voltage);
    auto ctl = r.control();
    ASSERT_NE(ctl, nullptr);
    ctl->enable();
    EXPECT_TRUE(ctl->isVoltControlSupported(0));
    EXPECT_TRUE(ctl->isOnOffSupported(0));
    EXPECT_FALSE(ctl->isContinous(0));
    EXPECT_EQ(ctl->getVoltages(0), c.list);
    EXPECT_EQ(ctl->getMinimumVoltage(0), c.list.front());
    EXPECT_EQ(ctl->getMaximumVoltage(0), c.list.back());
    expectError([&] { ctl->setVoltage(0, 2000); }, devmgr_exception::ERR_UNSUPPORTED_VALUE,
                "Requested voltage '2000 mV' is not supported by this device. Supported voltages in mV: " + c.text);
}

// Combine runs every row on both paths; the name joins the path name and `what`.
INSTANTIATE_TEST_SUITE_P(
    Table, Voltages,
    ::testing::Combine(::testing::Values(path::hid, path::bulk),
                       ::testing::Values(VoltCase{"All", 0x0F, {1800, 2500, 3300, 5000}, "1800,2500,3300,5000"},
                                         VoltCase{"TwoOfThem", 0x05, {1800, 3300}, "1800,3300"},
                                         VoltCase{"FiveVoltsOnly", 0x08, {5000}, "5000"},
                                         VoltCase{"HighBitsIgnored", 0xF6, {2500, 3300}, "2500,3300"})),
    [](const auto& info) { return pathName(std::get<0>(info.param)) + std::get<1>(info.param).what; });

class Power : public ::testing::TestWithParam<path> {};

// Byte 14 offers no voltage of the four: the capabilities are unusable.
TEST_P(Power, VoltageByteWithoutAKnownVoltageFailsEnable) {
    // 0x10 sets none of the low four bits, so the list would be empty and enable fails, leaving
    // the interface disabled.
    power_rig r(GetParam(), 0x30, 0x10);
    auto ctl = r.control();
    ASSERT_NE(ctl, nullptr);
    expectError([&] { ctl->enable(); }, devmgr_exception::ERR_COMMAND_FAILED,
                "No supported voltages in 'Probe info/capabilities (0x90)' command");
    EXPECT_FALSE(ctl->isEnabled());
}

TEST_P(Power, WithoutVoltageControl) {
    // Flags 0x10: on/off without voltage control. Every voltage call refuses with the hardware ID
    // in the text.
    power_rig r(GetParam(), 0x10, 0x00);
    auto ctl = r.control();
    ASSERT_NE(ctl, nullptr);
    ctl->enable();
    const std::string text = "'" + r.hwid() + "' does not support voltage control";
    // ERR_PROTOCOL_NOT_SUPPORTED for these three, but getLastSetVoltage refuses with
    // ERR_UNSUPPORTED_VALUE and the same text.
    expectError([&] { ctl->getMinimumVoltage(0); }, devmgr_exception::ERR_PROTOCOL_NOT_SUPPORTED, text);
    expectError([&] { ctl->isContinous(0); }, devmgr_exception::ERR_PROTOCOL_NOT_SUPPORTED, text);
    expectError([&] { ctl->setVoltage(0, 3300); }, devmgr_exception::ERR_PROTOCOL_NOT_SUPPORTED, text);
    expectError([&] { ctl->getLastSetVoltage(0); }, devmgr_exception::ERR_UNSUPPORTED_VALUE, text);
    // Mode 1 with the voltage read at enable: none, so 0.
    ctl->onOff(0, true);
    // Set Power record: 0x84, 0x10, then mode 0x01, then a zero voltage.
    EXPECT_EQ(r.setPowers(), (std::vector<bytes>{{0x84, 0x10, 0x01, 0x00, 0x00}}));
    EXPECT_TRUE(r.model->power().on);
    EXPECT_TRUE(ctl->isPoweredByThisInterface(0));
}

TEST_P(Power, VoltageSetWhileOffGoesOutWithTheSwitchOn) {
    // The probe starts off with 1800 set; with these values the model's measured reading is 12 mV
    // above the set voltage.
    power_rig r(GetParam(), 0x30, 0x0F, {false, 1800, 12, 0, true});
    auto ctl = r.control();
    auto mon = r.monitor();
    ASSERT_NE(ctl, nullptr);
    ASSERT_NE(mon, nullptr);
    ctl->enable();
    mon->enable();
    // enable read the probe's supply, so the last set voltage is the probe's 1800 and the supply
    // counts as off.
    EXPECT_EQ(ctl->getLastSetVoltage(0), 1800u);
    EXPECT_FALSE(ctl->isPoweredByThisInterface(0));

    // While off, the voltage is only remembered; nothing goes out until the switch.
    ctl->setVoltage(0, 3300);
    EXPECT_TRUE(r.setPowers().empty());
    // The switch carries the stored voltage: mode 0x02 with 3300 as 0xE4, 0x0C.
    ctl->onOff(0, true);
    EXPECT_EQ(r.setPowers(), (std::vector<bytes>{{0x84, 0x10, 0x02, 0xE4, 0x0C}}));
    EXPECT_TRUE(ctl->isPoweredByThisInterface(0));
    EXPECT_EQ(ctl->getLastSetVoltage(0), 3300u);
    EXPECT_EQ(mon->getVoltage(0), r.model->measuredVoltage());
    // 3300 set, 3312 measured, the 12 mV offset of this supply.
    EXPECT_EQ(mon->getVoltage(0), 3312u);

    // While on, a new voltage goes out at once.
    ctl->setVoltage(0, 5000);
    EXPECT_EQ(r.setPowers().back(), (bytes{0x84, 0x10, 0x02, 0x88, 0x13}));
    EXPECT_EQ(mon->getVoltage(0), 5012u);

    // Switching off keeps the last voltage in the record: mode 0x00 with 0x88, 0x13.
    ctl->onOff(std::numeric_limits<unsigned long>::max(), false);  // every supply
    EXPECT_FALSE(r.model->power().on);
    EXPECT_EQ(r.setPowers().back(), (bytes{0x84, 0x10, 0x00, 0x88, 0x13}));
}

TEST_P(Power, EnableReadsTheSupplyAsTheProbeHasIt) {
    // The probe is already on at enable, so the interface starts out powered.
    power_rig r(GetParam(), 0x30, 0x0F, {true, 2500, 0, 0, true});
    auto ctl = r.control();
    ctl->enable();
    // Powered already: a voltage change goes out at once.
    ctl->setVoltage(0, 1800);
    // Mode 0x02 with 1800 (0x08, 0x07) goes out at once, and the model's set voltage follows it.
    EXPECT_EQ(r.setPowers(), (std::vector<bytes>{{0x84, 0x10, 0x02, 0x08, 0x07}}));
    EXPECT_EQ(r.model->power().set_mv, 1800);
}

// Row numbers of SetVoltageRefused turned into instance names.
const char* refusalName(int row) {
    return row == 0 ? "NotInMask" : row == 1 ? "NoPotentiometer" : "OtherStatus";
}

class SetVoltageRefused : public ::testing::TestWithParam<std::tuple<path, int>> {};

// A refused voltage leaves the supply on; the text tells why.
TEST_P(SetVoltageRefused, KeepsPoweredAndSaysWhy) {
    // Each row makes the probe refuse 5000 in its own way, and each refusal surfaces as ERR_POWER
    // with its own text.
    const int row = std::get<1>(GetParam());
    power_rig r(std::get<0>(GetParam()), 0x30, 0x0F, {true, 3300, 0, 0, true});
    auto ctl = r.control();
    ctl->enable();
    const auto caps = r.model->capabilities();
    std::string text;
    // Row 0 drops bit 3 from the probe's mask (0x07), while the interface still holds the list it
    // read at enable, so 5000 passes the local check and the probe refuses it.
    if (row == 0) {
        // The probe's mask shrank after the interface read it: 5000 mV is refused.
        auto fewer = caps;
        fewer.voltage = 0x07;
        r.model->setCapabilities(fewer);
        text = "Failed to set desired voltage";
    } else if (row == 1) {
        auto pw = r.model->power();
        pw.potentiometer = false;
        r.model->setPower(pw);
        text = "'" + r.hwid() + "' does not have onboard Digital Potentiometer";
    } else {
        // Row 2 forces status 0x07 on 0x84, a status with no text of its own.
        r.model->forceStatus(0x84, 0x07);
        text = "No SUCCESS response to 'Set Power (0x84)' command";
    }
    expectError([&] { ctl->setVoltage(0, 5000); }, devmgr_exception::ERR_POWER, text);
    // The probe as it was; the interface still thinks the supply on.
    r.model->forceStatus(0x84, 0);
    // The probe is set back as it was, so the next command can succeed.
    r.model->setCapabilities(caps);
    auto pw = r.model->power();
    pw.potentiometer = true;
    r.model->setPower(pw);
    // Still powered: the next voltage is sent at once.
    const size_t before = r.setPowers().size();
    // One more Set Power record, sent at once: the refusal did not switch the interface's state to
    // off.
    ctl->setVoltage(0, 1800);
    EXPECT_EQ(r.setPowers().size(), before + 1);
    EXPECT_TRUE(r.model->power().on);
}

INSTANTIATE_TEST_SUITE_P(Table, SetVoltageRefused,
                         ::testing::Combine(::testing::Values(path::hid, path::bulk), ::testing::Values(0, 1, 2)),
                         [](const auto& info) {
                             return pathName(std::get<0>(info.param)) + refusalName(std::get<1>(info.param));
                         });

TEST_P(Power, OnOffRefusedKeepsTheState) {
    // Flags 0x30 and the full voltage byte, with the supply left at its default.
    power_rig r(GetParam(), 0x30, 0x0F);
    auto ctl = r.control();
    ctl->enable();
    // Status 0x03 makes the on switch fail with ERR_COMMAND_FAILED and not with ERR_POWER.
    r.model->forceStatus(0x84, 0x03);
    expectError([&] { ctl->onOff(0, true); }, devmgr_exception::ERR_COMMAND_FAILED,
                "No SUCCESS response to 'Set Power (0x84)' command");
    r.model->forceStatus(0x84, 0);
    // The one record is the refused switch; the interface stayed off, so this voltage is only
    // stored.
    ctl->setVoltage(0, 3300);  // still off: nothing is sent
    EXPECT_EQ(r.setPowers().size(), 1u);
}

TEST_P(Power, OnOffNeedsTheCapabilityAndIndexZero) {
    // Without the on/off flag, onOff throws before sending; the expected text ends in a space.
    power_rig r(GetParam(), 0x20, 0x0F);  // voltages, but the supply cannot be switched
    auto ctl = r.control();
    ASSERT_NE(ctl, nullptr);
    ctl->enable();
    EXPECT_FALSE(ctl->isOnOffSupported(0));
    expectError([&] { ctl->onOff(0, true); }, devmgr_exception::ERR_PROTOCOL_NOT_SUPPORTED,
                "'" + r.hwid() + "' does not support control of power On/Off ");
    EXPECT_TRUE(r.setPowers().empty());

    // A second probe with both flags, to check the index rules apart from the capability.
    power_rig s(GetParam(), 0x30, 0x0F);
    auto ctl2 = s.control();
    ctl2->enable();
    const std::string index = "Tallvex3 supports only '0' index of supply";
    // Index 1 is refused by each method before anything is sent.
    expectError([&] { ctl2->onOff(1, true); }, devmgr_exception::ERR_INVALID_ARGUMENT, index);
    expectError([&] { ctl2->getSupplyName(1); }, devmgr_exception::ERR_INVALID_ARGUMENT, index);
    expectError([&] { ctl2->getVoltages(1); }, devmgr_exception::ERR_INVALID_ARGUMENT, index);
    expectError([&] { ctl2->isPoweredByThisInterface(1); }, devmgr_exception::ERR_INVALID_ARGUMENT, index);
    EXPECT_TRUE(s.setPowers().empty());
    EXPECT_EQ(ctl2->getSupplyName(0), "Tallvex3 power control interface");
    EXPECT_EQ(ctl2->getNumberSupplies(), 1u);
    EXPECT_TRUE(ctl2->isOnOffGlobal());
}

TEST_P(Power, EnablingTwiceFailsAndTheMonitorSendsNothing) {
    // Open only, no enable: the counts below start from clearRecords().
    power_rig r(GetParam(), 0x30, 0x0F);
    auto ctl = r.control();
    auto mon = r.monitor();
    // Records from the open are dropped, so the counts below cover only the enables.
    r.model->clearRecords();
    mon->enable();
    // The monitor's enable sends neither Get/Set Power nor a capabilities query.
    EXPECT_EQ(r.model->commandCount(0x84) + r.model->commandCount(0x90), 0u);
    expectError([&] { mon->enable(); }, devmgr_exception::ERR_ALREADY_ENABLED, "This interface is already enabled");
    ctl->enable();
    expectError([&] { ctl->enable(); }, devmgr_exception::ERR_ALREADY_ENABLED, "This interface is already enabled");
    ctl->disable();
    EXPECT_FALSE(ctl->isEnabled());
    // Re-enabling after disable reuses the capabilities read by the first enable.
    ctl->enable();  // the capabilities are not asked again
    EXPECT_EQ(r.model->commandCount(0x90), 1u);
}

TEST_P(Power, MonitorMeasuresVoltageNotCurrent) {
    // Flags 0x20 with voltage byte 0x00: the monitor exists but no control interface is
    // registered.
    power_rig r(GetParam(), 0x20, 0x00, {false, 3300, 0, 1234, true});
    auto mon = r.monitor();
    ASSERT_NE(mon, nullptr);
    EXPECT_EQ(r.control(), nullptr);
    mon->enable();
    // With the supply off, the reading is the fourth supply field, 1234.
    EXPECT_EQ(mon->getVoltage(0), 1234u);  // off: the target's own supply
    EXPECT_TRUE(mon->canMeasureVoltage(0));
    EXPECT_FALSE(mon->canMeasureCurrent(0));
    EXPECT_EQ(mon->getSupplyName(0), "Tallvex3 power monitor interface");
    expectError([&] { mon->getCurrent(0); }, devmgr_exception::ERR_INVALID_REQUEST,
                "Tallvex3 does not support current measurement");
    const std::string index = "Tallvex3 supports only '0' index of meter";
    expectError([&] { mon->getCurrent(1); }, devmgr_exception::ERR_INVALID_ARGUMENT, index);
    expectError([&] { mon->getVoltage(1); }, devmgr_exception::ERR_INVALID_ARGUMENT, index);
    // A forced status on 0x84 makes the monitor's Get Power fail with the command named.
    r.model->forceStatus(0x84, 0x01);
    expectError([&] { mon->getVoltage(0); }, devmgr_exception::ERR_COMMAND_FAILED,
                "No SUCCESS response to 'Get Power (0x84)' command");
}

// Open and enabling every interface of a full bridge probe: one version, three capability
// queries (the device's, the I2C/SPI bridge's, the power control's) and two Get Power.
TEST_P(Power, OpenAndEnableEverythingExchanges) {
    // Flags 0x33 add the bridge to voltage control and on/off, so every interface is present to
    // enable.
    power_rig r(GetParam(), 0x33, 0x0F);
    // Every listed interface is enabled in list order.
    for (const auto& d : r.dev->getInterfaceDescriptorList()) r.dev->getInterface(d)->enable();
    EXPECT_EQ(r.model->commandCount(0x80), 1u);
    EXPECT_EQ(r.model->commandCount(0x90), 3u);
    EXPECT_EQ(r.model->commandCount(0x84), 2u);
    // The model checks the exchange order itself; any rule it saw broken would be listed here.
    EXPECT_EQ(r.model->violations(), std::vector<std::string>{});
}

// Each Power test runs once per path, named by pathName.
INSTANTIATE_TEST_SUITE_P(Paths, Power, ::testing::Values(path::hid, path::bulk),
                         [](const auto& info) { return pathName(info.param); });

}  // namespace
