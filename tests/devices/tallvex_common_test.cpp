// The third-generation probe device in process, on HID and bulk: the hardware query and the
// interfaces it creates, open/close, the mode switch and the hand-over to the bootloader.
#include "tl3_rig.h"

#include "DeviceMgr/database/devicedb.h"
#include "DeviceMgr/interfaces/dummy_swd_jtag_bridge_interface.h"

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <cstdio>

using namespace tl3_test;
using morvane::devicemgrapi::interface_desc;

namespace {

// Interface names as getName() reports them; the expected lists below are built from these.
const char* const SWD = "Tallvex SWD bridge interface";
const char* const JTAG = "Tallvex JTAG bridge interface";
const char* const I2C = "Tallvex3 I2C SPI interface";
const char* const MON = "Tallvex3 power monitor interface";
const char* const CTL = "Tallvex3 power control interface";
const char* const USB = "Tallvex3 USB Bridge interface";

// Selects the configuration the rig builds the device from: the vendor Tallvex3 one, the path's
// CMSIS-DAP one, or the second-generation one.
enum class config { tl3, cmsis, tl2 };

// Milliseconds elapsed since t, used only for timing printouts.
long long msSince(std::chrono::steady_clock::time_point t) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

// One probe setup and the interfaces it should list, in order.
struct QueryCase {
    const char* what;
    config cfg;
    // Firmware version the model reports to the 0x80 query.
    uint16_t major, minor;
    // flags and voltage go into the model's capability answer, and dapCaps into its CMSIS-DAP
    // side.
    uint8_t flags, voltage, dapCaps;
    std::vector<std::string> list;
};

// Runs every case over both the HID and the bulk path.
class Query : public ::testing::TestWithParam<std::tuple<path, QueryCase>> {};

TEST_P(Query, ListsTheProbesInterfacesInOrder) {
    const path p = std::get<0>(GetParam());
    const QueryCase c = std::get<1>(GetParam());
    rig_options o;
    // The second-generation configuration is the HID one on both paths, while the CMSIS-DAP name
    // depends on the path.
    o.config = c.cfg == config::cmsis ? cmsisName(p) : c.cfg == config::tl2 ? "Tallvex2 CMSIS-DAP HID" : "Tallvex3";
    tl3_rig r(p, o);
    pavix_bench::tallvex3_capabilities caps;
    caps.flags = c.flags;
    caps.voltage = c.voltage;
    r.model->setCapabilities(caps);
    pavix_bench::tallvex3_version v;
    v.major = c.major;
    v.minor = c.minor;
    r.model->setVersion(v);
    r.model->dap().setCapabilities(c.dapCaps);

    auto& dev = r.opened();
    EXPECT_EQ(r.listed(), c.list);
    // Every listed interface has its object, of the listed type.
    for (const auto& d : dev.getInterfaceDescriptorList()) {
        auto iface = dev.getInterface(d);
        ASSERT_NE(iface, nullptr) << d.getName();
        EXPECT_EQ(iface->getInterfaceDescriptor().getType(), d.getType()) << d.getName();
    }
    if (dev.hasInterface(interface_desc::IF_SWD, 0)) {
        // The SWD entry is served by the dummy bridge, which has its own name and no configurable
        // frequency.
        auto swd = dev.getInterfaceByType<morvane::devices::dummy_swd_jtag_bridge_interface>(interface_desc::IF_SWD, 0);
        ASSERT_NE(swd, nullptr);
        EXPECT_EQ(swd->getInterfaceDescriptor().getName(), "SWD Bridge Interface");
        EXPECT_FALSE(swd->isFreqConfigurable());
    }

    unsigned major = 0, minor = 0, build = 0;
    dev.getFwVersion(major, minor, build);
    // A second-generation configuration skips the vendor queries 0x80 and 0x90 and reports fixed
    // values: 1.10, build 0, hardware version 0. The others report the model's version with build
    // 100 and hardware version 1.
    const bool tl2 = c.cfg == config::tl2;
    EXPECT_EQ(r.model->commandCount(0x80), tl2 ? 0u : 1u);
    EXPECT_EQ(r.model->commandCount(0x90), tl2 ? 0u : 1u);
    EXPECT_EQ(major, tl2 ? 1u : c.major);
    EXPECT_EQ(minor, tl2 ? 10u : c.minor);
    EXPECT_EQ(build, tl2 ? 0u : 100u);
    EXPECT_EQ(dev.getHwVersion(), tl2 ? 0u : 1u);
    // CMSIS-DAP and second-generation configurations ask DAP_Info ids 0xF0 and 0x04 once each; the
    // vendor configuration asks neither.
    const bool dap = c.cfg != config::tl3;
    EXPECT_EQ(r.model->dap().infoCount(0xF0), dap ? 1u : 0u);
    EXPECT_EQ(r.model->dap().infoCount(0x04), dap ? 1u : 0u);
    if (dap) {
        EXPECT_TRUE(r.sink->contains("CMSIS-DAP FW ver = 2.1.0"));
    }
}

// In these rows, on the vendor configuration, flags 0x01 or 0x02 bring I2C and 0x20 brings MON.
// CTL needs 0x10 or a non-zero voltage byte, and Fw10 gets no power entries at all. In the DAP
// configurations, dapCaps 0x01 brings SWD and 0x02 brings JTAG.
INSTANTIATE_TEST_SUITE_P(
    Table, Query,
    ::testing::Combine(
        ::testing::Values(path::hid, path::bulk),
        ::testing::Values(
            // Firmware 1.0 predates the power commands, whatever the probe says.
            QueryCase{"Fw10", config::tl3, 1, 0, 0x33, 0x0F, 0, {I2C, USB}},
            QueryCase{"Everything", config::tl3, 2, 1, 0x33, 0x0F, 0, {I2C, MON, CTL, USB}},
            QueryCase{"SpiOnlyMonitor", config::tl3, 2, 1, 0x22, 0x00, 0, {I2C, MON, USB}},
            QueryCase{"VoltageByteAlone", config::tl3, 2, 1, 0x00, 0x01, 0, {CTL, USB}},
            QueryCase{"Fw11Power", config::tl3, 1, 1, 0x10, 0x00, 0, {CTL, USB}},
            // A CMSIS-DAP configuration leaves the bus masters to the debug firmware.
            QueryCase{"CmsisPower", config::cmsis, 2, 1, 0x33, 0x00, 0x03, {SWD, JTAG, MON, CTL, USB}},
            QueryCase{"CmsisJtagOnly", config::cmsis, 2, 1, 0x03, 0x00, 0x02, {JTAG, USB}},
            QueryCase{"CmsisNoPorts", config::cmsis, 2, 1, 0x03, 0x00, 0x00, {USB}},
            QueryCase{"Tallvex2", config::tl2, 2, 1, 0x33, 0x0F, 0x01, {SWD, USB}})),
    [](const auto& info) { return pathName(std::get<0>(info.param)) + std::get<1>(info.param).what; });

struct KitCase {
    const char* what;
    // Hardware version the model reports in its version answer.
    uint16_t hw;
    bool shipped;  // the device database's own configuration
    std::map<std::string, std::string> props;
    // The expected detected-kits string, "None" when nothing matches.
    std::string kits;
};

class Kits : public ::testing::TestWithParam<std::tuple<path, KitCase>> {};

TEST_P(Kits, HardwareVersionNamesTheDetectedKits) {
    const path p = std::get<0>(GetParam());
    const KitCase c = std::get<1>(GetParam());
    rig_options o;
    o.props = c.props;
    tl3_rig r(p, o);
    pavix_bench::tallvex3_version v;
    v.hw_id = c.hw;
    r.model->setVersion(v);
    // The shipped case rebuilds the device from the configuration the device database holds for
    // the path's VID/PID, read with the schema file beside the database.
    if (c.shipped) {
        const std::string xml = pavix_bench::defaultDevdbPath();
        const boost::filesystem::path dir = boost::filesystem::path(xml).parent_path();
        auto db = morvane::devices::devicedb::shared(r.log, xml, dir / "devdb.xsd");
        auto config = p == path::hid ? db->getHIDConfig(0x04B4, 0xF151, kBridgeInterface)
                                     : db->getBulkConfigEx(0x04B4, 0xF152, kBridgeInterface);
        ASSERT_NE(config, nullptr);
        ASSERT_EQ(config->getName(), "Tallvex3");
        r.make(config);
    }
    auto& dev = r.opened();
    EXPECT_EQ(dev.getDetectedKits(), c.kits);
    EXPECT_EQ(dev.getHwVersion(), c.hw);
    // The " Detected kits = " log line appears exactly when some kit was found.
    EXPECT_EQ(r.sink->contains(" Detected kits = "), c.kits != "None");
    EXPECT_TRUE(r.sink->contains("Tallvex3: FW = 2.1 FW Build number = 100 HW = " + std::to_string(c.hw) +
                                 " HostProtocol = 1.0"));
}

// For 0x0A neither "hwid_A" nor "hwid_0a" is the key looked up, so no kit is found, while 0x1A5 is
// found under "hwid_1A5".
INSTANTIATE_TEST_SUITE_P(
    Table, Kits,
    ::testing::Combine(::testing::Values(path::hid, path::bulk),
                       ::testing::Values(KitCase{"Unknown0A", 0x0A, false, {{"hwid_A", "wrong"}, {"hwid_0a", "wrong"}}, "None"},
                                         KitCase{"ThreeDigits", 0x1A5, false, {{"hwid_1A5", "KIT-1A5"}}, "KIT-1A5"},
                                         KitCase{"Shipped03", 0x03, true, {}, "VX-303-KIT, VX-303-PIONEER"})),
    [](const auto& info) { return pathName(std::get<0>(info.param)) + std::get<1>(info.param).what; });

class Device : public ::testing::TestWithParam<path> {};

// A serial number that happens to hold "Tallvex2" is no second-generation configuration.
TEST_P(Device, SerialHoldingTallvex2StillQueries) {
    rig_options o;
    o.serial = "Tallvex2-0042";
    tl3_rig r(GetParam(), o);
    auto& dev = r.opened();
    // The hardware ID is the configuration name, a hyphen and the serial, even when the serial
    // names another generation.
    EXPECT_EQ(dev.getHardwareID(), "Tallvex3-Tallvex2-0042");
    // The vendor version query is still sent, once.
    EXPECT_EQ(r.model->commandCount(0x80), 1u);
    unsigned major = 0, minor = 0, build = 0;
    dev.getFwVersion(major, minor, build);
    EXPECT_EQ(minor, 1u);
    EXPECT_EQ(r.listed(), (std::vector<std::string>{I2C, USB}));
}

TEST_P(Device, CloseKeepsTheInterfacesAndReopenDoesNotQueryAgain) {
    tl3_rig r(GetParam());
    auto& dev = r.opened();
    // The interface object taken before close() must be the very same one after close() and after
    // the reopens.
    const auto usb = dev.getInterface(interface_desc(interface_desc::IF_USB, 0, nullptr));
    dev.close();
    EXPECT_FALSE(dev.isOpen());
    EXPECT_EQ(dev.getInterface(interface_desc(interface_desc::IF_USB, 0, nullptr)), usb);
    dev.open();
    dev.close();
    dev.open();
    EXPECT_TRUE(dev.isOpen());
    // Three opens, one query: 0x80 and 0x90 were each sent only by the first open.
    EXPECT_EQ(r.model->commandCount(0x80), 1u);
    EXPECT_EQ(r.model->commandCount(0x90), 1u);
    EXPECT_EQ(r.listed(), (std::vector<std::string>{I2C, USB}));
    EXPECT_EQ(dev.getInterface(interface_desc(interface_desc::IF_USB, 0, nullptr)), usb);
}

TEST_P(Device, IdentityComesFromTheConfigurationAndTheUsbObject) {
    tl3_rig r(GetParam());
    const auto start = std::chrono::steady_clock::now();
    // make() builds the device without opening it.
    auto& dev = r.make();
    std::printf("construction: %lld ms\n", msSince(start));
    EXPECT_EQ(dev.getHardwareID(), "Tallvex3-" + r.desc.serial);
    // The short ID puts "TL3-" where the hardware ID has the configuration name.
    EXPECT_EQ(dev.getShortHardwareID(), "TL3-" + r.desc.serial);
    EXPECT_EQ(dev.getTypeName(), "Tallvex3");
    EXPECT_EQ(dev.getKits(), "tallvex3_kits");
    EXPECT_EQ(dev.getHostProtocol(), GetParam() == path::hid ? "hid" : "bulk");
    EXPECT_EQ(dev.vid(), 0x04B4);
    EXPECT_EQ(dev.pid(), r.desc.pid);
    EXPECT_TRUE(dev.isReEnumByBootldr());
    EXPECT_FALSE(dev.isOpen());
    EXPECT_EQ(r.model->commandCount(0x80), 0u);  // nothing is asked before the first open
}

struct FailCase {
    const char* what;
    // Builds from the path's CMSIS-DAP configuration instead of the vendor one.
    bool cmsis;
    uint8_t code;  // the vendor command refused, or 0 for a DAP_Info fault
    // Error text the failed open must throw.
    std::string text;
    std::vector<std::string> after;  // the list once a retry succeeded
};

class QueryFailure : public ::testing::TestWithParam<std::tuple<path, FailCase>> {};

// A refused query fails the open, closes the transport, and the next open asks again;
// entries made before the failure are listed again by the retry.
TEST_P(QueryFailure, OpenThrowsClosesAndRetries) {
    const path p = std::get<0>(GetParam());
    const FailCase c = std::get<1>(GetParam());
    rig_options o;
    if (c.cmsis) o.config = cmsisName(p);
    tl3_rig r(p, o);
    // Status 0x05 makes the model refuse the chosen vendor command. Code 0 instead scripts a
    // 9-byte answer to DAP_Info 0xF0.
    if (c.code) r.model->forceStatus(c.code, 0x05);
    else r.model->dap().scriptInfoLength(0xF0, 0x09);
    auto& dev = r.make();
    expectError([&] { dev.open(); }, devmgr_exception::ERR_COMMAND_FAILED, c.text);
    EXPECT_FALSE(dev.isOpen());
    EXPECT_FALSE(dev.isQueried());

    // Undoes the fault so the second open succeeds and queries again.
    if (c.code) r.model->forceStatus(c.code, 0);
    else r.model->dap().clearScripts();
    dev.open();
    EXPECT_TRUE(dev.isQueried());
    EXPECT_EQ(r.listed(), c.after);
}

// Capabilities lists SWD and JTAG twice but DapInfo once: the DAP ports are already listed when
// 0x90 fails, and not yet when DAP_Info 0xF0 does.
INSTANTIATE_TEST_SUITE_P(
    Table, QueryFailure,
    ::testing::Combine(
        ::testing::Values(path::hid, path::bulk),
        ::testing::Values(
            FailCase{"Version", false, 0x80, "No SUCCESS response to 'Get version (0x80)' command", {I2C, USB}},
            FailCase{"Capabilities", true, 0x90, "No SUCCESS response to 'Probe info/capabilities (0x90)' command",
                     {SWD, JTAG, SWD, JTAG, USB}},
            FailCase{"DapInfo", true, 0,
                     "Invalid response length '9' for DAP_Info command for command id 'f0'", {SWD, JTAG, USB}})),
    [](const auto& info) { return pathName(std::get<0>(info.param)) + std::get<1>(info.param).what; });

// Answers cut short by the probe: what is missing reads as 0, nothing is read past the end.
TEST(ShortAnswers, MissingBytesReadAsZero) {
    tl3_rig r(path::bulk);
    pavix_bench::tallvex3_capabilities caps;
    // Flags 0x21 are within the five bytes and still list I2C and MON; the voltage byte is cut
    // off, so no power control appears.
    caps.flags = 0x21;
    caps.voltage = 0x0F;  // byte 14: cut off below
    r.model->setCapabilities(caps);
    pavix_bench::tallvex3_version v;
    v.major = 3;
    v.minor = 0x0102;
    r.model->setVersion(v);
    // Every bulk answer is cut to its first 5 bytes.
    r.model->setBulkAnswerSize(5);
    auto& dev = r.opened();
    unsigned major = 0, minor = 0, build = 0;
    dev.getFwVersion(major, minor, build);
    EXPECT_EQ(major, 3u);
    EXPECT_EQ(minor, 0x02u);  // its high byte was not sent
    // Build and hardware version both lie past the cut and read as zero.
    EXPECT_EQ(build, 0u);
    EXPECT_EQ(dev.getHwVersion(), 0u);
    EXPECT_EQ(dev.getDetectedKits(), "None");
    EXPECT_EQ(r.listed(), (std::vector<std::string>{I2C, MON, USB}));

    r.model->setPower({true, 3300, 0, 0, true});
    bool on = false;
    unsigned short measured = 1, lastSet = 1;
    dev.getPower(on, measured, lastSet);
    EXPECT_TRUE(on);
    // The measured value survives the cut.
    EXPECT_EQ(measured, 3300);
    EXPECT_EQ(lastSet, 0);  // [5..6] were not sent
}

TEST_P(Device, GetPowerReadsTheSupply) {
    tl3_rig r(GetParam());
    auto& dev = r.opened();
    // From this setting the device reads measured 2500 + 37 = 2537 and last set 2500.
    r.model->setPower({true, 2500, 37, 0, true});
    bool on = false;
    unsigned short measured = 0, lastSet = 0;
    dev.getPower(on, measured, lastSet);
    EXPECT_TRUE(on);
    EXPECT_EQ(measured, 2537);
    EXPECT_EQ(lastSet, 2500);
    // Status 0x01 on Get Power (0x84) makes the call throw.
    r.model->forceStatus(0x84, 0x01);
    expectError([&] { dev.getPower(on, measured, lastSet); }, devmgr_exception::ERR_COMMAND_FAILED,
                "No SUCCESS response to 'Get Power (0x84)' command");
}

struct SwitchCase {
    const char* what;
    bool cmsis;
    // The CMSIS-DAP host-status command is made to fail.
    bool hostStatusFails;
};

class ModeSwitch : public ::testing::TestWithParam<std::tuple<path, SwitchCase>> {};

TEST_P(ModeSwitch, SendsHostStatusThenTheModeAndNeverThrows) {
    const path p = std::get<0>(GetParam());
    const SwitchCase c = std::get<1>(GetParam());
    rig_options o;
    if (c.cmsis) o.config = cmsisName(p);
    tl3_rig r(p, o);
    r.model->setReenumerationDelay(std::chrono::milliseconds(10000));  // stays away for the test
    auto& dev = r.opened();
    // Records are cleared after open(), so only the switch's commands are counted.
    r.model->clearRecords();
    r.model->dap().clearRecords();
    // Makes byte 1 of the DAP_HostStatus (0x01) answer 0xFF, a failure status.
    if (c.hostStatusFails) r.model->dap().scriptByte1(0x01, 0xFF);

    EXPECT_NO_THROW(dev.modeSwitch(2));
    const auto status = r.model->dap().hostStatusLog();
    // Only CMSIS-DAP configurations send a host status first, once, turning the connect indicator
    // off.
    ASSERT_EQ(status.size(), c.cmsis ? 1u : 0u);
    if (c.cmsis) {
        EXPECT_EQ(status[0].type, 0);    // the connect indicator
        EXPECT_EQ(status[0].status, 0);  // off
    }
    const auto modes = r.model->commands(0x82);
    if (c.hostStatusFails) {
        EXPECT_TRUE(modes.empty());  // the probe stays, so the switch can be tried again
    } else {
        ASSERT_EQ(modes.size(), 1u);
        // The switch command starts with 0x82 followed by the mode byte.
        EXPECT_EQ(bytes(modes[0].begin(), modes[0].begin() + 2), (bytes{0x82, 0x02}));
    }
    EXPECT_TRUE(r.sink->contains("tallvex_common::modeSwitch exit"));
}

INSTANTIATE_TEST_SUITE_P(Table, ModeSwitch,
                         ::testing::Combine(::testing::Values(path::hid, path::bulk),
                                            ::testing::Values(SwitchCase{"Vendor", false, false},
                                                              SwitchCase{"Cmsis", true, false},
                                                              SwitchCase{"HostStatusFails", true, true})),
                         [](const auto& info) {
                             return pathName(std::get<0>(info.param)) + std::get<1>(info.param).what;
                         });

TEST_P(Device, ModeSwitchToAProbeThatIsGoneDoesNotThrow) {
    tl3_rig r(GetParam());
    auto& dev = r.opened();
    // The probe is unplugged before the switch; modeSwitch must still return and log its exit.
    r.probe->disconnect();
    EXPECT_NO_THROW(dev.modeSwitch(1));
    EXPECT_TRUE(r.sink->contains("tallvex_common::modeSwitch exit"));
}

TEST_P(Device, UpgradeFirmwareStartsTheBootloaderAndCloses) {
    tl3_rig r(GetParam());
    r.model->setReenumerationDelay(std::chrono::milliseconds(10000));
    auto& dev = r.opened();
    const auto start = std::chrono::steady_clock::now();
    // upgradeFirmware only hands over. It returns true, closes the device and sends mode 0 (0x82
    // 0x00), while the log says the bootloader has to be started.
    EXPECT_TRUE(dev.upgradeFirmware("whatever.vxapp"));
    std::printf("upgradeFirmware: %lld ms\n", msSince(start));
    EXPECT_FALSE(dev.isOpen());
    const auto modes = r.model->commands(0x82);
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_EQ(bytes(modes[0].begin(), modes[0].begin() + 2), (bytes{0x82, 0x00}));
    EXPECT_TRUE(r.sink->contains("TL3 Enter Bootloader Command"));
    EXPECT_TRUE(r.sink->contains("Tallvex bootloader has to be started"));
}

// The probe leaves after the switch; the device object that still holds it goes quietly.
TEST_P(Device, DestroyedAfterTheProbeLeftWithoutThrowing) {
    tl3_rig r(GetParam());
    r.model->setReenumerationDelay(std::chrono::milliseconds(10000));
    r.opened().modeSwitch(0);
    r.probe->disconnect();
    // Destroying the device after its probe left must not throw.
    EXPECT_NO_THROW(r.dev.reset());
}

INSTANTIATE_TEST_SUITE_P(Paths, Device, ::testing::Values(path::hid, path::bulk),
                         [](const auto& info) { return pathName(info.param); });

TEST(Construction, NeedsTransportAndConfiguration) {
    tl3_rig r(path::hid);
    try {
        // Passing null in both of the last two arguments is refused with ERR_INVALID_ARGUMENT.
        morvane::devices::tallvex_hid dev(r.usb, r.log, nullptr, nullptr);
        FAIL() << "built without a configuration";
    } catch (const devmgr_exception& e) {
        EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_INVALID_ARGUMENT);
    }
}

}  // namespace
