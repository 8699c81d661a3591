// Events on a hot-plug thread against client calls on the client thread.
#include "pavix/device_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace pavix_rig;

// Counts only callbacks whose record carries a non-empty name; the counter is atomic because
// callbacks arrive on the hot-plug thread.
struct counter {
    std::atomic<int> calls{0};
    static void cb(PavixDevice* d, bool, void* u) {
        // The record is whole while the callback runs.
        if (d && d->name && d->name[0]) static_cast<counter*>(u)->calls++;
    }
};

using DevicesConcurrency = rig;

// Forty rounds of one arrival and one removal each should give 80 callbacks in total, split
// between a and b by whichever was installed at the time.
TEST_F(DevicesConcurrency, CallbackReplacedWhileEventsArrive) {
    Pavix* p = start();
    counter a, b;
    p->setConnectCallback(counter::cb, &a);
    constexpr int rounds = 40;
    std::atomic<bool> done{false};
    std::thread hotplug([&] {
        for (int i = 0; i < rounds; ++i) {
            auto dev = std::make_shared<probe>(single("Tallvex3-C" + std::to_string(i), "C" + std::to_string(i)),
                                               probeLog());
            {
                // The bus vector is changed only while holding the directory's scan mutex, so it
                // is never edited under a scan that holds that mutex.
                std::lock_guard<std::recursive_mutex> lock(*scanMutex);
                manager->bus.push_back(dev);
            }
            detector->fire();
            {
                std::lock_guard<std::recursive_mutex> lock(*scanMutex);
                manager->bus.clear();
            }
            detector->fire();
        }
        done = true;
    });
    int swaps = 0;
    // Runs until the hot-plug thread is done and at least five swaps happened; swaps 0, 1, 2
    // install b, a, b and so on.
    while (!done || swaps < 5) {
        p->setConnectCallback(counter::cb, (swaps++ % 2) ? &a : &b);
        PavixDevice** list = nullptr;
        const int n = p->getDeviceList(&list);
        EXPECT_GE(n, 0);
        // A list is released only when getDeviceList reported a count.
        if (n >= 0) p->releaseDeviceList(list);
    }
    hotplug.join();
    // Every arrival and removal reached exactly one of the two callbacks.
    EXPECT_EQ(a.calls + b.calls, 2 * rounds);
}

// The open path and the hot-plug thread both take the scan mutex; the test passes if neither
// thread waits on the other forever.
TEST_F(DevicesConcurrency, OpenTakingTheScanLockAgainstEventsDoesNotDeadlock) {
    Pavix* p = start();
    auto dev = add(single("Tallvex3-L1", "L1"));
    // A bulk backend's open() takes the directory's scan mutex.
    dev->openScript = [this](probe&) { std::lock_guard<std::recursive_mutex> lock(*scanMutex); };
    detector->fire();
    std::atomic<bool> done{false};
    std::thread hotplug([&] {
        for (int i = 0; i < 30; ++i) {
            // Only L1 and this probe are on the bus, so pop_back below removes exactly the probe
            // just pushed.
            auto other = std::make_shared<probe>(single("Tallvex3-M" + std::to_string(i), "M"), probeLog());
            {
                std::lock_guard<std::recursive_mutex> lock(*scanMutex);
                manager->bus.push_back(other);
            }
            detector->fire();
            {
                std::lock_guard<std::recursive_mutex> lock(*scanMutex);
                manager->bus.pop_back();
            }
            detector->fire();
        }
        done = true;
    });
    int opens = 0;
    // At least a few opens, however quickly the other thread is done.
    while (!done || opens < 5) {
        EXPECT_EQ(p->openDevice("Tallvex3-L1"), PavixOk);
        PavixDeviceProps* props = nullptr;
        if (p->getDeviceProps(&props) == PavixOk) p->releaseDeviceProps(props);
        p->closeDevice();
        ++opens;
    }
    hotplug.join();
    EXPECT_GT(opens, 0);
    // Each round ends in closeDevice(), so after the last one the probe must be closed.
    EXPECT_FALSE(dev->isOpen());
}

}  // namespace
