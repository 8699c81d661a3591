// The UART bridge's two threads: the client's and the reception thread.
#include "uart_rig.h"

#include <atomic>
#include <mutex>

using namespace uart_test;

namespace {

class UartThreads : public uart_rig {
protected:
    void SetUp() override {
        uart_rig::SetUp();
        m_uart->enable();
    }
    void TearDown() override {
        m_stop = true;
        if (m_far.joinable()) m_far.join();
        uart_rig::TearDown();
    }
    // The far end echoes whatever it receives.
    void echo() {
        m_far = std::thread([this] {
            unsigned char buf[4096];
            const int fd = m_line->master();
            while (!m_stop) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n > 0) {
                    m_line->send(bytes(buf, buf + n));
                    continue;
                }
                pollfd p{fd, POLLIN, 0};
                poll(&p, 1, 5);
            }
        });
    }
    // The far end sends without pause.
    void stream() {
        m_far = std::thread([this] {
            const bytes chunk = pattern(256);
            const int fd = m_line->master();
            while (!m_stop) {
                if (::write(fd, chunk.data(), chunk.size()) < 0) {
                    pollfd p{fd, POLLOUT, 0};
                    poll(&p, 1, 5);
                }
            }
        });
    }

    std::atomic<bool> m_stop{false};
    std::thread m_far;
};

TEST_F(UartThreads, WriteWhileTheThreadReads) {
    echo();
    std::mutex mutex;
    bytes got;
    bytes buf(64);
    m_uart->readAsync(buf, [&](bytes& data, unsigned n) {
        std::lock_guard<std::mutex> lock(mutex);
        got.insert(got.end(), data.begin(), data.begin() + n);
    });
    bytes sent;
    for (unsigned i = 0; i < 200; ++i) {
        const bytes chunk = pattern(1 + i % 97, i);
        m_uart->write(chunk);
        sent.insert(sent.end(), chunk.begin(), chunk.end());
    }
    EXPECT_TRUE(waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return got.size() >= sent.size();
        },
        10000));
    m_uart->stopAsyncRead();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
}

// The device manager destroys a removed device while holding its own lock; the delivery
// waits for that lock. It gives up once reception is stopping, so the destruction returns.
TEST_F(UartThreads, DestroyingTheDeviceWhileTheCallbackWaitsForItsLock) {
    std::recursive_mutex managerLock;
    std::atomic<bool> waiting{false}, gaveUp{false};
    std::atomic<int> delivered{0};
    auto* uart = m_uart.get();
    bytes buf(8);
    m_uart->readAsync(buf, [&, uart](bytes&, unsigned) {
        waiting = true;
        while (!managerLock.try_lock()) {
            if (!uart->isReadingAsync()) {
                gaveUp = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::lock_guard<std::recursive_mutex> held(managerLock, std::adopt_lock);
        ++delivered;
    });
    {
        std::lock_guard<std::recursive_mutex> hold(managerLock);
        m_line->send({1, 2, 3});
        ASSERT_TRUE(waitUntil([&] { return waiting.load(); }));
        m_uart.reset();
        m_device.reset();
    }
    EXPECT_TRUE(gaveUp.load());
    EXPECT_EQ(delivered.load(), 0);
    EXPECT_GE(logIndex("serial_device::~serial_device exitttyRIG0"), 0);
}

// Starting and stopping reception, and reading between, while the far end never pauses.
TEST_F(UartThreads, StartStopAndReadWhileDataStreams) {
    stream();
    std::atomic<size_t> total{0};
    for (int round = 0; round < 30; ++round) {
        bytes buf(round % 2 ? 7 : 512);
        m_uart->readAsync(buf, [&](bytes&, unsigned n) { total += n; });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (round % 3 == 0) {
            m_uart->stopAsyncRead();
        } else {
            bytes rd(16);
            ASSERT_EQ(m_uart->read(rd, 2000), 16u);
        }
    }
    m_uart->stopAsyncRead();
    EXPECT_GT(total.load(), 0u);
    m_stop = true;
    m_far.join();
    m_uart->disable();
}

// disable() while the reception thread is inside a read: reception ends before the port
// closes, so the two threads never touch the port at once.
TEST_F(UartThreads, DisableWhileReceiving) {
    stream();
    for (int round = 0; round < 20; ++round) {
        if (!m_uart->isEnabled()) m_uart->enable();
        std::atomic<size_t> total{0};
        bytes buf(64);
        m_uart->readAsync(buf, [&](bytes&, unsigned n) { total += n; });
        ASSERT_TRUE(waitUntil([&] { return total.load() > 0; }));
        m_uart->disable();
        EXPECT_FALSE(m_uart->isEnabled());
        EXPECT_FALSE(m_uart->isReadingAsync());
    }
}

}  // namespace
