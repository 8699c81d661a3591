// Serial ports through the public API, on the virtual bench: a third-generation probe and its
// USB-UART become one device, and the waits a serial scan adds to start-up and arrival.
#include "Pavix/Pavix.h"
#include "umockdev/bench_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

long long msSince(clock_type::time_point t0, clock_type::time_point t1 = clock_type::now()) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count());
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto end = clock_type::now() + limit;
    while (clock_type::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

struct events {
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> seen;
    clock_type::time_point last;

    static void onEvent(PavixDevice* d, bool arrived, void* u) {
        auto* self = static_cast<events*>(u);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->seen.emplace_back(d->name, arrived);
        self->last = clock_type::now();
    }
    std::vector<std::pair<std::string, bool>> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size();
    }
};

class SerialClient : public pavix_bench::bench_fixture {
protected:
    void TearDown() override {
        stop();
        bench_fixture::TearDown();
    }
    Pavix* start(unsigned int mask, long long* initMs = nullptr) {
        api = createPavix();
        api->setConnectCallback(events::onEvent, &ev);
        const auto t0 = clock_type::now();
        EXPECT_EQ(api->initialize(mask, nullptr), PavixOk);
        if (initMs) *initMs = msSince(t0);
        return api;
    }
    void stop() {
        if (api) api->exit();
        api = nullptr;
    }
    std::vector<std::string> names() {
        PavixDevice** raw = nullptr;
        std::vector<std::string> out;
        const int n = api->getDeviceList(&raw);
        for (int i = 0; i < n; ++i) out.emplace_back(raw[i]->name);
        api->releaseDeviceList(raw);
        return out;
    }
    Pavix* api = nullptr;
    events ev;
};

// The bridge (HID) and the USB-UART (serial manager) of one probe share the serial number:
// with pairing on, the client sees one device named after the pair, and one removal.
TEST_F(SerialClient, Tallvex3AndItsUartArriveAndLeaveAsOneDevice) {
    auto probe = plugFamily("Tallvex3");
    ASSERT_TRUE(probe->desc().tty.has_value());
    const std::string pairName = "Tallvex3 UART-" + probe->desc().serial;
    long long initMs = 0;
    start(PavixDevTallvex3WithUart, &initMs);
    std::printf("initialize with a probe and its USB-UART: %lld ms (floor 1250 ms)\n", initMs);
    EXPECT_EQ(ev.all(), (std::vector<std::pair<std::string, bool>>{{pairName, true}}));
    EXPECT_EQ(names(), std::vector<std::string>{pairName});

    PavixDevice** raw = nullptr;
    ASSERT_EQ(api->getDeviceList(&raw), 1);
    EXPECT_STREQ(raw[0]->serialNumber, probe->desc().serial.c_str());
    api->releaseDeviceList(raw);

    bench().unplug(*probe);
    ASSERT_TRUE(eventually([&] { return ev.count() >= 2; }, std::chrono::seconds(10)));
    // Every manager has rescanned once the list is empty; no late second removal follows.
    ASSERT_TRUE(eventually([&] { return names().empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(ev.all(), (std::vector<std::pair<std::string, bool>>{{pairName, true}, {pairName, false}}));
}

// Without pairing the two halves are separate devices: the bridge by its family name, the
// USB-UART by its port name.
TEST_F(SerialClient, WithoutPairingTheUartIsAPlainSerialDevice) {
    auto probe = plugFamily("Tallvex3");
    start(PavixDevTallvex3 | PavixDevUsbUart);
    auto got = names();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"Tallvex3-" + probe->desc().serial, "ttyACM0"}));
}

// Start-up and arrival times next to their floors: libusb 200 ms and HID 50 ms before the
// serial scan's 1 s; none of it without a serial family. Printed, not asserted.
TEST_F(SerialClient, StartUpAndUartArrivalTimes) {
    long long withoutSerial = 0, withSerial = 0;
    start(PavixDevTallvex3, &withoutSerial);
    stop();
    start(PavixDevUsbUart, &withSerial);
    std::printf("initialize without serial families: %lld ms (floor 250 ms)\n", withoutSerial);
    std::printf("initialize with USB-UARTs, no port: %lld ms (floor 1250 ms)\n", withSerial);

    const auto plugged = clock_type::now();
    auto probe = plug(pavix_bench::genericSerialProbe(0x1209, 0x0003, "UART-T1"));
    ASSERT_TRUE(eventually([&] { return ev.count() >= 1; }, std::chrono::seconds(10)));
    clock_type::time_point arrivedAt;
    {
        std::lock_guard<std::mutex> lock(ev.mutex);
        arrivedAt = ev.last;
    }
    std::printf("USB-UART arrival to connected: %lld ms (floor 1250 ms)\n", msSince(plugged, arrivedAt));
    EXPECT_EQ(ev.all(), (std::vector<std::pair<std::string, bool>>{{"ttyACM0", true}}));
}

}  // namespace
