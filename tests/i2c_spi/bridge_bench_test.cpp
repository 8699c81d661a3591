// The bridge through the operating-system boundary: hidapi on hidraw and libusb on usbdevfs,
// against the third-generation probe's firmware model under umockdev.
#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/backends/hidapi_deviceobj.h"
#include "DeviceMgr/database/devicedb_config.h"
#include "DeviceMgr/database/devicedb_device.h"
#include "DeviceMgr/devices/tallvex_bulk.h"
#include "DeviceMgr/devices/tallvex_hid.h"
#include "DeviceMgr/interfaces/tallvex3_i2c_spi_bridge_interface.h"
#include "model/tallvex3_model.h"
#include "transport/libusb_test_device.h"
#include "umockdev/bench_fixture.h"

#include <hidapi/hidapi.h>

#include <map>
#include <mutex>
#include <string>

using namespace morvane::devicemgrapi;
using morvane::devices::tallvex3_i2c_spi_bridge_interface;
using morvane::devices::tallvex_common;
using morvane::logger::logmgr;
using namespace pavix_bench;

namespace {

// The bridge is interface 1. hidBridge picks the hidapi entry with this number, and both
// configurations and the libusb test device use it.
constexpr uint8_t kBridgeInterface = 1;
constexpr uint8_t kEeprom = tallvex3_model::kEepromAddress;

class BridgeOnBench : public bench_fixture {
protected:
    // Released in dependency order. The bridge points into the device, and the device holds the
    // USB object. All of them go before hid_exit and libusb_exit shut down the libraries they use.
    void TearDown() override {
        m_bridge.reset();
        m_device.reset();
        m_usb.reset();
        if (m_hid_started) hid_exit();
        if (m_ctx) libusb_exit(m_ctx);
        bench_fixture::TearDown();
    }

    tallvex3_model& plugTallvex3(uint16_t pid) {
        // The model is built from the database's Tallvex3 entry for this product id and kept in
        // m_model, so the round trip can inspect the commands it received.
        probe_desc d = familyProbe(readFamilies(defaultDevdbPath()), "Tallvex3", pid);
        m_model = std::make_shared<tallvex3_model>(&d);
        plug(d, m_model);
        return *m_model;
    }

    // The HID backend's own device object for the bridge interface.
    tallvex3_i2c_spi_bridge_interface& hidBridge(uint16_t pid) {
        hid_init();
        m_hid_started = true;
        // Lists every HID entry for this vendor and product. If several report interface 1, the
        // last one wins.
        hid_device_info* list = hid_enumerate(0x04B4, pid);
        const hid_device_info* mine = nullptr;
        for (const hid_device_info* i = list; i; i = i->next)
            if (i->interface_number == kBridgeInterface) mine = i;
        if (!mine) {
            hid_free_enumeration(list);
            throw std::runtime_error("bridge interface not listed");
        }
        // The device object is built from mine while the list is still allocated; the list is
        // freed only afterwards.
        m_usb = std::make_shared<morvane::devices::hidapi_deviceobj>(m_log, m_scan, mine, "", "default");
        hid_free_enumeration(list);
        m_device = std::make_unique<morvane::devices::tallvex_hid>(m_usb, m_log, config(pid, "hid"), nullptr);
        return enabledBridge();
    }
    tallvex3_i2c_spi_bridge_interface& bulkBridge(uint16_t pid) {
        // The context is freed in TearDown; m_ctx stays null if initialisation fails.
        if (libusb_init(&m_ctx) != 0) throw std::runtime_error("libusb_init");
        m_usb = std::make_shared<transport_test::libusb_test_device>(m_ctx, 0x04B4, pid, kBridgeInterface, true);
        m_device = std::make_unique<morvane::devices::tallvex_bulk>(m_usb, m_log, config(pid, "bulk"), nullptr,
                                                                    0x82, 0x02);
        return enabledBridge();
    }
    std::shared_ptr<morvane::devices::devicedb_config> config(uint16_t pid, const char* protocol) {
        // The same configuration serves both transports, apart from the product id and protocol
        // string.
        return std::make_shared<morvane::devices::devicedb_config>(&m_record, "Tallvex3", "TL3", 0x04B4, pid, protocol,
                                                                   kBridgeInterface, 0,
                                                                   std::map<std::string, std::string>{},
                                                                   "tallvex3_kits");
    }
    // Opens the device (it asks the probe for its versions) and enables a bridge on it.
    tallvex3_i2c_spi_bridge_interface& enabledBridge() {
        m_device->open();
        m_bridge = std::make_unique<tallvex3_i2c_spi_bridge_interface>(m_device.get(), 0);
        m_bridge->enable();
        // Records are cleared after open and enable, so the command counts below see only the
        // EEPROM traffic.
        m_model->clearRecords();
        return *m_bridge;
    }

    // 256 bytes to the EEPROM and 256 back: a write (the address byte 0 and 255 data bytes),
    // ack polling, then an address write and a 256-byte read.
    void eepromRoundTrip(tallvex3_i2c_spi_bridge_interface& bridge) {
        auto& fw = *m_model;
        bytes data(256);
        // The pattern i*31+7 gives, for example, data[1] = 38 and data[2] = 69. Overwriting
        // data[0] with 0 makes it the EEPROM address.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
        data[0] = 0x00;
        bool ack = false;
        bytes acks;
        bridge.i2cSendData(i2c_start, i2c_stop, kEeprom, data, ack, acks);
        ASSERT_TRUE(ack);
        EXPECT_EQ(acks, bytes(256, 1));
        EXPECT_EQ(fw.commandCount(0x88), 5u);  // 59 + 60 + 60 + 60 + 17

        bytes none;
        int polls = 0;
        // While its write cycle runs the EEPROM does not acknowledge, so an empty write is
        // repeated until it does, at most 10000 times.
        do {
            bridge.i2cSendData(i2c_start, i2c_stop, kEeprom, none, ack, acks);
        } while (!ack && ++polls < 10000);
        ASSERT_TRUE(ack);

        fw.clearRecords();
        bytes pointer{0x00};
        // The address write ends without a stop, and the read begins with a restart. This is the
        // random-read sequence that sets the EEPROM pointer to 0.
        bridge.i2cSendData(i2c_start, i2c_no_stop, kEeprom, pointer, ack, acks);
        bytes got(256, 0);
        bridge.i2cReadData(i2c_restart, i2c_stop, kEeprom, got, ack);
        ASSERT_TRUE(ack);
        EXPECT_EQ(fw.commandCount(0x88), 1u + 5u);  // pointer, then 60 + 61 + 61 + 61 + 13
        // The write's first byte was the address (0); its 255 data bytes went to 0..254.
        for (size_t i = 0; i < 255; ++i) ASSERT_EQ(got[i], data[i + 1]) << i;
        // Address 255 was not written (the data went to 0..254), so it is compared with the
        // model's own EEPROM content.
        EXPECT_EQ(got[255], fw.eeprom()[255]);
        // The model collects protocol violations it saw on the bus; none are allowed.
        EXPECT_EQ(fw.violations(), std::vector<std::string>{});
    }

    morvane::devices::devicedb_device m_record{"Tallvex3"};  // the configuration points into it
    logmgr m_log;
    std::recursive_mutex m_scan;
    bool m_hid_started = false;
    libusb_context* m_ctx = nullptr;
    std::shared_ptr<tallvex3_model> m_model;
    std::shared_ptr<morvane::devices::usbdevice> m_usb;
    std::unique_ptr<tallvex_common> m_device;
    std::unique_ptr<tallvex3_i2c_spi_bridge_interface> m_bridge;
};

// One product id per transport: 0xF151 is opened through hidapi, 0xF152 through libusb.
TEST_F(BridgeOnBench, EepromThroughHidapi) {
    plugTallvex3(0xF151);
    eepromRoundTrip(hidBridge(0xF151));
}

TEST_F(BridgeOnBench, EepromThroughLibusb) {
    plugTallvex3(0xF152);
    eepromRoundTrip(bulkBridge(0xF152));
}

}  // namespace
