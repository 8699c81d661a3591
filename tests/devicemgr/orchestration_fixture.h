#pragma once
// The fixture of the orchestration tests that drive the real device classes on virtual probes
// of the in-process bus: the library's log captured, a firmware folder, and a directory the
// test starts once its probes are plugged.
#include "DeviceMgr/device_manager_dir.h"
#include "devicemgr/inproc_backend.h"
#include "devicemgr/orchestration_dir.h"
#include "devices/boot_rig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orchestration_test {

struct inproc_fixture : ::testing::Test {
    boot_test::test_env env;
    morvane::logger::logmgr log;
    std::shared_ptr<pavix_test::capture_sink> sink = std::make_shared<pavix_test::capture_sink>();
    // Every probe that arrived, kept to the end of the test: a probe the bus drops on its own
    // thread (leaving by itself) must not be destroyed there. Declared before the bus so it
    // outlives it: a probe still leaving while the bus closes is not freed on its own thread.
    std::mutex keptMutex;
    std::vector<std::shared_ptr<pavix_bench::virtual_probe>> kept;
    std::shared_ptr<pavix_bench::inproc_bus> busOwner = std::make_shared<pavix_bench::inproc_bus>();
    pavix_bench::inproc_bus& bus = *busOwner;
    int keepListener = busOwner->onArrival([this](const std::shared_ptr<pavix_bench::virtual_probe>& p) {
        std::lock_guard<std::mutex> lock(keptMutex);
        kept.push_back(p);
    });
    std::shared_ptr<morvane::devices::device_manager_dir> dir;

    void SetUp() override {
        boot_test::captureLog(log, sink);
        morvane::devices::device_manager_dir::setBackendFactory(pavix_orch::inprocBackends(busOwner));
    }
    void TearDown() override {
        dir.reset();
        busOwner->removeListener(keepListener);
        morvane::devices::device_manager_dir::resetBackendFactory();
    }
    void start(std::chrono::milliseconds deviceWait) {
        using namespace std::chrono_literals;
        dir = startDirectory(log, deviceWait, 5000ms, 50ms);
    }
    // The hardware device `id` once a rescan has brought it in.
    bool listed(const std::string& id, std::chrono::milliseconds within = std::chrono::milliseconds(3000)) {
        const auto until = std::chrono::steady_clock::now() + within;
        do {
            if (dir->getDeviceByHardwareID(id)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }
};

}  // namespace orchestration_test
