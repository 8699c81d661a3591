// Another probe's bootloader arriving while an upgrade waits for its own: the upgrade takes
// the bootloader of the probe it was asked to upgrade, recognised by the serial number, and
// leaves the other one alone. Real device classes on the in-process bus.
#include "DeviceMgr/device_manager_dir.h"
#include "devicemgr/inproc_backend.h"
#include "devices/boot_rig.h"
#include "model/tallvex3_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using morvane::devices::device_manager_dir;
using morvane::logger::logmgr;
using namespace std::chrono_literals;
namespace gen = pavix_test::vxapp;

namespace {

pavix_bench::probe_desc tl3(const std::string& serial, std::vector<uint8_t> ports) {
    auto d = pavix_bench::familyProbe(pavix_bench::readFamilies(pavix_bench::defaultDevdbPath()), "Tallvex3", 0xF151);
    d.serial = serial;
    d.ports = std::move(ports);
    return d;
}

struct ForeignBootloader : ::testing::Test {
    boot_test::test_env env;
    logmgr log;
    std::shared_ptr<pavix_test::capture_sink> sink = std::make_shared<pavix_test::capture_sink>();
    // Every probe that arrived, kept until after the bus is gone, so none is freed on its own
    // thread while it leaves.
    std::mutex keptMutex;
    std::vector<std::shared_ptr<pavix_bench::virtual_probe>> kept;
    std::shared_ptr<pavix_bench::inproc_bus> bus = std::make_shared<pavix_bench::inproc_bus>();
    int keepListener = bus->onArrival([this](const std::shared_ptr<pavix_bench::virtual_probe>& p) {
        std::lock_guard<std::mutex> lock(keptMutex);
        kept.push_back(p);
    });
    std::shared_ptr<device_manager_dir> dir;

    void SetUp() override {
        boot_test::captureLog(log, sink);
        device_manager_dir::setBackendFactory(pavix_orch::inprocBackends(bus));
    }
    void TearDown() override {
        dir.reset();
        bus->removeListener(keepListener);
        device_manager_dir::resetBackendFactory();
    }
    void start() {
        auto props = std::map<std::string, std::string>{{"supported_devices", "0x00000000"},
                                                        {"hid_access_mode", "default"}};
        dir = device_manager_dir::create("transport_lib", log, props);
        device_manager_dir::orchestration_times t;
        t.deviceWait = 3000ms;
        t.modeSwitchWait = 5000ms;
        t.attemptPause = 50ms;
        dir->setOrchestrationTimes(t);
        dir->initialize();
    }
    bool listed(const std::string& id, std::chrono::milliseconds within = 3000ms) {
        const auto until = std::chrono::steady_clock::now() + within;
        do {
            if (dir->getDeviceByHardwareID(id)) return true;
            std::this_thread::sleep_for(5ms);
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }
};

TEST_F(ForeignBootloader, UpgradeTakesTheBootloaderWithItsOwnSerial) {
    const auto img = gen::tallvexImage(gen::appWithRows(3));
    env.fw.store(img);
    auto mine = pavix_bench::makeProbe(tl3("TL3-0001", {1}));
    auto other = pavix_bench::makeProbe(tl3("TL3-0002", {2}));
    mine->state()->setReenumerationDelay(600ms);  // its bootloader comes well after the other one
    bus->plug(mine);
    bus->plug(other);
    const auto otherFlash = other->state()->flashRows();
    start();
    ASSERT_TRUE(listed("Tallvex3-TL3-0001"));
    ASSERT_TRUE(listed("Tallvex3-TL3-0002"));

    // Once the probe has left for its bootloader, the other probe is plugged in again with its
    // button held: its bootloader arrives first.
    std::atomic<bool> done{false};
    std::thread hand([&] {
        while (!done && mine->connected()) std::this_thread::sleep_for(1ms);
        if (done) return;
        bus->unplug(*other);
        bus->plug(pavix_bench::makeProbe(other->state()->startIdentity(true), nullptr, other->state()));
    });
    bool result = false;
    EXPECT_NO_THROW(result = dir->upgradeFirmware("Tallvex3-TL3-0001", ""));
    done = true;
    hand.join();
    EXPECT_TRUE(result);
    pavix_orch::expectProbeFlashHolds(*mine->state(), img);
    EXPECT_TRUE(other->state()->flashRows() == otherFlash) << "the other probe's flash was written";
    EXPECT_FALSE(sink->contains("Wait for upgraded device is timed out"));
    EXPECT_TRUE(listed("Tallvex3-TL3-0001"));
    EXPECT_TRUE(listed("Tallvex Bootloader-TL3-0002", 0ms));
}

}  // namespace
