#pragma once

// Shared by the bridge tests: a third-generation probe on the in-process bench, its device
// and its enabled I2C/SPI interface, on either USB path.

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/database/devicedb_config.h"
#include "DeviceMgr/database/devicedb_device.h"
#include "DeviceMgr/devices/tallvex_bulk.h"
#include "DeviceMgr/devices/tallvex_hid.h"
#include "DeviceMgr/interfaces/tallvex3_i2c_spi_bridge_interface.h"
#include "inproc/inproc_device.h"
#include "model/families.h"
#include "model/generic_probes.h"
#include "model/tallvex3_model.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace bridge_test {

using morvane::devicemgrapi::devmgr_exception;
using morvane::devices::tallvex3_i2c_spi_bridge_interface;
using morvane::devices::tallvex_common;

enum class path { hid, bulk };

inline std::string pathName(path p) { return p == path::hid ? "Hid" : "Bulk"; }

// The bridging interface of the probe and its bulk endpoints.
constexpr uint8_t kBridgeInterface = 1;
constexpr uint8_t kOut = 0x02;
constexpr uint8_t kIn = 0x82;

inline pavix_bench::probe_desc tallvex3Probe(path p) {
    return pavix_bench::familyProbe(pavix_bench::readFamilies(pavix_bench::defaultDevdbPath()), "Tallvex3",
                                    p == path::hid ? 0xF151 : 0xF152);
}

// The bridge's IN endpoint (its answers) carries at most `size` bytes a packet.
inline pavix_bench::probe_desc withAnswerPacketSize(pavix_bench::probe_desc d, uint16_t size) {
    for (auto& i : d.interfaces)
        if (i.number == kBridgeInterface)
            for (auto& e : i.endpoints)
                if (e.in()) e.max_packet = size;
    return d;
}

// A probe, its device as the factory makes it (opened: the device has asked the probe for its
// versions, by default firmware 2.1) and the bridge, not yet enabled. The packets of the
// device's own query are forgotten.
class tl3_bench {
public:
    tl3_bench(path p, pavix_bench::probe_desc desc, const pavix_bench::tallvex3_version& version = {})
        : record("Tallvex3"), model(std::make_shared<pavix_bench::tallvex3_model>(&desc)) {
        model->setVersion(version);
        probe = pavix_bench::makeProbe(desc, model);
        dev = std::make_shared<pavix_bench::inproc_usbdevice>(probe, kBridgeInterface);
        auto config = std::make_shared<morvane::devices::devicedb_config>(
            &record, "Tallvex3", "TL3", 0x04B4, desc.pid, p == path::hid ? "hid" : "bulk", kBridgeInterface, 0,
            std::map<std::string, std::string>{}, "tallvex3_kits");
        if (p == path::hid)
            device = std::make_unique<morvane::devices::tallvex_hid>(dev, log, config, nullptr);
        else
            device = std::make_unique<morvane::devices::tallvex_bulk>(dev, log, config, nullptr, kIn, kOut);
        device->open();
        model->clearRecords();
        bridge = std::make_unique<tallvex3_i2c_spi_bridge_interface>(device.get(), 0);
    }
    explicit tl3_bench(path p) : tl3_bench(p, tallvex3Probe(p)) {}

    // Enables the bridge, then forgets the packets that took.
    tallvex3_i2c_spi_bridge_interface& enabled() {
        bridge->enable();
        model->clearRecords();
        return *bridge;
    }
    pavix_bench::tallvex3_model& fw() { return *model; }

    morvane::devices::devicedb_device record;  // the configuration points into it
    morvane::logger::logmgr log;
    std::shared_ptr<pavix_bench::tallvex3_model> model;
    std::shared_ptr<pavix_bench::virtual_probe> probe;
    std::shared_ptr<pavix_bench::inproc_usbdevice> dev;
    std::unique_ptr<tallvex_common> device;
    std::unique_ptr<tallvex3_i2c_spi_bridge_interface> bridge;
};

using pavix_test::expectError;

}  // namespace bridge_test
