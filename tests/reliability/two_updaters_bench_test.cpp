// Two updater processes on one probe, each with a library object of its own, on virtual
// probes seen through the real hidapi, libusb and libudev. The first updates; the second tries
// to open the probe (under whatever name it is listed: the application, then the bootloader)
// over and over while the first is at it. It must be refused every time, at once and as busy,
// never let in between the first one's close and the orchestration's reopen or between
// bootloader attempts, nor before the probe is back as its application; and once the update
// is over the probe is free again.
#include "Pavix/Pavix.h"
#include "platform/helper_process.h"
#include "reliability_rig.h"
#include "umockdev/bench_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace reliability;
using pavix_test::helper_process;

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

class TwoUpdaters : public pavix_bench::bench_fixture {
protected:
    void SetUp() override {
        bench_fixture::SetUp();
        setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1", 1);
    }
    helper_process* start(const std::string& log) {
        auto* p = new helper_process({UPDATER_HELPER, folder.path(), folder.path() + "/" + log});
        helpers.emplace_back(p);
        return p;
    }
    // The library's lines of one helper, for a failure message.
    std::string logOf(const std::string& log) const {
        std::ifstream in(folder.path() + "/" + log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void TearDown() override {
        helpers.clear();  // killed if still running
        bench_fixture::TearDown();
    }
    pavix_test::vxapp::firmware_folder folder;
    std::vector<std::unique_ptr<helper_process>> helpers;
};

TEST_F(TwoUpdaters, SecondIsRefusedAsBusyThroughoutAndTheFlashHoldsTheImage) {
    // Enough rows that the bootloader phase, with its own open and attempts, lasts a while.
    const auto img = testImage(24);
    folder.store(img);
    auto probe = plug(ownProbe("Tallvex3", 0xF151, "TWO"));
    const std::string serial = probe->desc().serial;

    helper_process* first = start("first.log");
    helper_process* second = start("second.log");
    ASSERT_EQ(first->readLine(), "init 0") << logOf("first.log");
    ASSERT_EQ(second->readLine(), "init 0") << logOf("second.log");

    const std::string opened = first->ask("try 10000 -" + serial);
    ASSERT_EQ(opened.rfind("opened ", 0), 0u) << opened;

    // The bootloader the probe turns into; its stop command ends the programming.
    std::mutex bootMutex;
    std::shared_ptr<pavix_bench::virtual_probe> boot;
    clock_type::time_point appBack{};  // the application on the bus again, after the bootloader
    bench().onArrival([&](const std::shared_ptr<pavix_bench::virtual_probe>& p) {
        if (p->desc().serial != serial) return;
        std::lock_guard<std::mutex> lock(bootMutex);
        if (p->desc().pid == 0xF150) {
            if (!boot) boot = p;
        } else if (boot && appBack == clock_type::time_point{}) {
            appBack = clock_type::now();
        }
    });
    auto stopped = [&] {
        std::lock_guard<std::mutex> lock(bootMutex);
        return boot && boot->modelAs<pavix_bench::bootloader_model>().count(0x3B) > 0;
    };

    // The second one keeps trying from before the first one's upgrade starts until the flash
    // is programmed and the stop sent (the probe is then away for a while, and the first one
    // gives its key back only once it returned).
    second->send("try 60000 " + serial);
    // Refused while the first one has the probe open: from here on it keeps trying.
    ASSERT_EQ(second->readLine(10000), "refusing " + std::to_string(PavixErrDeviceBusy));
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done && !stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        second->send("stop");
    });
    const auto t0 = clock_type::now();
    const std::string upgraded = first->ask("upgrade", 60000);
    const double upgradeSeconds = secondsSince(t0);
    done = true;
    watcher.join();
    const std::string refused = second->readLine(10000);
    {
        std::lock_guard<std::mutex> lock(bootMutex);
        if (appBack != clock_type::time_point{})
            std::printf("[ measure ] the probe was back on the bus %.2f s after the upgrade began\n",
                        std::chrono::duration<double>(appBack - t0).count());
    }
    EXPECT_TRUE(stopped()) << "the bootloader never got its stop command";

    const auto u = words(upgraded);
    ASSERT_EQ(u.size(), 3u) << upgraded;
    EXPECT_EQ(u[1], "0") << upgraded;
    const auto r = words(refused);
    ASSERT_FALSE(r.empty()) << refused;
    // The second one may still be between attempts when the first one's key comes back, once
    // the probe returned as its application; an open before the probe was back on the bus
    // came while the first one held it.
    const bool secondHasIt = r[0] == "opened";
    if (secondHasIt) {
        clock_type::time_point back;
        {
            std::lock_guard<std::mutex> lock(bootMutex);
            back = appBack;
        }
        const auto backMs = std::chrono::duration_cast<std::chrono::milliseconds>(back.time_since_epoch()).count();
        ASSERT_NE(back, clock_type::time_point{})
            << "the second updater got the probe while the first updated it: " << refused;
        EXPECT_GE(std::stoll(r.back()), backMs)
            << "the second updater got the probe while the first updated it: " << refused;
        std::printf("[ measure ] first upgrade %.2f s; second opened the probe %lld ms after it was back\n",
                    upgradeSeconds, std::stoll(r.back()) - static_cast<long long>(backMs));
    } else {
        ASSERT_EQ(r[0], "refused") << refused;
        ASSERT_EQ(r.size(), 3u) << refused;
        // Whatever name the probe had when the second one looked, the answer was busy; or, when
        // the probe left between the second one's listing and its open, not found. Never
        // anything that says it reached the probe.
        std::istringstream codes(r[1]);
        for (std::string code; std::getline(codes, code, ',');)
            EXPECT_TRUE(code == std::to_string(PavixErrDeviceBusy) || code == std::to_string(PavixErrDeviceNotFound))
                << refused;
        std::printf("[ measure ] first upgrade %.2f s; second refused with %s, first refusal after %s ms\n",
                    upgradeSeconds, r[1].c_str(), r[2].c_str());
    }
    EXPECT_EQ(rowsDiffering(*probe->state(), img), 0u);
    if (upgradeSeconds > 5) std::printf("%s", logOf("first.log").c_str());

    // The update is over: the key is given back and the second one gets the probe.
    EXPECT_EQ(first->ask("close"), "closed");
    if (secondHasIt) return;
    // Slowly: a listed probe whose node has just gone fails its open, and each failed open of a
    // /dev path spends one of the preload's slots in that process.
    second->send("try 10000 -" + serial + " 100");
    std::string after = second->readLine(15000);
    // A probe just back may refuse a first open while it settles; the answer is the last line.
    while (after.rfind("refusing ", 0) == 0) after = second->readLine(15000);
    EXPECT_EQ(after.rfind("opened ", 0), 0u) << after << "\n" << logOf("second.log");
}

}  // namespace
