#pragma once

// What the second-generation device tests share: a HID probe on the in-process bench whose
// firmware is a script (every report recorded, each answered with the bytes the test gives),
// and the tallvex2 device made on it as the factory would. Packet traces are asserted on the
// recorded reports.

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/database/devicedb_config.h"
#include "DeviceMgr/database/devicedb_device.h"
#include "DeviceMgr/devices/tallvex2.h"
#include "DeviceMgr/interfaces/tallvex2_i2c_spi_bridge_interface.h"
#include "devices/rig_log.h"
#include "inproc/inproc_device.h"
#include "model/firmware_model.h"
#include "model/generic_probes.h"
#include "support/capture_sink.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tl2_test {

using morvane::devicemgrapi::devmgr_exception;
using morvane::devicemgrapi::interface_desc;
using morvane::devices::tallvex2;
using morvane::devices::tallvex2_i2c_spi_bridge_interface;
using bytes = std::vector<unsigned char>;
using pavix_test::expectError;

// Records each report and answers it with what `respond` returns; an empty answer is
// silence. By default every report is acknowledged: [0x01, 0x01 ...] (a set-protocol gets the
// mode it asked for, so switching works).
class scripted_firmware : public pavix_bench::firmware_model {
public:
    using responder = std::function<bytes(const bytes& report)>;

    void respond(responder r) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_respond = std::move(r);
    }
    std::vector<bytes> reports() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.clear();
    }

    static bytes plainAck(const bytes& report) {
        if (report.size() >= 4 && report[0] == 0x02 && report[1] == 0x00 && report[2] == 0x8F)
            return {0x01, report[3]};
        return bytes(64, 0x01);
    }

    std::vector<pavix_bench::answer> onHidReport(uint8_t, const bytes& report) override {
        bytes a;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_reports.push_back(report);
            a = m_respond ? m_respond(report) : plainAck(report);
        }
        if (a.empty()) return {};
        return {pavix_bench::answer::data(a)};
    }

private:
    mutable std::mutex m_mutex;
    responder m_respond;
    std::vector<bytes> m_reports;
};

// The first `n` bytes of each report (they are padded to the report size on the way).
inline std::vector<bytes> heads(const std::vector<bytes>& reports, std::size_t n) {
    std::vector<bytes> out;
    for (const auto& r : reports) out.emplace_back(r.begin(), r.begin() + static_cast<long>(std::min(n, r.size())));
    return out;
}

inline bool isSetProtocol(const bytes& r) { return r.size() >= 3 && r[0] == 0x02 && r[1] == 0x00 && r[2] == 0x8F; }

struct tl2_rig : rig_common::rig_log {
    explicit tl2_rig(std::string serial = "1234", std::string configName = "Tallvex2") : record("Tallvex2") {
        desc = pavix_bench::genericHidProbe(0x04B4, 0xF11A, serial);
        firmware = std::make_shared<scripted_firmware>();
        probe = pavix_bench::makeProbe(desc, firmware);
        usb = std::make_shared<pavix_bench::inproc_usbdevice>(probe, 0);
        config = std::make_shared<morvane::devices::devicedb_config>(&record, configName, "TL2", 0x04B4, 0xF11A,
                                                                     "hid", 0, 0);
    }
    ~tl2_rig() { dev.reset(); }

    tallvex2& make() {
        dev = std::make_shared<tallvex2>(usb, log, config);
        return *dev;
    }
    tallvex2& opened() {
        if (!dev) make();
        dev->open();
        firmware->clear();
        return *dev;
    }
    std::shared_ptr<tallvex2_i2c_spi_bridge_interface> bridge() {
        return dev->getInterfaceByType<tallvex2_i2c_spi_bridge_interface>(interface_desc::IF_I2C_SPI, 0);
    }
    std::vector<std::string> listed() const { return rig_common::listedInterfaces(*dev); }
    bool hidOpen() { return usb->getHIDDevice()->isOpen(); }

    morvane::devices::devicedb_device record;
    pavix_bench::probe_desc desc;
    std::shared_ptr<scripted_firmware> firmware;
    std::shared_ptr<pavix_bench::virtual_probe> probe;
    std::shared_ptr<pavix_bench::inproc_usbdevice> usb;
    std::shared_ptr<morvane::devices::devicedb_config> config;
    std::shared_ptr<tallvex2> dev;
};

}  // namespace tl2_test
