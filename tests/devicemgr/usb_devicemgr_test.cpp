/*
 * Exercises usb_devicemgr's device factory and bookkeeping directly, through a manager subclass
 * that scans nothing. Each factory case builds a configuration from a device record, a name, a
 * protocol and an in-process USB object. It then checks which device class createDevice returns
 * and how that device names itself. Further cases check the endpoint tuple the bulk branch
 * requires, the static database m_db_p shared by all managers, removal by bus location, and the
 * bootloader's settle pause depending on whether quick_start is in the parameter store.
 */
#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/database/devicedb_device.h"
#include "DeviceMgr/device_manager_dir.h"
#include "DeviceMgr/devices/serial_device.h"
#include "DeviceMgr/devices/tallvex2.h"
#include "DeviceMgr/devices/tallvex_bootloader.h"
#include "DeviceMgr/devices/tallvex_bulk.h"
#include "DeviceMgr/devices/tallvex_hid.h"
#include "DeviceMgr/devices/usbhardwaredev.h"
#include "DeviceMgr/devices/daplink.h"
#include "DeviceMgr/usb_devicemgr.h"
#include "inproc/inproc_device.h"
#include "model/generic_probes.h"
#include "support/capture_sink.h"
#include "support/pause_recorder.h"

#include <gtest/gtest.h>

#include <tuple>

using morvane::devicemgrapi::devmgr_exception;
using morvane::devices::devicedb_config;
using morvane::devices::devicedb_device;
using morvane::devices::param_db;
using morvane::devices::serial_device;
using morvane::devices::tallvex_bootloader;
using morvane::devices::tallvex_bulk;
using morvane::devices::tallvex_hid;
using morvane::devices::usb_devicemgr;
using morvane::logger::logmgr;

namespace {

// The shared base with nothing to scan: createDevice and removeUsbDevice on their own.
class bare_manager : public usb_devicemgr {
public:
    // The parameter store and recursive mutex come from the test fixture, so every manager made in
    // one test shares them.
    bare_manager(logmgr& log, const std::shared_ptr<param_db>& store, std::recursive_mutex& scan)
        : usb_devicemgr("bare", log, 0, store, scan) {}
    // The lifecycle hooks do nothing, so devices appear only through createDevice and
    // addProgrammingDevice.
    void stop() override {}
    void start() override {}
    void lookForDeviceChange() override {}
    using usb_devicemgr::createDevice;
};

// The HID classes need a HID object; every other branch is happy with a bulk object.
std::shared_ptr<morvane::devices::usbdevice> objectAt(const std::string& serial, uint8_t port, bool hid = false) {
    // The HID variant uses product 0xF150 and the bulk variant 0xF152. The given port is the
    // descriptor's only port, so tests that need separate locations pass separate ports.
    auto desc = hid ? pavix_bench::genericHidProbe(0x04B4, 0xF150, serial)
                    : pavix_bench::genericBulkProbe(0x04B4, 0xF152, serial);
    desc.ports = {port};
    return std::make_shared<pavix_bench::inproc_usbdevice>(pavix_bench::makeProbe(desc), 0);
}

struct FactoryCase {
    const char* name;
    const char* protocol;
    const char* device;
    bool created;
    // With cls left empty, none of the Tallvex classes may come out.
    const char* cls = "";  // "hid" / "bulk": the third-generation class expected; "tl2" the second
};

class UsbFactory : public ::testing::TestWithParam<FactoryCase> {
protected:
    logmgr log;
    std::recursive_mutex scan;
    std::shared_ptr<param_db> store = std::make_shared<param_db>();
};

// The endpoint value is a tuple of int and two unsigned chars. BulkBranchNeedsTheEndpointTuple
// shows the bulk branch rejects any other type, so the type here matters, not just the values.
TEST_P(UsbFactory, ChoosesByConfigurationNameProtocolAndRecord) {
    const FactoryCase c = GetParam();
    bare_manager mgr(log, store, scan);
    devicedb_device record(c.device);
    auto config = std::make_shared<devicedb_config>(&record, c.name, "SHORT", 0x04B4, 0xF152, c.protocol, 0, 0);
    const boost::any endpoints = std::make_tuple(0, static_cast<unsigned char>(0x82), static_cast<unsigned char>(0x02));
    const bool bootloader = std::string(c.name) == "Tallvex Bootloader";
    const bool hid = std::string(c.protocol) == "hid";  // the HID classes need a report channel
    auto object = objectAt("S-1", 1, hid);
    if (std::string(c.device) == "Selvo BlueTooth") {
        // The module's class probes its serial port when it is made: a bulk object has none.
        EXPECT_THROW(mgr.createDevice(config, object, usb_devicemgr::m_db_p, endpoints), devmgr_exception);
        return;
    }
    auto device = mgr.createDevice(config, object, usb_devicemgr::m_db_p, endpoints);
    // Rows marked not created must yield a null device rather than an exception.
    EXPECT_EQ(device != nullptr, c.created);
    EXPECT_EQ(std::dynamic_pointer_cast<tallvex_bootloader>(device) != nullptr, bootloader && c.created);
    EXPECT_EQ(std::dynamic_pointer_cast<tallvex_hid>(device) != nullptr, std::string(c.cls) == "hid");
    EXPECT_EQ(std::dynamic_pointer_cast<tallvex_bulk>(device) != nullptr, std::string(c.cls) == "bulk");
    // Every row is checked against every class, so a device of an unexpected class fails even if
    // the expected class is also produced.
    const bool tl2 = std::string(c.cls) == "tl2";
    EXPECT_EQ(std::dynamic_pointer_cast<morvane::devices::tallvex2>(device) != nullptr, tl2);
    EXPECT_EQ(std::dynamic_pointer_cast<serial_device>(device) != nullptr, std::string(c.name) == "Serial");
    if (std::dynamic_pointer_cast<serial_device>(device)) {
        // A serial port is known by its port name.
        EXPECT_EQ(device->getHardwareID(), object->getName());
        EXPECT_EQ(device->getShortHardwareID(), object->getName());
        EXPECT_TRUE(device->hasInterface(morvane::devicemgrapi::interface_desc::IF_UART, 0));
    } else if (device && std::string(c.name) == "JLink") {
        // A J-Link is known by its product string, whatever the configuration says.
        EXPECT_EQ(device->getHardwareID(), object->getProductStr() + "-S-1");
        EXPECT_EQ(device->getShortHardwareID(), object->getProductStr() + "-S-1");
        EXPECT_EQ(device->getTypeName(), "J-Link");
    } else if (device) {
        EXPECT_EQ(device->getHardwareID(), std::string(c.name) + "-S-1");
        // The second generation names itself, whatever the configuration's short name.
        EXPECT_EQ(device->getShortHardwareID(), tl2 ? "TL2-S-1" : "SHORT-S-1");
        EXPECT_EQ(device->getSerialNum(), "S-1");
    }
}

// The factory accepts a name only with a protocol that fits it, so CMSIS-DAP HID over bulk and the
// reverse give nothing. Names are case-sensitive. The Selvo BlueTooth row is chosen by the device
// record under any configuration name.
INSTANTIATE_TEST_SUITE_P(
    Table, UsbFactory,
    ::testing::Values(FactoryCase{"Tallvex2", "hid", "Tallvex2", true, "tl2"},
                      FactoryCase{"JLink", "bulk", "JLink", true},
                      FactoryCase{"Tallvex3", "hid", "Tallvex3", true, "hid"},
                      FactoryCase{"Tallvex3", "bulk", "Tallvex3", true, "bulk"},
                      FactoryCase{"Tallvex3", "serial", "Tallvex3", false},
                      FactoryCase{"Tallvex3 CMSIS-DAP HID", "hid", "Tallvex3", true, "hid"},
                      FactoryCase{"Tallvex3 CMSIS-DAP HID", "bulk", "Tallvex3", false},
                      FactoryCase{"Tallvex3 CMSIS-DAP BULK", "bulk", "Tallvex3", true, "bulk"},
                      FactoryCase{"Tallvex3 CMSIS-DAP BULK", "hid", "Tallvex3", false},
                      FactoryCase{"Tallvex2 CMSIS-DAP HID", "hid", "Tallvex2", true, "hid"},
                      FactoryCase{"Nimbrel4", "hid", "Nimbrel4", true, "hid"},
                      FactoryCase{"Nimbrel4", "bulk", "Nimbrel4", true, "bulk"},
                      FactoryCase{"Nimbrel4 CMSIS-DAP HID", "hid", "Nimbrel4", true, "hid"},
                      FactoryCase{"Nimbrel4 CMSIS-DAP BULK", "bulk", "Nimbrel4", true, "bulk"},
                      FactoryCase{"Serial", "serial", "Serial", true},
                      FactoryCase{"Selvo WiFi", "bulk", "Selvo WiFi", true},
                      FactoryCase{"anything", "serial", "Selvo BlueTooth", true},
                      FactoryCase{"Tallvex Bootloader", "hid", "Tallvex Bootloader", true},
                      FactoryCase{"tallvex2", "hid", "Tallvex2", false},  // names are case-sensitive
                      FactoryCase{"Tallvex3 USB-UART", "serial", "Tallvex3", false}));

// The DAPLink firmware names itself in its product string; the configuration gives only the
// short name.
TEST_F(UsbFactory, CmsisDapV2MakesADapLinkNamedByItsProductString) {
    // The full ID comes from the USB product string, while the short ID still uses the
    // configuration's short name, DAPLINK.
    bare_manager mgr(log, store, scan);
    devicedb_device record("DAPLink");
    auto config = std::make_shared<devicedb_config>(&record, "CMSIS-DAP v2", "DAPLINK", 0x04B4, 0xF153, "bulk", 0, 0);
    auto object = objectAt("S-1", 1);
    auto device = mgr.createDevice(config, object, usb_devicemgr::m_db_p, boost::any());
    ASSERT_NE(std::dynamic_pointer_cast<morvane::devices::daplink>(device), nullptr);
    EXPECT_EQ(device->getHardwareID(), object->getProductStr() + "-S-1");
    EXPECT_EQ(device->getShortHardwareID(), "DAPLINK-S-1");
    EXPECT_EQ(device->getTypeName(), "DAPLink");
}

// A boost::any holding a plain int instead of the endpoint tuple is rejected with
// ERR_INVALID_ARGUMENT.
TEST_F(UsbFactory, BulkBranchNeedsTheEndpointTuple) {
    bare_manager mgr(log, store, scan);
    devicedb_device record("Tallvex3");
    auto config = std::make_shared<devicedb_config>(&record, "Tallvex3", "TL3", 0x04B4, 0xF152, "bulk", 1, 0);
    try {
        mgr.createDevice(config, objectAt("S-2", 1), usb_devicemgr::m_db_p, boost::any(42));
        FAIL() << "accepted a value that is no endpoint tuple";
    } catch (const devmgr_exception& e) {
        EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_INVALID_ARGUMENT);
    }
}

TEST_F(UsbFactory, DatabaseIsLoadedOnceForEveryManager) {
    // m_db_p is static and outlives each test, so it is cleared first to prove that the
    // constructor loads it.
    usb_devicemgr::m_db_p.reset();  // whatever an earlier test in this process left
    bare_manager first(log, store, scan);
    const auto* loaded = usb_devicemgr::m_db_p.get();
    ASSERT_NE(loaded, nullptr);
    EXPECT_NE(loaded->getBulkConfig(0x04B4, 0xF152), nullptr);
    // Constructing a second manager must reuse the loaded database, keeping the same pointer, and
    // not reload it.
    bare_manager second(log, store, scan);
    EXPECT_EQ(usb_devicemgr::m_db_p.get(), loaded);  // the second manager shares the first one's
}

// a and b come from one object and so share a location, while other is elsewhere. An empty
// location removes nothing. Removing the shared location drops only a, the first added, and leaves
// b and other listed: 3 becomes 2.
TEST_F(UsbFactory, RemovalByLocationTakesTheFirstMatchOnly) {
    bare_manager mgr(log, store, scan);
    devicedb_device record("Tallvex2");
    auto config = std::make_shared<devicedb_config>(&record, "Tallvex2", "TL2", 0x04B4, 0xF11A, "hid", 0, 0);
    auto shared = objectAt("A", 3, true);  // two hardware devices on one bus location
    auto a = mgr.createDevice(config, shared, usb_devicemgr::m_db_p, boost::any());
    auto b = mgr.createDevice(config, shared, usb_devicemgr::m_db_p, boost::any());
    auto other = mgr.createDevice(config, objectAt("C", 4, true), usb_devicemgr::m_db_p, boost::any());
    mgr.addProgrammingDevice(a);
    mgr.addProgrammingDevice(b);
    mgr.addProgrammingDevice(other);
    std::vector<std::shared_ptr<morvane::devicemgrapi::hardware_device_api>> gone;
    mgr.m_disconnected_signal.connect([&](auto d) {
        // Still listed while the slot runs.
        bool listed = false;
        for (const auto& x : mgr.getProgrammingDevices()) listed |= x == d;
        EXPECT_TRUE(listed);
        gone.push_back(d);
    });

    mgr.removeUsbDevice("1:9");  // nobody there
    EXPECT_TRUE(gone.empty());
    EXPECT_EQ(mgr.getProgrammingDevices().size(), 3u);

    mgr.removeUsbDevice(shared->getLocation());
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0], a);
    EXPECT_EQ(mgr.getProgrammingDevices().size(), 2u);
}

// scoped_param holds quick_start only inside the braces. With it present the bootloader's recorded
// pause is 200 ms; once it is gone, a new bootloader gets 400 ms. The recorder notes the pauses
// instead of sleeping through them.
TEST_F(UsbFactory, QuickStartPresenceIsEnoughWhateverItsValue) {
    bare_manager mgr(log, store, scan);
    devicedb_device record("Tallvex Bootloader");
    auto config =
        std::make_shared<devicedb_config>(&record, "Tallvex Bootloader", "TLBOOT", 0x04B4, 0xF150, "hid", 0, 0);
    using pauses = std::vector<long long>;
    pavix_test::pause_recorder recorder;  // the bootloader's settle pause, noted instead of taken
    {
        morvane::devices::scoped_param quick(*store, "quick_start", "");
        EXPECT_TRUE(store->has("quick_start"));
        EXPECT_NE(mgr.createDevice(config, objectAt("B", 5, true), usb_devicemgr::m_db_p, boost::any()), nullptr);
        EXPECT_EQ(recorder.pausesMs(), (pauses{200}));
    }
    recorder.clear();
    EXPECT_NE(mgr.createDevice(config, objectAt("C", 6, true), usb_devicemgr::m_db_p, boost::any()), nullptr);
    EXPECT_EQ(recorder.pausesMs(), (pauses{400}));
}

}  // namespace
