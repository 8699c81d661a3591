// The device list, property records, open/close and arrival/removal events of the library
// object, on fake probes behind the directory's backend seam.
#include "pavix/device_rig.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

using namespace pavix_rig;
using DE = api::devmgr_exception;

using Devices = rig;

// A null out-pointer still returns the count; with a pointer, an empty list is a non-null array
// whose first entry is null. Once initialized, releasing null succeeds.
TEST_F(Devices, NoDevicesGiveAnEmptyListThatReleases) {
    Pavix* p = start();
    EXPECT_EQ(p->getDeviceList(nullptr), 0);
    PavixDevice** list = nullptr;
    ASSERT_EQ(p->getDeviceList(&list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], nullptr);
    EXPECT_EQ(p->releaseDeviceList(list), PavixOk);
    EXPECT_EQ(p->releaseDeviceList(nullptr), PavixOk);
    EXPECT_EQ(p->releaseDeviceProps(nullptr), PavixOk);
}

// Every field gets a distinct value, so a field copied into the wrong slot shows up in one of the
// three records: list entry, arrival event or props.
TEST_F(Devices, RecordsCarryEveryFieldInListEventAndProps) {
    probe_setup s = single("Tallvex3-A1", "A1");
    s.shortId = "TL3-A1";
    s.vid = 0x04B4;
    s.pid = 0xF155;
    s.product = "Tallvex3 Bridge";
    s.manufacturer = "Morvane";
    s.location = "/dev/hidraw3";
    s.family = "Tallvex3";
    s.kits = "KIT-A;KIT-B";
    s.detectedKits = "None";
    s.protocol = "hid";
    s.speed = 12;
    s.ifaces = {IT::IF_USB};
    Pavix* p = start();
    plug(s);
    auto check = [&](const PavixDevice& d) {
        EXPECT_STREQ(d.name, "Tallvex3-A1");
        EXPECT_STREQ(d.shortHardwareId, "TL3-A1");
        EXPECT_EQ(d.pid, 0xF155);
        EXPECT_EQ(d.vid, 0x04B4);
        EXPECT_STREQ(d.serialNumber, "A1");
        EXPECT_STREQ(d.product, "Tallvex3 Bridge");
        EXPECT_STREQ(d.manufacturer, "Morvane");
        EXPECT_STREQ(d.location, "/dev/hidraw3");
        EXPECT_STREQ(d.familyName, "Tallvex3");
        EXPECT_STREQ(d.kits, "KIT-A;KIT-B");
        EXPECT_STREQ(d.hostProtocol, "hid");
        EXPECT_EQ(d.operationSpeed, 12);
    };
    PavixDevice** list = nullptr;
    ASSERT_EQ(p->getDeviceList(&list), 1);
    check(*list[0]);
    // The list is null-terminated after its one entry.
    EXPECT_EQ(list[1], nullptr);
    EXPECT_EQ(p->releaseDeviceList(list), PavixOk);

    auto events = log.takeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].arrived);
    EXPECT_EQ(events[0].name, "Tallvex3-A1");
    EXPECT_TRUE(log.hasLine("Info: Connected - Tallvex3-A1\r\n"));

    ASSERT_EQ(p->openDevice("Tallvex3-A1"), PavixOk);
    PavixDeviceProps* props = nullptr;
    ASSERT_EQ(p->getDeviceProps(&props), PavixOk);
    check(*props);
    // Firmware, hardware and protocol numbers are not set in `s`, so these come from the fake's
    // defaults: 2.1.7, hardware 3, protocol 2.0.
    EXPECT_EQ(props->fwMajor, 2u);
    EXPECT_EQ(props->fwMinor, 1u);
    EXPECT_EQ(props->fwPatch, 7u);
    EXPECT_EQ(props->hwVersion, 3u);
    EXPECT_EQ(props->protMajor, 2u);
    EXPECT_EQ(props->protMinor, 0u);
    EXPECT_STREQ(props->detectedKits, "None");  // the device's own text, passed on
    EXPECT_STREQ(props->interfaces, "usb");
    EXPECT_EQ(props->interfaceCount, 1);
    EXPECT_EQ(p->releaseDeviceProps(props), PavixOk);
}

// One row: the interfaces the probe registers, its I2C and SPI flags, and the expected interfaces
// text and count.
struct IfaceCase {
    const char* label;
    std::vector<IT> ifaces;
    bool i2c, spi;
    const char* text;
    int count;
};

class DeviceInterfaces : public rig, public ::testing::WithParamInterface<IfaceCase> {};

TEST_P(DeviceInterfaces, NamesInOrderWithTheirCommas) {
    const IfaceCase& c = GetParam();
    probe_setup s = single("Tallvex3-I1", "I1");
    s.ifaces = c.ifaces;
    s.i2c = c.i2c;
    s.spi = c.spi;
    Pavix* p = start();
    auto dev = plug(s);
    ASSERT_EQ(p->openDevice("Tallvex3-I1"), PavixOk);
    PavixDeviceProps* props = nullptr;
    ASSERT_EQ(p->getDeviceProps(&props), PavixOk);
    EXPECT_STREQ(props->interfaces, c.text);
    EXPECT_EQ(props->interfaceCount, c.count);
    p->releaseDeviceProps(props);
    // Every interface type in the row must be registered on the probe once it is open.
    for (IT t : c.ifaces) EXPECT_TRUE(dev->iface<api::interface_base>(t) != nullptr);
    // Checked only when the probe has an I2C/SPI interface: open enables it and close disables it.
    auto i2c = dev->iface<pavix_fakes::fake_i2c_spi>(IT::IF_I2C_SPI);
    if (i2c) {
        EXPECT_TRUE(i2c->enabled);
    }
    p->closeDevice();
    if (i2c) {
        EXPECT_FALSE(i2c->enabled);
    }
    EXPECT_FALSE(dev->isOpen());
}

// Names come in a fixed order whatever the row's order, and i2c and spi appear only when
// IF_I2C_SPI is present and the matching flag is set. For example, the CmsisDap row lists six
// interfaces but expects five names, because both flags are false. The count matches the number of
// names, so the SWD-only row expects "swd," and 1.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceInterfaces,
    ::testing::Values(
        IfaceCase{"PowerI2cSpiUsb", {IT::IF_USB, IT::IF_I2C_SPI, IT::IF_POWER_MONITOR, IT::IF_POWER_CONTROL}, true,
                  true, "power_control,power_monitor,i2c,spi,usb", 5},
        IfaceCase{"I2cOnly", {IT::IF_I2C_SPI, IT::IF_USB}, true, false, "i2c,usb", 2},
        IfaceCase{"CmsisDap",
                  {IT::IF_SWD, IT::IF_JTAG, IT::IF_I2C_SPI, IT::IF_POWER_MONITOR, IT::IF_POWER_CONTROL, IT::IF_USB},
                  false, false, "power_control,power_monitor,swd,jtag,usb", 5},
        IfaceCase{"PowerOnly", {IT::IF_POWER_CONTROL, IT::IF_USB}, true, true, "power_control,usb", 2},
        IfaceCase{"UartThenUsb", {IT::IF_UART, IT::IF_USB}, true, true, "uart,usb", 2},
        IfaceCase{"UartAlone", {IT::IF_UART}, true, true, "uart", 1},
        IfaceCase{"SwdAloneKeepsItsComma", {IT::IF_SWD}, true, true, "swd,", 1},
        IfaceCase{"None", {}, true, true, "", 0}),
    [](const auto& info) { return std::string(info.param.label); });

// A probe whose id begins "DAPLink CMSIS-DAP" is listed, opened, described and reported in both
// events under that id with "Tallvex3 " in front.
TEST_F(Devices, DapLinkNameRoundTrip) {
    Pavix* p = start();
    auto dev = plug(single("DAPLink CMSIS-DAP-0001", "0001"));
    EXPECT_EQ(names(p), std::vector<std::string>{"Tallvex3 DAPLink CMSIS-DAP-0001"});
    ASSERT_EQ(p->openDevice("Tallvex3 DAPLink CMSIS-DAP-0001"), PavixOk);
    EXPECT_TRUE(dev->isOpen());
    PavixDeviceProps* props = nullptr;
    ASSERT_EQ(p->getDeviceProps(&props), PavixOk);
    EXPECT_STREQ(props->name, "Tallvex3 DAPLink CMSIS-DAP-0001");
    p->releaseDeviceProps(props);
    unplug(dev);
    auto events = log.takeEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "Tallvex3 DAPLink CMSIS-DAP-0001");
    EXPECT_EQ(events[1].name, "Tallvex3 DAPLink CMSIS-DAP-0001");
    EXPECT_FALSE(events[1].arrived);
    EXPECT_FALSE(dev->isOpen());
}

// A bootloader opens, reads its version, then asks for an upgrade.
probe_setup bootloader(const std::string& serial) {
    probe_setup s = single("Tallvex Bootloader-" + serial, serial);
    s.ifaces = {IT::IF_USB};
    s.fw[0] = s.fw[1] = s.fw[2] = 0;
    return s;
}

// Each open can set firmware 1.2.3, then opens the probe and throws ERR_UPGRADE_REQUIRED with the
// text the library logs.
void bootloaderOpens(probe& b, bool withVersion) {
    b.openScript = [withVersion](probe& self) {
        if (withVersion) self.setFw(1, 2, 3);
        self.openThenThrow(DE::ERR_UPGRADE_REQUIRED, "The Tallvex upgradeFirmware() API must be called");
    };
}

// Reading version 1.2.3 during the arrival renames "Tallvex Bootloader-B1" to "Tallvex3
// Bootloader-B1" in both the event and the list.
TEST_F(Devices, BootloaderWithVersionIsListedAsThirdGenerationAndOpensForItsUpgrade) {
    Pavix* p = start();
    auto boot = add(bootloader("B1"));
    bootloaderOpens(*boot, true);
    detector->fire();
    EXPECT_EQ(log.takeEvents().at(0).name, "Tallvex3 Bootloader-B1");
    EXPECT_EQ(names(p), std::vector<std::string>{"Tallvex3 Bootloader-B1"});
    // Reading the version opened and closed it again, and left no lock behind.
    EXPECT_GE(boot->opens.load(), 1);
    EXPECT_FALSE(boot->isOpen());
    EXPECT_FALSE(heldHere(boot->setup.id));
    EXPECT_FALSE(heldOnHost(boot->setup.id));

    // The upgrade-required status leaves the probe open and its host lock held, unlike the
    // failures in the OpenFailures table.
    EXPECT_EQ(p->openDevice("Tallvex3 Bootloader-B1"), PavixErrFwUpgradeRequired);
    EXPECT_TRUE(log.hasLine("Debug: Error =  The Tallvex upgradeFirmware() API must be called\r\n"));
    EXPECT_TRUE(boot->isOpen());
    EXPECT_TRUE(heldOnHost(boot->setup.id));
    // Left open with the raw USB bridge it registered, so raw sends reach it.
    PavixDeviceProps* props = nullptr;
    ASSERT_EQ(p->getDeviceProps(&props), PavixOk);
    EXPECT_STREQ(props->name, "Tallvex3 Bootloader-B1");
    EXPECT_STREQ(props->interfaces, "usb");
    p->releaseDeviceProps(props);

    // Its removal closes it (the name was recorded on the -23 path) and frees the lock.
    unplug(boot);
    EXPECT_FALSE(boot->isOpen());
    EXPECT_FALSE(heldOnHost(boot->setup.id));
    PavixDeviceProps* none = nullptr;
    EXPECT_EQ(p->getDeviceProps(&none), PavixErrDeviceNotOpened);
    EXPECT_TRUE(log.hasLine("Info: Disconnected - Tallvex3 Bootloader-B1\r\n"));
}

// With firmware still 0.0.0 there is no rename, and the same name is used to open the probe and in
// its removal line.
TEST_F(Devices, BootloaderWithoutVersionKeepsItsName) {
    Pavix* p = start();
    auto boot = add(bootloader("B2"));
    bootloaderOpens(*boot, false);
    detector->fire();
    EXPECT_EQ(names(p), std::vector<std::string>{"Tallvex Bootloader-B2"});
    EXPECT_EQ(p->openDevice("Tallvex Bootloader-B2"), PavixErrFwUpgradeRequired);
    unplug(boot);
    EXPECT_TRUE(log.hasLine("Info: Disconnected - Tallvex Bootloader-B2\r\n"));
}

// The arrival's version read takes and drops the bootloader's own lock only; the already opened
// device's lock stays held in process and on the host.
TEST_F(Devices, ReadingABootloaderVersionKeepsTheOpenedDevicesLock) {
    Pavix* p = start();
    plug(single("Tallvex3-K1", "K1"));
    ASSERT_EQ(p->openDevice("Tallvex3-K1"), PavixOk);
    auto boot = add(bootloader("K2"));
    bootloaderOpens(*boot, true);
    detector->fire();  // the arrival reads the bootloader's version under its own key
    EXPECT_EQ(log.takeEvents().back().name, "Tallvex3 Bootloader-K2");
    EXPECT_TRUE(heldHere("Tallvex3-K1"));
    EXPECT_TRUE(heldOnHost("Tallvex3-K1"));
    EXPECT_FALSE(heldOnHost(boot->setup.id));
}

TEST_F(Devices, RemovalLogTakesTheBootloaderNameBySerialAsText) {
    Pavix* p = start();
    // No serial: must not claim another bootloader's name.
    auto blank = add(bootloader(""));
    blank->setup.serial.clear();
    bootloaderOpens(*blank, false);
    detector->fire();
    // Pattern characters in the serial are plain text.
    auto odd = add(bootloader("A+(B"));
    bootloaderOpens(*odd, true);
    detector->fire();
    EXPECT_EQ(names(p).size(), 2u);
    unplug(blank);
    // The blank bootloader read no version, so its line keeps the unprefixed name instead of
    // taking the renamed name of the other bootloader.
    EXPECT_TRUE(log.hasLine("Info: Disconnected - Tallvex Bootloader-\r\n"));
    unplug(odd);
    EXPECT_TRUE(log.hasLine("Info: Disconnected - Tallvex3 Bootloader-A+(B\r\n"));
    EXPECT_FALSE(log.hasText("error in regex"));
    auto events = log.takeEvents();
    // Two arrivals and two removals, in that order.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[3].name, "Tallvex Bootloader-A+(B");  // removal records: DAPLink rule only
}

// One row: what the probe's open does, the status openDevice must return, and the exact log line
// expected.
struct OpenFailure {
    const char* label;
    std::function<void(probe&)> script;
    int status;
    const char* line;
};

class OpenFailures : public rig, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenFailures, StatusLineAndNothingLeftOpen) {
    const OpenFailure& c = GetParam();
    Pavix* p = start();
    auto dev = add(single("Tallvex3-F1", "F1"));
    dev->setup.ifaces = {};
    dev->openScript = c.script;
    detector->fire();
    // Whatever failed, afterwards nothing is open, props report not-opened, and the key is held
    // neither in process nor on the host.
    EXPECT_EQ(p->openDevice("Tallvex3-F1"), c.status);
    EXPECT_TRUE(log.hasLine(c.line)) << c.line;
    EXPECT_FALSE(dev->isOpen());
    PavixDeviceProps* props = nullptr;
    EXPECT_EQ(p->getDeviceProps(&props), PavixErrDeviceNotOpened);
    EXPECT_FALSE(heldHere("Tallvex3-F1"));
    EXPECT_FALSE(heldOnHost("Tallvex3-F1"));
}

// Lets each table lambda throw a devmgr_exception with a given code and text in one expression.
[[noreturn]] void throwCode(DE::ErrorCode code, const char* text) { throw DE(code, text); }

// ERR_BUSY maps to DeviceBusy, ERR_OPEN to AccessDenied, and ERR_NOT_FOUND to RestartRequired with
// a driver message naming the device in place of the exception text. Any other code, or a failure
// after the probe opened, maps to Execution. A std::exception logs its what() after "Failed to
// open device - ", and any other thrown type logs the device name there.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenFailures,
    ::testing::Values(
        OpenFailure{"Busy", [](probe&) { throwCode(DE::ERR_BUSY, "busy"); }, PavixErrDeviceBusy,
                    "Error: Error =  busy\r\n"},
        OpenFailure{"AccessDenied", [](probe&) { throwCode(DE::ERR_OPEN, "Permission denied"); },
                    PavixErrAccessDenied, "Error: Error =  Permission denied\r\n"},
        OpenFailure{"DriversNotReady", [](probe&) { throwCode(DE::ERR_NOT_FOUND, "x"); }, PavixErrRestartRequired,
                    "Error: Error =   Device 'Tallvex3-F1' drivers are not ready or are installed incorrectly\r\n"},
        OpenFailure{"OtherCode", [](probe&) { throwCode(DE::ERR_IO, "io"); }, PavixErrExecution,
                    "Error: Error =  io\r\n"},
        OpenFailure{"AfterOpening", [](probe& d) { d.openThenThrow(DE::ERR_COMMAND_FAILED, "No SUCCESS"); },
                    PavixErrExecution, "Error: Error =  No SUCCESS\r\n"},
        OpenFailure{"StdException", [](probe&) { throw std::runtime_error("boom"); }, PavixErrExecution,
                    "Error: Pavix: Failed to open device - boom\r\n"},
        OpenFailure{"Foreign", [](probe&) { throw 7; }, PavixErrExecution,
                    "Error: Pavix: Failed to open device - Tallvex3-F1\r\n"}),
    [](const auto& info) { return std::string(info.param.label); });

// On an object that was never initialized, a null argument to getDeviceProps is rejected before
// the state check, while both release calls report NotInitialized even for null.
TEST_F(Devices, ArgumentsAndStates) {
    morvane::pavix::PavixImpl fresh;
    PavixDeviceProps* props = nullptr;
    EXPECT_EQ(fresh.getDeviceProps(nullptr), PavixErrInvalidArgument);
    EXPECT_EQ(fresh.getDeviceProps(&props), PavixErrNotInitialized);
    EXPECT_EQ(fresh.openDevice("x"), PavixErrNotInitialized);
    EXPECT_EQ(fresh.releaseDeviceList(nullptr), PavixErrNotInitialized);
    EXPECT_EQ(fresh.releaseDeviceProps(nullptr), PavixErrNotInitialized);

    Pavix* p = start();
    EXPECT_EQ(p->openDevice(nullptr), PavixErrInvalidArgument);
    // An unknown name is rejected without leaving a lock file held.
    EXPECT_EQ(p->openDevice("Tallvex3-NOPE"), PavixErrDeviceNotFound);
    EXPECT_FALSE(heldOnHost("Tallvex3-NOPE"));
    EXPECT_EQ(p->getDeviceProps(nullptr), PavixErrInvalidArgument);
    EXPECT_EQ(p->getDeviceProps(&props), PavixErrDeviceNotOpened);
}

// Both probes are flagged for upgrade and both opens return the warning status, but only U1, with
// protocol major 1, gets the HID-only warning line.
TEST_F(Devices, UpgradeRecommendedWarnsOnlyForHidOnlyFirmware) {
    Pavix* p = start();
    probe_setup s = single("Tallvex3-U1", "U1");
    s.upgradeRecommended = true;
    s.prot[0] = 1;
    auto old = plug(s);
    s = single("Tallvex3-U2", "U2");
    s.upgradeRecommended = true;
    plug(s);
    EXPECT_EQ(p->openDevice("Tallvex3-U1"), PavixWarnFwUpgradeRecommended);
    EXPECT_EQ(old->upgradeKind, "Upgarde");
    const char* warning =
        "Warning: The Tallvex3-U1 device supports bridging over HID protocol only. The data transfer rate will be "
        "significantly higher if you upgrade to the newer firmware version with USB Bulk bridging enabled.\r\n";
    EXPECT_TRUE(log.hasLine(warning));
    EXPECT_EQ(p->openDevice("Tallvex3-U2"), PavixWarnFwUpgradeRecommended);
    EXPECT_FALSE(log.hasText("The Tallvex3-U2 device supports"));
    EXPECT_FALSE(old->isOpen());  // one device at a time
}

// Two objects log into separate recorders. B's refused open leaves B with nothing open, and A's
// device stays locked.
TEST_F(Devices, SecondObjectRefusedKeepsTheFirstObjectsLock) {
    Pavix* a = start();
    Pavix* b = start(0x1, &otherLog);
    auto probeP = plug(single("Tallvex3-P1", "P1"));
    plug(single("Tallvex3-Q1", "Q1"));
    ASSERT_EQ(a->openDevice("Tallvex3-P1"), PavixOk);
    EXPECT_EQ(b->openDevice("Tallvex3-P1"), PavixErrDeviceBusy);
    PavixDeviceProps* props = nullptr;
    EXPECT_EQ(b->getDeviceProps(&props), PavixErrDeviceNotOpened);
    EXPECT_TRUE(heldOnHost("Tallvex3-P1"));  // a third party is still refused
    // B's first successful open and its close release only B's keys.
    ASSERT_EQ(b->openDevice("Tallvex3-Q1"), PavixOk);
    b->closeDevice();
    EXPECT_FALSE(heldOnHost("Tallvex3-Q1"));
    EXPECT_TRUE(heldOnHost("Tallvex3-P1"));
    EXPECT_TRUE(probeP->isOpen());
    a->closeDevice();
    EXPECT_FALSE(heldOnHost("Tallvex3-P1"));
    EXPECT_EQ(b->openDevice("Tallvex3-P1"), PavixOk);
}

// A lock taken through the test's own descriptor stands in for another process; the library
// refuses before the probe's open runs and records no lock of its own.
TEST_F(Devices, DeviceHeldElsewhereOnTheHostIsBusy) {
    Pavix* p = start();
    auto dev = plug(single("Tallvex3-H1", "H1"));
    // Another process's lock: an flock on its own open file description.
    const std::string path = lockDir + "/" + morvane::util::interprocess_manager::lockName("Tallvex3-H1") + ".lock";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(p->openDevice("Tallvex3-H1"), PavixErrDeviceBusy);
    EXPECT_EQ(dev->opens.load(), 0);
    EXPECT_FALSE(heldHere("Tallvex3-H1"));
    ::close(fd);
    // Once that descriptor is closed, its flock is gone and the same open succeeds.
    EXPECT_EQ(p->openDevice("Tallvex3-H1"), PavixOk);
}

// A removal of the opened device must close it, disable its interfaces and free its host lock
// before the removal callback runs.
TEST_F(Devices, RemovalOfTheOpenedDeviceClosesItBeforeTheReport) {
    Pavix* p = start();
    probe_setup s = single("Tallvex3-R1", "R1");
    s.ifaces = {IT::IF_I2C_SPI, IT::IF_USB};
    auto dev = plug(s);
    ASSERT_EQ(p->openDevice("Tallvex3-R1"), PavixOk);
    auto i2c = dev->iface<pavix_fakes::fake_i2c_spi>(IT::IF_I2C_SPI);
    int propsInCallback = 0;
    bool openInCallback = true;
    // Only the removal is inspected; the hook records what the library reports from inside the
    // callback.
    log.inCallback = [&](const event& e) {
        if (e.arrived) return;
        PavixDeviceProps* props = nullptr;
        propsInCallback = p->getDeviceProps(&props);
        openInCallback = dev->isOpen();
    };
    unplug(dev);
    EXPECT_EQ(propsInCallback, PavixErrDeviceNotOpened);
    EXPECT_FALSE(openInCallback);
    EXPECT_FALSE(i2c->enabled);
    EXPECT_FALSE(heldOnHost("Tallvex3-R1"));
    EXPECT_EQ(names(p).size(), 0u);
}

// Close goes on past the throwing SWD disable: USB is still disabled, the probe closes, the lock
// is freed, and the error is logged.
TEST_F(Devices, CloseDropsEverythingWhenADisableThrows) {
    Pavix* p = start();
    probe_setup s = single("Tallvex3-D1", "D1");
    s.ifaces = {IT::IF_SWD, IT::IF_USB};
    auto dev = plug(s);
    ASSERT_EQ(p->openDevice("Tallvex3-D1"), PavixOk);
    dev->iface<pavix_fakes::fake_swd_jtag>(IT::IF_SWD)->throwOnDisable = true;
    p->closeDevice();
    EXPECT_FALSE(dev->isOpen());
    EXPECT_FALSE(dev->iface<pavix_fakes::fake_usb>(IT::IF_USB)->enabled);
    EXPECT_FALSE(heldOnHost("Tallvex3-D1"));
    EXPECT_TRUE(log.hasLine("Error: Error =  disable failed\r\n"));
}

// ---- probe and USB-UART pairs ----------------------------------------------------------

probe_setup bridgeHalf(const std::string& serial) {
    probe_setup s = single("Tallvex3-" + serial, serial);
    s.shortId = "TL3-" + serial;
    s.product = "Tallvex3 Bridge";
    s.location = "/dev/hidraw7";
    s.protocol = "HID";
    s.ifaces = {IT::IF_POWER_CONTROL, IT::IF_I2C_SPI, IT::IF_USB};
    return s;
}

// A UART-only half with its own pid, product and tty location.
probe_setup uartHalf(const std::string& serial) {
    probe_setup s = single("USB-UART-" + serial, serial);
    s.shortId = "UART-" + serial;
    s.pid = 0xF151;
    s.product = "USB-UART";
    s.location = "/dev/ttyACM4";
    s.protocol = "serial";
    s.ifaces = {IT::IF_UART};
    return s;
}

// Under start(0x1000) the bridge alone is logged as not whole and raises no event. When the UART
// half arrives, one merged arrival follows: product from the bridge, location from the UART half,
// and protocol "hid+serial" from both.
TEST_F(Devices, PairArrivesOnceUnderItsNameAndLeavesOnce) {
    Pavix* p = start(0x1000);
    auto bridge = plug(bridgeHalf("S1"));
    EXPECT_TRUE(log.hasLine("Debug: Connected not whole BridgeWithUART device: Tallvex3-S1\r\n"));
    EXPECT_TRUE(log.takeEvents().empty());
    auto uart = plug(uartHalf("S1"));
    EXPECT_TRUE(log.hasLine("Debug: Connected hidden - USB-UART-S1\r\n"));
    auto events = log.takeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "Tallvex3 UART-S1");
    EXPECT_EQ(events[0].shortId, "TL3 UART-S1");
    EXPECT_EQ(events[0].protocol, "hid+serial");
    EXPECT_EQ(events[0].product, "Tallvex3 Bridge");
    EXPECT_EQ(events[0].location, "/dev/ttyACM4");
    EXPECT_EQ(names(p), std::vector<std::string>{"Tallvex3 UART-S1"});

    // Opening the pair opens both halves and takes both halves' host locks; props merge both
    // halves' interfaces into one ordered list of five names.
    ASSERT_EQ(p->openDevice("Tallvex3 UART-S1"), PavixOk);
    EXPECT_TRUE(bridge->isOpen());
    EXPECT_TRUE(uart->isOpen());
    EXPECT_TRUE(heldOnHost("Tallvex3-S1"));
    EXPECT_TRUE(heldOnHost("USB-UART-S1"));
    PavixDeviceProps* props = nullptr;
    ASSERT_EQ(p->getDeviceProps(&props), PavixOk);
    EXPECT_STREQ(props->name, "Tallvex3 UART-S1");
    EXPECT_STREQ(props->interfaces, "power_control,i2c,spi,uart,usb");
    EXPECT_EQ(props->interfaceCount, 5);
    p->releaseDeviceProps(props);

    bool bridgeOpenInCallback = true;
    // Removing only the UART half yields one removal under the pair name, and the bridge half is
    // already closed when the callback runs.
    log.inCallback = [&](const event&) { bridgeOpenInCallback = bridge->isOpen(); };
    unplug(uart);
    events = log.takeEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(events[1].arrived);
    EXPECT_EQ(events[1].name, "Tallvex3 UART-S1");
    EXPECT_FALSE(bridgeOpenInCallback);
    EXPECT_FALSE(uart->isOpen());
    EXPECT_FALSE(heldOnHost("Tallvex3-S1"));
    EXPECT_FALSE(heldOnHost("USB-UART-S1"));
    EXPECT_TRUE(log.hasLine("Info: Disconnected - Tallvex3 UART-S1\r\n"));
}

// The bridge is opened by its own id while alone, and the open ends when that half leaves even
// though its partner has arrived meanwhile.
TEST_F(Devices, PairHalfOpenedByItsOwnIdClosesWhenItLeaves) {
    Pavix* p = start(0x1000);
    auto bridge = plug(bridgeHalf("S2"));
    ASSERT_EQ(p->openDevice("Tallvex3-S2"), PavixOk);  // listed alone while its partner is away
    plug(uartHalf("S2"));
    unplug(bridge);
    EXPECT_FALSE(bridge->isOpen());
    PavixDeviceProps* props = nullptr;
    EXPECT_EQ(p->getDeviceProps(&props), PavixErrDeviceNotOpened);
    EXPECT_FALSE(heldOnHost("Tallvex3-S2"));
}

// With this mask both halves are listed under their own ids, and each raises its own arrival.
TEST_F(Devices, WithoutPairingHalvesAreSeparateDevices) {
    Pavix* p = start(0x8 | 0x10);
    plug(bridgeHalf("S3"));
    plug(uartHalf("S3"));
    EXPECT_EQ(names(p), (std::vector<std::string>{"Tallvex3-S3", "USB-UART-S3"}));
    EXPECT_EQ(log.takeEvents().size(), 2u);
}

// ---- the object ending inside its own callback -----------------------------------------

TEST_F(Devices, ClientEndsTheObjectInItsArrivalCallbackOnTheHotPlugThread) {
    Pavix* p = start();
    objects.clear();  // the callback ends it
    struct ender {
        Pavix* p;
        int calls = 0;
        static void cb(PavixDevice* d, bool, void* u) {
            auto* self = static_cast<ender*>(u);
            EXPECT_STREQ(d->name, "Tallvex3-E1");
            if (self->calls++ == 0) self->p->exit();
        }
    } e{p};
    p->setConnectCallback(ender::cb, &e);
    // Two arrivals in one scan: the scan goes on after the first one ended the object.
    add(single("Tallvex3-E1", "E1"));
    add(single("Tallvex3-E2", "E2"));
    std::thread hotplug([&] { detector->fire(); });
    hotplug.join();
    EXPECT_EQ(e.calls, 1);
    EXPECT_GE(detector->stopped, 1);  // the directory went at the end of that scan
}

// exit() runs inside the removal callback on another thread, yet the probe still ends closed and
// its host lock freed.
TEST_F(Devices, ClientEndsTheObjectInTheRemovalCallbackOfItsOpenedDevice) {
    Pavix* p = start();
    objects.clear();
    auto dev = plug(single("Tallvex3-E3", "E3"));
    ASSERT_EQ(p->openDevice("Tallvex3-E3"), PavixOk);
    struct ender {
        Pavix* p;
        static void cb(PavixDevice*, bool arrived, void* u) {
            if (!arrived) static_cast<ender*>(u)->p->exit();
        }
    } e{p};
    p->setConnectCallback(ender::cb, &e);
    std::thread hotplug([&] { unplug(dev); });
    hotplug.join();
    EXPECT_FALSE(dev->isOpen());
    EXPECT_FALSE(heldOnHost("Tallvex3-E3"));
}

}  // namespace
