// Another probe's bootloader arriving while an upgrade waits for its own: the upgrade takes
// the bootloader of the probe it was asked to upgrade, recognised by the serial number, and
// leaves the other one alone. Real device classes on the in-process bus.
#include "DeviceMgr/device_manager_dir.h"
#include "devicemgr/inproc_backend.h"
#include "devicemgr/orchestration_fixture.h"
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

struct ForeignBootloader : orchestration_test::inproc_fixture {
    void start() { inproc_fixture::start(3000ms); }
};

TEST_F(ForeignBootloader, UpgradeTakesTheBootloaderWithItsOwnSerial) {
    const auto img = gen::tallvexImage(gen::appWithRows(3));
    env.fw.store(img);
    auto mine = pavix_bench::makeProbe(tl3("TL3-0001", {1}));
    auto other = pavix_bench::makeProbe(tl3("TL3-0002", {2}));
    mine->state()->setReenumerationDelay(600ms);  // its bootloader comes well after the other one
    bus.plug(mine);
    bus.plug(other);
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
        bus.unplug(*other);
        bus.plug(pavix_bench::makeProbe(other->state()->startIdentity(true), nullptr, other->state()));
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
