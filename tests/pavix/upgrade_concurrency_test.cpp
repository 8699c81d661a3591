// An upgrade runs on one client thread while another lists the devices: the orchestration
// holds no API lock while it waits, the listing goes on, and nothing races.
#include "Pavix/pavix.h"
#include "devicemgr/inproc_backend.h"
#include "devices/boot_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using morvane::devices::device_manager_dir;
using namespace std::chrono_literals;

namespace {

// The upgrade runs on the test thread while a second thread lists devices every 2 ms until it
// returns; the test needs more than ten listings in that time and the image in the probe's flash.
TEST(UpgradeConcurrency, UpgradeWhileAnotherThreadListsDevices) {
    boot_test::test_env env;
    const auto img = pavix_test::vxapp::tallvexImage(pavix_test::vxapp::appWithRows(3));
    env.fw.store(img);
    auto bus = std::make_shared<pavix_bench::inproc_bus>();
    device_manager_dir::setBackendFactory(pavix_orch::inprocBackends(bus));
    auto desc = pavix_bench::familyProbe(pavix_bench::readFamilies(pavix_bench::defaultDevdbPath()), "Tallvex3",
                                         0xF152);
    // A fixed serial makes the listed name known in advance.
    desc.serial = "TL3-0002";
    auto probe = pavix_bench::makeProbe(desc);
    bus->plug(probe);

    Pavix* pavix = createPavix();
    ASSERT_EQ(pavix->initialize(0x9, nullptr), PavixOk);
    const std::string name = "Tallvex3-TL3-0002";
    bool found = false;
    // Polls at most 300 times, 10 ms apart, which is about 3 s.
    for (int i = 0; i < 300 && !found; ++i) {
        PavixDevice** list = nullptr;
        const int n = pavix->getDeviceList(&list);
        for (int k = 0; k < n; ++k) found |= name == list[k]->name;
        pavix->releaseDeviceList(list);
        if (!found) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(found);
    ASSERT_GE(pavix->openDevice(name.c_str()), 0);

    // These are shared between the two threads, so all three are atomics.
    std::atomic<bool> done{false};
    std::atomic<int> lists{0}, bootloaderSeen{0};
    std::thread lister([&] {
        while (!done) {
            PavixDevice** list = nullptr;
            const int n = pavix->getDeviceList(&list);
            for (int k = 0; k < n; ++k)
                if (std::string(list[k]->name).find("Bootloader") != std::string::npos) ++bootloaderSeen;
            // A negative count is treated as no list, so nothing is released.
            if (n >= 0) pavix->releaseDeviceList(list);
            ++lists;
            std::this_thread::sleep_for(2ms);
        }
    });
    const int rc = pavix->upgradeFw(nullptr);
    // Set only after upgradeFw returns, so the lister keeps running for the whole upgrade.
    done = true;
    lister.join();
    EXPECT_EQ(rc, PavixOk);
    // If the upgrade held an API lock while waiting, the lister would stall and fall short of this
    // count.
    EXPECT_GT(lists.load(), 10) << "the listing was held up by the upgrade";
    pavix_orch::expectProbeFlashHolds(*probe->state(), img);
    pavix->exit();
    device_manager_dir::resetBackendFactory();
}

}  // namespace
