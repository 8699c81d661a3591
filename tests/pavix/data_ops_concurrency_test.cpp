// Data operations across threads on fake probes: UART deliveries against close and
// restarts, a cancel while the device manager's lock is held elsewhere, and a removal while
// a transfer runs.
#include "pavix/data_ops_fakes.h"
#include "pavix/device_rig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace pavix_rig;
using namespace data_ops_fakes;

class DataOpsThreads : public rig {
protected:
    Pavix* openWith(std::vector<IT> ifaces) {
        probe_setup s = single("Probe-C1", "C1");
        s.ifaces = std::move(ifaces);
        Pavix* p = start();
        dev = plug(s);
        for (IT t : s.ifaces) {
            if (t == IT::IF_UART) uart = install(dev, std::make_shared<scripted_uart>(dev.get()));
            if (t == IT::IF_I2C_SPI) bridge = install(dev, std::make_shared<scripted_i2c>(dev.get()));
        }
        EXPECT_EQ(p->openDevice("Probe-C1"), PavixOk);
        return p;
    }
    std::shared_ptr<probe> dev;
    std::shared_ptr<scripted_uart> uart;
    std::shared_ptr<scripted_i2c> bridge;
};

struct counter {
    std::atomic<int> calls{0};
    static void on(const unsigned char*, unsigned int, void* user) { ++static_cast<counter*>(user)->calls; }
};

template <typename F>
bool eventually(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

// The delivery of a reception thread waits for the device manager's lock while the holder
// of that lock closes the device, which joins the reception thread: the delivery must give
// up, or neither ever returns.
TEST_F(DataOpsThreads, CloseWhileADeliveryWaitsForTheLock) {
    Pavix* p = openWith({IT::IF_UART});
    counter c;
    unsigned char buf[8];
    ASSERT_EQ(p->uartReadAsync(counter::on, buf, 8, &c), PavixOk);
    std::unique_lock<std::recursive_mutex> held(*scanMutex);  // as a removal on the hot-plug thread
    uart->deliverOnThread({1, 2, 3}, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the delivery is waiting now
    p->closeDevice();                                            // returns: that is the test
    held.unlock();
    EXPECT_EQ(c.calls.load(), 0);
    EXPECT_EQ(uart->deliveries.load(), 1);
    EXPECT_FALSE(uart->receiving());
}

// The same through the removal of the device by the hot-plug thread.
TEST_F(DataOpsThreads, RemovalDuringContinuousDeliveries) {
    Pavix* p = openWith({IT::IF_UART});
    counter c;
    unsigned char buf[8];
    ASSERT_EQ(p->uartReadAsync(counter::on, buf, 8, &c), PavixOk);
    uart->deliverOnThread({1, 2, 3}, true);
    ASSERT_TRUE(eventually([&] { return c.calls.load() > 10; }));
    std::thread hotplug([&] { unplug(dev); });
    hotplug.join();
    EXPECT_FALSE(uart->receiving());
    const int after = c.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(c.calls.load(), after);
    EXPECT_EQ(p->uartReadAsync(counter::on, buf, 8, &c), PavixErrDeviceNotOpened);
}

// The client restarts reception while data arrive: each delivery reaches the pair that was
// installed, never a half-written one, and the earlier reception has stopped before the new
// one starts.
TEST_F(DataOpsThreads, RestartsWhileDataArrive) {
    Pavix* p = openWith({IT::IF_UART});
    counter first, second;
    unsigned char buf[8];
    for (int i = 0; i < 20; ++i) {
        counter* c = i % 2 ? &second : &first;
        ASSERT_EQ(p->uartReadAsync(counter::on, buf, 8, c), PavixOk);
        uart->deliverOnThread({static_cast<unsigned char>(i)}, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(p->uartReadAsync(nullptr, buf, 8, nullptr), PavixOk);
    EXPECT_EQ(uart->startsWhileReceiving, 0);
    EXPECT_GT(first.calls.load() + second.calls.load(), 0);
}

// A cancel from another thread needs only the handles, not the device manager's lock,
// which a scan or a removal may hold for long.
TEST_F(DataOpsThreads, CancelDoesNotWaitForTheManagersLock) {
    Pavix* p = openWith({IT::IF_I2C_SPI});
    std::unique_lock<std::recursive_mutex> held(*scanMutex);
    auto cancelled = std::async(std::launch::async, [p] { return p->cancelTransfer(); });
    ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    held.unlock();
    EXPECT_EQ(cancelled.get(), PavixOk);
    EXPECT_EQ(bridge->cancels.load(), 1);
}

// The opened device leaves while a transfer runs on it: the transfer ends on the interface
// it started with (kept alive by the operation), and the next one finds nothing open.
TEST_F(DataOpsThreads, RemovalDuringATransfer) {
    Pavix* p = openWith({IT::IF_I2C_SPI});
    bridge->closeGate();
    unsigned char out[5] = {0};
    auto transfer = std::async(std::launch::async, [&] { return p->i2cDataTransfer(0x50, 0xB, 4, nullptr, 0, out, 5, 0); });
    ASSERT_TRUE(eventually([&] { return bridge->waiting(); }));
    std::weak_ptr<scripted_i2c> watch = bridge;
    unplug(dev);
    // Nothing of the test holds the device or its bridge any more.
    auto gate = bridge;
    dev.reset();
    bridge.reset();
    EXPECT_FALSE(watch.expired());  // the running transfer holds it
    gate->openGate();
    gate.reset();
    EXPECT_EQ(transfer.get(), PavixOk);
    EXPECT_EQ(out[0], 1);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(p->i2cDataTransfer(0x50, 0xB, 4, nullptr, 0, out, 5, 0), PavixErrDeviceNotOpened);
    EXPECT_EQ(p->cancelTransfer(), PavixErrDeviceNotOpened);
}

}  // namespace
