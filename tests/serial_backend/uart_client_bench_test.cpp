// The UART operations of the public API on a USB-UART of the virtual bench: data through the
// real tty, line settings reaching the far side, and an opened port that is closed or unplugged
// while its data streams into the client's callback.
#include "Pavix/Pavix.h"
#include "model/generic_model.h"
#include "support/client_fixture.h"
#include "umockdev/bench_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto end = clock_type::now() + limit;
    while (clock_type::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

// What the client's reception callback saw; the callback runs on the library's UART thread.
struct received {
    std::mutex mutex;
    std::vector<unsigned char> bytes;
    std::atomic<int> calls{0};

    static void onData(const unsigned char* data, unsigned int size, void* user) {
        auto* self = static_cast<received*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->bytes.insert(self->bytes.end(), data, data + size);
        self->calls.fetch_add(1);
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes.size();
    }
};

struct arrivals {
    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};
    static void onEvent(PavixDevice*, bool arrived, void* user) {
        auto* self = static_cast<arrivals*>(user);
        (arrived ? self->connected : self->disconnected).fetch_add(1);
    }
};

class UartClient : public bench_probes::client_fixture {
protected:
    // Plugs a loop-back USB-UART, starts the library on USB-UARTs only and opens the port.
    // The port's name is the device's name and its host-wide lock key: each test has its own,
    // so tests running side by side never contend for one lock.
    void openLoopBack(const char* name) {
        auto desc = pavix_bench::genericSerialProbe(0x1209, 0x0003, "UART-C1");
        port = name;
        desc.tty->name = port;
        probe = plug(desc);
        api = createPavix();
        api->setConnectCallback(arrivals::onEvent, &events);
        ASSERT_EQ(api->initialize(PavixDevUsbUart, nullptr), PavixOk);
        ASSERT_EQ(events.connected.load(), 1);
        ASSERT_EQ(api->openDevice(port.c_str()), PavixOk);
    }
    pavix_bench::generic_model& model() { return probe->modelAs<pavix_bench::generic_model>(); }

    // Writes on another thread until told to stop, so data keeps coming back into the callback.
    void streamUntil(const std::atomic<bool>& stop, std::atomic<int>& lastStatus) {
        const std::vector<unsigned char> chunk(64, 0x5A);
        while (!stop.load()) {
            lastStatus = api->uartWrite(chunk.data(), static_cast<unsigned int>(chunk.size()));
            if (lastStatus != PavixOk) return;
            std::this_thread::sleep_for(2ms);
        }
    }

    std::string port;
    std::shared_ptr<pavix_bench::virtual_probe> probe;
    arrivals events;
};

TEST_F(UartClient, DataComesBackThroughTheOpenedPort) {
    openLoopBack("ttyACM41");
    ASSERT_EQ(api->setUartParam(PavixUartBaudRate, 3000000), PavixOk);
    EXPECT_TRUE(eventually([&] { return model().lineSettings().baud == 3000000; }, 2s));

    const unsigned char text[] = {'p', 'a', 'v', 'i', 'x', '\r', '\n'};
    ASSERT_EQ(api->uartWrite(text, sizeof text), PavixOk);
    unsigned char back[sizeof text] = {};
    EXPECT_EQ(api->uartRead(back, sizeof back, 2000), static_cast<int>(sizeof text));
    EXPECT_EQ(std::vector<unsigned char>(back, back + sizeof back), std::vector<unsigned char>(text, text + sizeof text));

    ASSERT_EQ(api->uartWrite(text, 3), PavixOk);
    unsigned char packet[64] = {};
    const int n = api->uartReadSinglePacket(packet, sizeof packet, 2000);
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 3);
    EXPECT_EQ(packet[0], 'p');
}

// The argument and interface checks come before the bridge is asked anything; a setting the
// port refuses is an unsupported value.
TEST_F(UartClient, RefusalsLeaveThePortUntouched) {
    openLoopBack("ttyACM42");
    unsigned char b[4] = {};
    struct row {
        const char* what;
        int got;
        int expected;
    };
    const row rows[] = {
        {"uartWrite(null, 4)", api->uartWrite(nullptr, 4), PavixErrInvalidArgument},
        {"uartWrite(b, 0)", api->uartWrite(b, 0), PavixErrInvalidArgument},
        {"uartRead(null)", api->uartRead(nullptr, 4, 10), PavixErrInvalidArgument},
        {"uartReadSinglePacket(b, 0)", api->uartReadSinglePacket(b, 0, 10), PavixErrInvalidArgument},
        {"setUartParam(stop bits, 3)", api->setUartParam(PavixUartStopBits, 3), PavixErrInvalidArgument},
        {"setUartParam(parity, 3)", api->setUartParam(PavixUartParity, 3), PavixErrInvalidArgument},
        {"setUartParam(data bits, 3)", api->setUartParam(PavixUartDataBits, 3), PavixErrUnsupportedValue},
        {"i2c on a plain port", api->i2cDataTransfer(0x50, 1, 1, nullptr, 0, b, 2, 0), PavixErrNoI2c},
    };
    for (const auto& r : rows) EXPECT_EQ(r.got, r.expected) << r.what;
    EXPECT_TRUE(model().received().empty());
}

// closeDevice stops the reception that delivers into the client while data keeps arriving; it
// returns, and no delivery follows it.
TEST_F(UartClient, CloseWhileDataStreamsIntoTheCallback) {
    openLoopBack("ttyACM43");
    received rx;
    std::vector<unsigned char> buffer(256);
    ASSERT_EQ(api->uartReadAsync(received::onData, buffer.data(), static_cast<unsigned int>(buffer.size()), &rx),
              PavixOk);
    std::atomic<bool> stop{false};
    std::atomic<int> writeStatus{PavixOk};
    std::thread writer([&] { streamUntil(stop, writeStatus); });
    ASSERT_TRUE(eventually([&] { return rx.size() >= 512; }, 5s));

    api->closeDevice();
    const int callsAtClose = rx.calls.load();
    stop = true;
    writer.join();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rx.calls.load(), callsAtClose);
    unsigned char b[1] = {1};
    EXPECT_EQ(api->uartWrite(b, 1), PavixErrDeviceNotOpened);
}

// An opened port that leaves while data streams: one removal, reception ends, and the client
// is told there is nothing open any more.
TEST_F(UartClient, UnplugWhileDataStreamsIntoTheCallback) {
    openLoopBack("ttyACM44");
    received rx;
    std::vector<unsigned char> buffer(256);
    ASSERT_EQ(api->uartReadAsync(received::onData, buffer.data(), static_cast<unsigned int>(buffer.size()), &rx),
              PavixOk);
    std::atomic<bool> stop{false};
    std::atomic<int> writeStatus{PavixOk};
    std::thread writer([&] { streamUntil(stop, writeStatus); });
    ASSERT_TRUE(eventually([&] { return rx.size() >= 512; }, 5s));

    bench().unplug(*probe);
    EXPECT_TRUE(eventually([&] { return events.disconnected.load() == 1; }, 10s));
    stop = true;
    writer.join();
    const int callsAfterRemoval = rx.calls.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rx.calls.load(), callsAfterRemoval);
    unsigned char b[1] = {1};
    EXPECT_EQ(api->uartWrite(b, 1), PavixErrDeviceNotOpened);
    EXPECT_EQ(events.disconnected.load(), 1);
}

}  // namespace
