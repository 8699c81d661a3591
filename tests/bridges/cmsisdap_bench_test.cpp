// CMSIS-DAP and the raw USB bridge through the real hidapi (hidraw) and libusb (usbdevfs),
// against the third-generation model.
#include "bridge_support.h"
#include "transport/libusb_test_device.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/backends/hidapi_deviceobj.h"
#include "DeviceMgr/devices/cmsisdap.h"
#include "DeviceMgr/interfaces/tallvex3_usb_bridge_interface.h"
#include "umockdev/bench_fixture.h"

#include <hidapi/hidapi.h>

#include <mutex>

using morvane::devicemgrapi::devmgr_exception;
using morvane::devices::cmsisdap;
using morvane::devices::tallvex3_usb_bridge_interface;
using morvane::devices::transport_bulk;
using morvane::devices::transport_hid;
using morvane::devices::usb_transport;
using morvane::devices::usbdevice;
using morvane::logger::logmgr;
using pavix_bench::bytes;
using pavix_bench::cmsisdap_responder;
using pavix_bench::tallvex3_model;
using namespace bridge_test;

namespace {

// Transports and device objects are kept in vectors so they outlive the helper calls that made
// them. TearDown releases transports first, then the devices they use, and only then shuts down
// hidapi and libusb, which those objects still need. The bench itself is torn down last.
class CmsisdapOnBench : public pavix_bench::bench_fixture {
protected:
    void TearDown() override {
        m_transports.clear();
        m_devices.clear();
        if (m_hid_started) hid_exit();
        if (m_ctx) libusb_exit(m_ctx);
        bench_fixture::TearDown();
    }

    // The HID backend's own object for one HID interface of the probe, and a transport on it.
    std::shared_ptr<usb_transport> hidTransport(uint16_t vid, uint16_t pid, int iface) {
        // hidapi is set up once, on first use in a test. The flag tells TearDown to call hid_exit.
        if (!m_hid_started) hid_init();
        m_hid_started = true;
        hid_device_info* list = hid_enumerate(vid, pid);
        const hid_device_info* entry = list;
        while (entry && entry->interface_number != iface) entry = entry->next;
        if (!entry) {
            // The list is freed before throwing so a missing interface leaks nothing.
            hid_free_enumeration(list);
            throw std::runtime_error("interface not listed");
        }
        // Built before the enumeration is freed, because entry points into that list.
        auto dev = std::make_shared<morvane::devices::hidapi_deviceobj>(m_log, m_scan, entry, "", "default");
        hid_free_enumeration(list);
        auto t = std::make_shared<transport_hid>(dev, m_log);
        t->open();
        m_devices.push_back(dev);
        m_transports.push_back(t);
        return t;
    }
    std::shared_ptr<usb_transport> bulkTransport(const pavix_bench::probe_desc& d, int iface) {
        // One libusb context is created by the first bulk transport and shared by the later ones.
        // If it cannot start, the test throws.
        if (!m_ctx && libusb_init(&m_ctx) != 0) throw std::runtime_error("libusb_init");
        auto dev = std::make_shared<transport_test::libusb_test_device>(m_ctx, d.vid, d.pid, iface);
        dev->open();
        // Configuration 1 is set after opening, as on_probe does for its bulk path.
        dev->setConfiguration(1);
        // The OUT and IN endpoint addresses of the given interface are taken from the probe's
        // descriptor.
        const endpoints ep = bulkEndpoints(d, static_cast<uint8_t>(iface));
        auto t = std::make_shared<transport_bulk>(dev, m_log, ep.out, ep.in);
        m_devices.push_back(dev);
        m_transports.push_back(t);
        return t;
    }

    // DAP_Info on interface 0, then a raw packet on the vendor interface 1, answered by the
    // probe and discarded by the next vendor exchange.
    void infoAndRawWrite(const std::shared_ptr<usb_transport>& dapPath,
                         const std::shared_ptr<usb_transport>& bridgePath, tallvex3_model& fw) {
        // Version text and a 2-byte capability number are set first, so both the text and the
        // number paths of info() are checked.
        fw.dap().setString(cmsisdap_responder::kFirmwareVersion, "0254");
        fw.dap().setNumber(cmsisdap_responder::kCapabilities, 0x0013, 2);
        cmsisdap dap(dapPath, m_log);
        std::string text;
        unsigned int number = 0;
        dap.info(cmsisdap_responder::kFirmwareVersion, text, number);
        EXPECT_EQ(text, "0254");
        dap.info(cmsisdap_responder::kCapabilities, text, number);
        EXPECT_EQ(number, 0x13u);
        dap.hostStatus(cmsisdap::CMSIS_DAP_CONNECT, cmsisdap::CMSIS_DAP_OFF);
        EXPECT_EQ(fw.dap().indicator(0), std::optional<uint8_t>(0));
        // Two DAP_Info requests plus one DAP_HostStatus (0x01) reached the probe.
        EXPECT_EQ(fw.commandCount(0x00), 2u);
        EXPECT_EQ(fw.commandCount(0x01), 1u);

        // The bridge gets no parent device; only its transport is used here.
        tallvex3_usb_bridge_interface bridge(nullptr, bridgePath);
        bridge.sendData({0x90, 0x00});
        // The packet limit of the bulk path belongs to the backend's object, which this bench
        // device stands in for; hidapi's report limit is the real one.
        if (bridgePath->isHid()) {
            // A 65-byte payload does not fit hidapi's report, so it must throw.
            EXPECT_THROW(bridge.sendData(bytes(65, 0x90)), devmgr_exception);
        }
        // Its answer is expected to begin with the command byte 0x80 again, so buf[0] still reads
        // 0x80 afterwards.
        std::vector<unsigned char> buf{0x80, 0x00};
        bridgePath->transmitDataResponseCheck(buf, buf, false, true);
        EXPECT_EQ(buf[0], 0x80);
        EXPECT_EQ(fw.commandCount(0x90), 1u);
        // The 0x90 packet counts once and so does the 0x80 exchange, which confirms the rejected
        // 65-byte send never went out.
        EXPECT_EQ(fw.commandCount(0x80), 1u);
        EXPECT_TRUE(fw.violations().empty());
    }

    logmgr m_log;
    std::recursive_mutex m_scan;
    bool m_hid_started = false;
    libusb_context* m_ctx = nullptr;
    std::vector<std::shared_ptr<usb_transport>> m_transports;
    std::vector<std::shared_ptr<usbdevice>> m_devices;
};

TEST_F(CmsisdapOnBench, InfoAndRawWriteThroughHidapi) {
    const auto desc = tallvex3Probe(path::hid);
    auto probe = plug(desc);
    auto& fw = probe->modelAs<tallvex3_model>();
    // Both DAP interface 0 and bridge interface 1 are opened through hidapi. The library test
    // below repeats this over libusb with the same routine.
    infoAndRawWrite(hidTransport(desc.vid, desc.pid, 0), hidTransport(desc.vid, desc.pid, 1), fw);
}

TEST_F(CmsisdapOnBench, InfoAndRawWriteThroughLibusb) {
    const auto desc = tallvex3Probe(path::bulk);
    auto probe = plug(desc);
    auto& fw = probe->modelAs<tallvex3_model>();
    infoAndRawWrite(bulkTransport(desc, 0), bulkTransport(desc, 1), fw);
}

}  // namespace
