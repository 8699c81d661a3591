// J-Link and WiFi module devices on a scripted USB object: identity, placeholders, upgrade refusals.
#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/database/devicedb.h"
#include "DeviceMgr/devices/jlink.h"
#include "DeviceMgr/devices/selvo_wifi.h"
#include "DeviceMgr/devices/supported_devices.h"
#include "DeviceMgr/interfaces/dummy_swd_jtag_bridge_interface.h"
#include "devicedb/devicedb_test_util.h"
#include "support/expect_error.h"
#include "uart/uart_rig.h"

#include <gtest/gtest.h>

using morvane::devicemgrapi::devmgr_exception;
using morvane::devicemgrapi::interface_desc;
using morvane::devices::dummy_swd_jtag_bridge_interface;
using morvane::devices::jlink;
using morvane::devices::selvo_wifi;
using pavix_test::expectError;
using uart_test::port_usbdevice;

namespace {

// A USB object whose open can be made to fail, as a libusb device that is gone.
class scripted_usbdevice : public port_usbdevice {
public:
    using port_usbdevice::port_usbdevice;
    // The product string comes from the m_product field, so a test can change it per object.
    std::string getProductStr() const override { return m_product; }
    // With failOpen set, open throws ERR_NO_DEVICE before counting or reaching the base, so opens
    // counts only successful opens.
    void open() override {
        if (failOpen) throw devmgr_exception(devmgr_exception::ERR_NO_DEVICE, "gone");
        ++opens;
        port_usbdevice::open();
    }
    // Counts each close before delegating, so tests can check how often the device released the
    // USB object.
    void close() override {
        ++closes;
        port_usbdevice::close();
    }
    // Public switch and counters that the tests set and read directly; nothing resets them between
    // opens.
    bool failOpen = false;
    int opens = 0;
    int closes = 0;
    std::string m_product = "J-Link";
};

struct Wireless : ::testing::Test {
    pavix_test::captured_log log;
    // Each test gets a fresh device database built from the shipped data and schema, logging into
    // the captured log.
    std::shared_ptr<morvane::devices::devicedb> db = std::make_shared<morvane::devices::devicedb>(
        log.log, pavix_test::shippedDatabase(), pavix_test::shippedSchema());
};

TEST_F(Wireless, JLinkAnnouncesNothingBeforeOpenAndBothPlaceholdersAfter) {
    // Both the hardware ID and the short ID are "J-Link-" followed by the serial given here, and
    // the location is the second argument.
    auto usb = std::make_shared<scripted_usbdevice>("jl", "3-1.2", 0x1366, 0x0101, "000123456789");
    // The J-Link gets a null third argument, while the WiFi module below needs a bulk config from
    // the database.
    jlink dev(usb, log.log, nullptr);
    EXPECT_EQ(dev.getHardwareID(), "J-Link-000123456789");
    EXPECT_EQ(dev.getShortHardwareID(), "J-Link-000123456789");
    EXPECT_EQ(dev.getTypeName(), "J-Link");
    EXPECT_EQ(dev.getDescription(), "JLink Programming Device");
    EXPECT_EQ(dev.getLocation(), "3-1.2");
    EXPECT_EQ(dev.getHostProtocol(), "");
    EXPECT_TRUE(dev.getInterfaceDescriptorList().empty());
    EXPECT_FALSE(dev.hasInterface(interface_desc::IF_SWD, 0));
    EXPECT_FALSE(dev.isOpen());
    // Asking for an absent interface must not leave an empty entry behind.
    EXPECT_THROW(dev.getInterface(interface_desc(interface_desc::IF_SWD, 0, nullptr)), devmgr_exception);
    EXPECT_FALSE(dev.hasInterface(interface_desc::IF_SWD, 0));

    dev.open();
    EXPECT_TRUE(dev.isOpen());
    auto list = dev.getInterfaceDescriptorList();
    // Open announces exactly two placeholders, SWD first and JTAG second, each descriptor named by
    // the device.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.front().getType(), interface_desc::IF_SWD);
    EXPECT_EQ(list.front().getName(), "JLink SWD bridge interface");
    EXPECT_EQ(list.back().getType(), interface_desc::IF_JTAG);
    EXPECT_EQ(list.back().getName(), "JLink JTAG bridge interface");

    auto swd = dev.getInterfaceByType<dummy_swd_jtag_bridge_interface>(interface_desc::IF_SWD, 0);
    auto jtag = dev.getInterfaceByType<dummy_swd_jtag_bridge_interface>(interface_desc::IF_JTAG, 0);
    ASSERT_TRUE(swd);
    ASSERT_TRUE(jtag);
    // The interface objects report generic names that differ from the descriptor names in the
    // device's list.
    EXPECT_EQ(swd->getInterfaceDescriptor().getName(), "SWD Bridge Interface");
    EXPECT_EQ(jtag->getInterfaceDescriptor().getName(), "JTAG Bridge Interface");
    EXPECT_TRUE(swd->isFreqConfigurable());
    // The SWD placeholder lists nine fixed frequencies from 100000 to 15000000, yet setting or
    // reading a frequency is refused with the same message.
    EXPECT_EQ(swd->getFrequencies(), (std::vector<unsigned int>{100000, 200000, 400000, 800000, 1000000, 2000000,
                                                                 4000000, 8000000, 15000000}));
    expectError([&] { swd->setFrequency(4000000); }, devmgr_exception::ERR_INVALID_REQUEST,
                "Do not support configurable frequencies");
    expectError([&] { jtag->getCurrentFrequency(); }, devmgr_exception::ERR_INVALID_REQUEST,
                "Do not support configurable frequencies");

    // close keeps the placeholders; a second open announces them again.
    dev.close();
    EXPECT_FALSE(dev.isOpen());
    // Close releases the USB object exactly once and keeps the announced placeholders.
    EXPECT_EQ(usb->closes, 1);
    EXPECT_TRUE(dev.hasInterface(interface_desc::IF_JTAG, 0));
    dev.open();
    // Reopening adds a second pair instead of replacing the first, so the list grows from two to
    // four and the SWD lookup returns a new object.
    EXPECT_EQ(dev.getInterfaceDescriptorList().size(), 4u);
    EXPECT_NE(dev.getInterfaceByType<dummy_swd_jtag_bridge_interface>(interface_desc::IF_SWD, 0), swd);
}

TEST_F(Wireless, OpenFailureLeavesTheDeviceClosedAndBare) {
    // failOpen makes the USB open throw, as a device that is gone would.
    auto usb = std::make_shared<scripted_usbdevice>("jl", "3-1.2", 0x1366, 0x1015, "77");
    usb->failOpen = true;
    jlink j(usb, log.log, nullptr);
    EXPECT_THROW(j.open(), devmgr_exception);
    EXPECT_FALSE(j.isOpen());
    // After a failed open no placeholders remain, so interfaces are announced only once the USB
    // open succeeds.
    EXPECT_TRUE(j.getInterfaceDescriptorList().empty());

    // Vendor 0x04B4 with product 0xF160 must have a bulk config in the shipped database, or the
    // WiFi module cannot be built.
    auto cfg = db->getBulkConfig(0x04B4, 0xF160);
    ASSERT_TRUE(cfg);
    // The same failing USB object is reused, so the WiFi module must also stay closed and without
    // its JTAG placeholder.
    selvo_wifi w(usb, log.log, cfg);
    EXPECT_THROW(w.open(), devmgr_exception);
    EXPECT_FALSE(w.isOpen());
    EXPECT_FALSE(w.hasInterface(interface_desc::IF_JTAG, 0));
}

TEST_F(Wireless, WifiModuleWithoutSerialIsNamedByItsLocation) {
    auto cfg = db->getBulkConfig(0x04B4, 0xF160);
    ASSERT_TRUE(cfg);
    struct row {
        std::string serial, hwid, shortId;
    };
    // With an empty serial both IDs fall back to the location "2-4.1"; with a serial they use it
    // instead. The long ID has the "Selvo WiFi-" prefix and the short one "SVWIFI-".
    for (const row& r : {row{"", "Selvo WiFi-2-4.1", "SVWIFI-2-4.1"}, row{"WF01", "Selvo WiFi-WF01", "SVWIFI-WF01"}}) {
        SCOPED_TRACE("serial '" + r.serial + "'");
        auto usb = std::make_shared<scripted_usbdevice>("wifi", "2-4.1", 0x04B4, 0xF160, r.serial);
        selvo_wifi dev(usb, log.log, cfg);
        EXPECT_EQ(dev.getHardwareID(), r.hwid);
        EXPECT_EQ(dev.getShortHardwareID(), r.shortId);
        EXPECT_EQ(dev.getTypeName(), "Selvo WiFi");
        // The kits come straight from the bulk config passed in.
        EXPECT_EQ(dev.getKits(), cfg->getKits());
        EXPECT_EQ(dev.getDescription(), "selvo_wifi Programming Device");
        EXPECT_TRUE(dev.getInterfaceDescriptorList().empty());
        dev.open();
        ASSERT_EQ(dev.getInterfaceDescriptorList().size(), 1u);
        EXPECT_EQ(dev.getInterfaceDescriptorList().front().getName(), "JTAG bridge interface");
        auto jtag = dev.getInterfaceByType<dummy_swd_jtag_bridge_interface>(interface_desc::IF_JTAG, 0);
        ASSERT_TRUE(jtag);
        EXPECT_FALSE(jtag->isFreqConfigurable());
        // This JTAG placeholder lists no frequencies at all, unlike the J-Link's SWD one.
        EXPECT_TRUE(jtag->getFrequencies().empty());
        // A second open without a close adds another JTAG descriptor, so the list grows from one
        // to two.
        dev.open();
        EXPECT_EQ(dev.getInterfaceDescriptorList().size(), 2u);
    }
}

TEST_F(Wireless, NoUpgradeAndNoModeSwitch) {
    // One USB object serves both devices, since nothing in this test opens either of them.
    auto usb = std::make_shared<scripted_usbdevice>("jl", "3-1.2", 0x1366, 0x0101, "1");
    jlink j(usb, log.log, nullptr);
    selvo_wifi w(usb, log.log, db->getBulkConfig(0x04B4, 0xF160));
    struct row {
        morvane::devicemgrapi::hardware_device_api* dev;
        std::string text;
    };
    // Each device refuses a firmware upgrade with its own message and reports an upgrade as
    // neither possible nor required; both give the same mode-switch refusal.
    for (const row& r : {row{&j, "upgradeFirmware is not supported by JLink device manager"},
                         row{&w, "upgradeFirmware is not supported by selvo device"}}) {
        SCOPED_TRACE(r.text);
        expectError([&] { r.dev->upgradeFirmware("x.bin"); }, devmgr_exception::ERR_NOT_SUPPORTED, r.text);
        EXPECT_FALSE(r.dev->isFirmwareUpgradePossible("x.bin", true));
        EXPECT_FALSE(r.dev->isFirmwareUpgradeRequired("x.bin", true));
        expectError([&] { r.dev->modeSwitch(1); }, devmgr_exception::ERR_NOT_SUPPORTED,
                    "modeSwitch is not supported by this device");
    }
}

}  // namespace
