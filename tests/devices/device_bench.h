#pragma once

// What the device tests on the virtual probe bench share: a device manager directory over the
// real hidapi (and, when asked, libusb) managers with the libusb hot-plug detector, a poll for
// a condition, and the listed device with a hardware ID.
#include "DeviceMgr/backends/hidapi_devicemgr.h"
#include "DeviceMgr/backends/libusb_devicemgr.h"
#include "DeviceMgr/device_manager_dir.h"
#include "DeviceMgr/libusb_detector.h"
#include "support/fake_hardware.h"
#include "umockdev/bench_fixture.h"

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace device_bench {

using clock_type = std::chrono::steady_clock;
using device_ptr = std::shared_ptr<morvane::devicemgrapi::hardware_device_api>;

// The real HID manager, the real libusb manager when `withLibusb`, and the libusb detector.
inline morvane::devices::backend_factory realBackends(bool withLibusb) {
    using morvane::devices::device_manager_dir;
    morvane::devices::backend_factory f;
    f.createManagers = [withLibusb](device_manager_dir& dir, morvane::logger::logmgr& log,
                                    const std::shared_ptr<morvane::devices::param_db>& params,
                                    std::recursive_mutex& scan) {
        dir.connectHardwareManager("hidapi", std::make_shared<morvane::devices::hidapi_devicemgr>(
                                                 log, device_manager_dir::ID_HIDAPI_MGR, params, scan));
        if (withLibusb)
            dir.connectHardwareManager("jlink", std::make_shared<morvane::devices::libusb_devicemgr>(
                                                    log, device_manager_dir::ID_LIBUSB_MGR, params, scan));
    };
    f.createDetector = [](morvane::logger::logmgr& log) -> std::shared_ptr<morvane::devices::hardware_detector> {
        return std::make_shared<morvane::devices::libusb_detector>(log);
    };
    return f;
}

// Polls `cond` every `step` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                       std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
    const auto end = clock_type::now() + limit;
    while (clock_type::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(step);
    }
    return cond();
}

inline double msSince(clock_type::time_point t) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

// A started directory (all families) over realBackends, made before each test and destroyed
// before the bench goes. Subclasses connect to its signals in connectSignals().
class fixture : public pavix_bench::bench_fixture {
protected:
    explicit fixture(bool withLibusb, std::chrono::milliseconds poll = std::chrono::milliseconds(5))
        : m_with_libusb(withLibusb), m_poll(poll) {}

    void SetUp() override {
        bench_fixture::SetUp();
        if (HasFatalFailure()) return;
        m_backends = std::make_unique<pavix_test::scoped_backends>(realBackends(m_with_libusb));
        std::map<std::string, std::string> props{{"supported_devices", "0x00000000"}, {"hid_access_mode", "default"}};
        m_dir = morvane::devices::device_manager_dir::create("transport_lib", m_log, props);
        connectSignals();
        m_dir->initialize();
    }
    void TearDown() override {
        m_dir.reset();  // the detector thread and every handle go before the bench
        m_backends.reset();
        bench_fixture::TearDown();
    }
    virtual void connectSignals() {}

    bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
        return device_bench::eventually(cond, limit, m_poll);
    }
    // The listed device with this hardware ID, or null.
    device_ptr find(const std::string& id) {
        std::list<device_ptr> all;
        m_dir->getConnectedProgrammingDevices(all);
        for (const auto& d : all)
            if (d->getHardwareID() == id) return d;
        return nullptr;
    }
    device_ptr waitFor(const std::string& id, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        device_ptr found;
        eventually([&] { return (found = find(id)) != nullptr; }, limit);
        return found;
    }

    morvane::logger::logmgr m_log;
    std::unique_ptr<pavix_test::scoped_backends> m_backends;
    std::shared_ptr<morvane::devices::device_manager_dir> m_dir;

private:
    bool m_with_libusb;
    std::chrono::milliseconds m_poll;
};

}  // namespace device_bench
