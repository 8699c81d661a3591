#pragma once

// What the third-generation device tests share: a probe on the in-process bench running the
// third-generation firmware model, and its device (tallvex_hid or tallvex_bulk) created from
// a configuration as the factory would.

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/database/devicedb_config.h"
#include "DeviceMgr/database/devicedb_device.h"
#include "DeviceMgr/devices/tallvex_bulk.h"
#include "DeviceMgr/devices/tallvex_hid.h"
#include "devices/rig_log.h"
#include "inproc/inproc_device.h"
#include "model/families.h"
#include "model/generic_probes.h"
#include "model/tallvex3_model.h"
#include "support/capture_sink.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace tl3_test {

using morvane::devicemgrapi::devmgr_exception;
using morvane::devices::tallvex_common;
using bytes = std::vector<unsigned char>;

enum class path { hid, bulk };
inline std::string pathName(path p) { return p == path::hid ? "Hid" : "Bulk"; }

constexpr uint8_t kBridgeInterface = 1;
constexpr unsigned char kIn = 0x82, kOut = 0x02;

// "Tallvex3 CMSIS-DAP HID" / "... BULK" as the path asks.
inline std::string cmsisName(path p) {
    return p == path::hid ? "Tallvex3 CMSIS-DAP HID" : "Tallvex3 CMSIS-DAP BULK";
}

struct rig_options {
    std::string config = "Tallvex3";
    std::map<std::string, std::string> props;
    std::string serial;  // empty: the family's
};

// The probe and its model exist from construction; the device comes with make(), so a test
// can set the model up first.
struct tl3_rig : rig_common::rig_log {
    tl3_rig(path p, rig_options o = {}) : p(p), opts(std::move(o)), record("Tallvex3") {
        desc = pavix_bench::familyProbe(pavix_bench::readFamilies(pavix_bench::defaultDevdbPath()), "Tallvex3",
                                        p == path::hid ? 0xF151 : 0xF152);
        if (!opts.serial.empty()) desc.serial = opts.serial;
        model = std::make_shared<pavix_bench::tallvex3_model>(&desc);
        probe = pavix_bench::makeProbe(desc, model);
        usb = std::make_shared<pavix_bench::inproc_usbdevice>(probe, kBridgeInterface);
    }
    ~tl3_rig() { dev.reset(); }

    // The device for `config` (the rig's own when null).
    tallvex_common& make(std::shared_ptr<morvane::devices::devicedb_config> config = nullptr) {
        if (!config)
            config = std::make_shared<morvane::devices::devicedb_config>(
                &record, opts.config, "TL3", 0x04B4, desc.pid, p == path::hid ? "hid" : "bulk", kBridgeInterface, 0,
                opts.props, "tallvex3_kits");
        if (p == path::hid)
            dev = std::make_shared<morvane::devices::tallvex_hid>(usb, log, config, nullptr);
        else
            dev = std::make_shared<morvane::devices::tallvex_bulk>(usb, log, config, nullptr, kIn, kOut);
        return *dev;
    }
    tallvex_common& opened() {
        if (!dev) make();
        dev->open();
        return *dev;
    }

    std::vector<std::string> listed() const { return rig_common::listedInterfaces(*dev); }
    // Set Power packets the model took, each cut to its five bytes.
    std::vector<bytes> setPowers() const {
        std::vector<bytes> out;
        for (auto c : model->commands(0x84))
            if (c.size() >= 2 && c[1] == 0x10) out.push_back(bytes(c.begin(), c.begin() + std::min<size_t>(5, c.size())));
        return out;
    }

    path p;
    rig_options opts;
    morvane::devices::devicedb_device record;
    pavix_bench::probe_desc desc;
    std::shared_ptr<pavix_bench::tallvex3_model> model;
    std::shared_ptr<pavix_bench::virtual_probe> probe;
    std::shared_ptr<pavix_bench::inproc_usbdevice> usb;
    std::shared_ptr<tallvex_common> dev;
};

using pavix_test::expectError;

}  // namespace tl3_test
