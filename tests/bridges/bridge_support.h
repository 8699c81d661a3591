#pragma once

// Shared by the bridge tests: a parent device that counts what its interfaces tell it, and
// a transport over an in-process virtual probe on either USB path.

#include "DeviceMgr/devices/usbhardwaredev.h"
#include "DeviceMgr/interfaces/transport_bulk.h"
#include "DeviceMgr/interfaces/transport_hid.h"
#include "inproc/inproc_device.h"
#include "model/generic_model.h"
#include "model/generic_probes.h"

#include <memory>
#include <string>

namespace bridge_test {

enum class path { hid, bulk };
inline std::string pathName(path p) { return p == path::hid ? "Hid" : "Bulk"; }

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

// A probe on the bench, its device object opened, and a transport on it.
struct on_probe {
    on_probe(path p, std::shared_ptr<pavix_bench::firmware_model> model = nullptr,
             pavix_bench::probe_desc desc = {})
        : which(p) {
        if (desc.interfaces.empty()) desc = p == path::hid ? pavix_bench::genericHidProbe() : pavix_bench::genericBulkProbe();
        probe = pavix_bench::makeProbe(std::move(desc), std::move(model));
        dev = std::make_shared<pavix_bench::inproc_usbdevice>(probe, 0);
        if (p == path::hid) {
            transport = std::make_shared<morvane::devices::transport_hid>(dev, log);
        } else {
            transport = std::make_shared<morvane::devices::transport_bulk>(dev, log, 0x02, 0x82);
        }
        transport->open();
        if (p == path::bulk) dev->setConfiguration(1);
    }
    template <class M>
    M& fw() {
        return probe->modelAs<M>();
    }

    path which;
    morvane::logger::logmgr log;
    std::shared_ptr<pavix_bench::virtual_probe> probe;
    std::shared_ptr<pavix_bench::inproc_usbdevice> dev;
    std::shared_ptr<morvane::devices::usb_transport> transport;
};

}  // namespace bridge_test
