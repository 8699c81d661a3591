#pragma once

// What the DAPLink device tests share: a probe with the DAPLink firmware's identity and model
// on the in-process bench, and its device created from the shipped configuration's values as
// the factory would.

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/database/devicedb_config.h"
#include "DeviceMgr/database/devicedb_device.h"
#include "DeviceMgr/devices/daplink.h"
#include "devices/rig_log.h"
#include "inproc/inproc_device.h"
#include "model/daplink_model.h"
#include "model/generic_probes.h"
#include "support/capture_sink.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace dl_test {

using morvane::devicemgrapi::devmgr_exception;
using morvane::devices::daplink;
using bytes = std::vector<unsigned char>;
using pavix_test::expectError;

constexpr uint8_t kInterface = 0;
constexpr uint16_t kPid = 0xF153;

// The USB object of the libusb path, except that answers starting with `code` arrive cut to
// `size` bytes, as a backend handing back only the bytes received would give them.
class cut_usbdevice : public pavix_bench::inproc_usbdevice {
public:
    using inproc_usbdevice::inproc_usbdevice;
    void receiveBulkPacket(uint8_t endpoint, std::vector<unsigned char>& data, unsigned int timeoutMs) override {
        inproc_usbdevice::receiveBulkPacket(endpoint, data, timeoutMs);
        if (cut_size && !data.empty() && data[0] == cut_code && data.size() > cut_size) data.resize(cut_size);
    }
    unsigned char cut_code = 0;
    size_t cut_size = 0;
};

struct dl_rig : rig_common::rig_log {
    explicit dl_rig(const std::string& serial = "DL0001") : record("DAPLink") {
        // The shipped identity of the DAPLink firmware, made by hand: reading the device
        // database costs more than a whole case here. The bench tests use the database's.
        desc = pavix_bench::genericBulkProbe(0x04B4, kPid, serial);
        desc.family = "DAPLink";
        desc.manufacturer = "Morvane";
        desc.product = "DAPLink CMSIS-DAP";
        // Unnamed: the libusb object names a DAPLink by its product string anyway.
        desc.interfaces = {pavix_bench::bulkInterface(kInterface, "", 0x82, 0x01)};
        model = std::make_shared<pavix_bench::daplink_model>(&desc);
        model->setVersion({0x02, 0x05, 0x1234, 0x07});
        probe = pavix_bench::makeProbe(desc, model);
        usb = std::make_shared<cut_usbdevice>(probe, kInterface);
    }
    ~dl_rig() { dev.reset(); }

    daplink& make() {
        auto config = std::make_shared<morvane::devices::devicedb_config>(
            &record, "CMSIS-DAP v2", "DAPLINK", 0x04B4, kPid, "bulk", kInterface, 0,
            std::map<std::string, std::string>{}, "tallvex3_kits");
        dev = std::make_shared<daplink>(usb, log, config, nullptr);
        return *dev;
    }
    daplink& opened() {
        if (!dev) make();
        dev->open();
        return *dev;
    }

    std::vector<std::string> listed() const { return rig_common::listedInterfaces(*dev); }
    // Every packet the probe took, as sent.
    std::vector<bytes> wire() const { return model->received(); }

    morvane::devices::devicedb_device record;
    pavix_bench::probe_desc desc;
    std::shared_ptr<pavix_bench::daplink_model> model;
    std::shared_ptr<pavix_bench::virtual_probe> probe;
    std::shared_ptr<cut_usbdevice> usb;
    std::shared_ptr<daplink> dev;
};

}  // namespace dl_test
