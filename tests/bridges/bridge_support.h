#pragma once

// Shared by the bridge tests: a parent device that counts what its interfaces tell it, and
// a transport over an in-process virtual probe on either USB path.

#include "DeviceMgr/devices/usbhardwaredev.h"
#include "DeviceMgr/interfaces/transport_bulk.h"
#include "DeviceMgr/interfaces/transport_hid.h"
#include "inproc/inproc_device.h"
#include "model/families.h"
#include "model/generic_probes.h"
#include "model/tallvex3_model.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace bridge_test {

enum class path { hid, bulk };
inline std::string pathName(path p) { return p == path::hid ? "Hid" : "Bulk"; }

// The third-generation probe in a CMSIS-DAP configuration, on HID or on bulk endpoints:
// interface 0 speaks CMSIS-DAP, interface 1 is the vendor bridge.
inline pavix_bench::probe_desc tallvex3Probe(path p) {
    return pavix_bench::familyProbe(pavix_bench::readFamilies(pavix_bench::defaultDevdbPath()), "Tallvex3",
                                    p == path::hid ? 0xF151 : 0xF152);
}

// The bulk endpoint pair of an interface.
struct endpoints {
    uint8_t out = 0;
    uint8_t in = 0;
};
inline endpoints bulkEndpoints(const pavix_bench::probe_desc& d, uint8_t iface) {
    const pavix_bench::interface_desc* i = d.findInterface(iface);
    if (!i) throw std::invalid_argument("no such interface");
    endpoints e;
    for (const auto& ep : i->endpoints) (ep.in() ? e.in : e.out) = ep.address;
    return e;
}

// Counts the calls interfaces make on their device.
class counting_device : public morvane::devices::usbhardwaredev {
public:
    counting_device(std::shared_ptr<morvane::devices::usbdevice> dev, morvane::logger::logmgr& log)
        : usbhardwaredev(std::move(dev), "Counting Device", log) {}
    ~counting_device() override { closeNoThrow(); }
    bool upgradeFirmware(const char*) override { return false; }
    bool isFirmwareUpgradePossible(const char*, bool) override { return false; }
    bool isFirmwareUpgradeRequired(const char*, bool) override { return false; }
    void enableBridgeInterface(interface_base* iface) override {
        ++enables;
        last_enabled = iface;
    }
    void disableBridgeInterface(interface_base* iface) override {
        ++disables;
        usbhardwaredev::disableBridgeInterface(iface);
    }

    int enables = 0;
    int disables = 0;
    interface_base* last_enabled = nullptr;
};

// A third-generation probe on the bench, the device object of one of its interfaces opened,
// and a transport on it.
struct on_probe {
    explicit on_probe(path p, uint8_t iface = 0) : which(p) {
        pavix_bench::probe_desc desc = tallvex3Probe(p);
        const endpoints ep = p == path::bulk ? bulkEndpoints(desc, iface) : endpoints{};
        probe = pavix_bench::makeProbe(std::move(desc));
        dev = std::make_shared<pavix_bench::inproc_usbdevice>(probe, iface);
        if (p == path::hid) {
            transport = std::make_shared<morvane::devices::transport_hid>(dev, log);
        } else {
            transport = std::make_shared<morvane::devices::transport_bulk>(dev, log, ep.out, ep.in);
        }
        transport->open();
        if (p == path::bulk) dev->setConfiguration(1);
    }
    pavix_bench::tallvex3_model& fw() { return probe->modelAs<pavix_bench::tallvex3_model>(); }

    path which;
    morvane::logger::logmgr log;
    std::shared_ptr<pavix_bench::virtual_probe> probe;
    std::shared_ptr<pavix_bench::inproc_usbdevice> dev;
    std::shared_ptr<morvane::devices::usb_transport> transport;
};

}  // namespace bridge_test
