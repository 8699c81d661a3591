// Two client threads reading one serial port at once (a hot-plug storm's clients did, through
// one library object): the port's reads share one I/O context, timer and read state. Each
// read must end within its time-out or with data, and every byte the far end sends must reach
// exactly one reader.
#include "uart/uart_rig.h"

#include "DeviceMgr/api/devmgr_exception.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

using namespace uart_test;
using morvane::devicemgrapi::devmgr_exception;

namespace {

class UartReaders : public uart_rig {
protected:
    void SetUp() override {
        uart_rig::SetUp();
        m_uart->enable();
    }
    // Runs `body` on two threads; a read left hanging fails the case instead of the suite.
    void onTwoThreads(const std::function<void()>& body) {
        std::atomic<int> finished{0};
        std::thread a([&] {
            body();
            ++finished;
        });
        std::thread b([&] {
            body();
            ++finished;
        });
        if (!waitUntil([&] { return finished.load() == 2; }, 20000)) {
            std::fprintf(stderr, "a read never returned: two readers hang on one port\n");
            std::fflush(nullptr);
            std::_Exit(1);
        }
        a.join();
        b.join();
    }
};

// Whole-buffer reads while the far end sends less than a buffer now and then: each read ends
// with its data or by its time-out.
TEST_F(UartReaders, EachReadEndsWithDataOrByItsTimeOut) {
    std::atomic<bool> stop{false};
    std::thread far([&] {
        while (!stop) {
            m_line->send(bytes{'p', 'i', 'n', 'g'});
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    std::atomic<int> ended{0}, failed{0};
    onTwoThreads([&] {
        bytes buf(8);
        for (int i = 0; i < 100; ++i) {
            try {
                m_uart->read(buf, 5);
                ++ended;
            } catch (const devmgr_exception& e) {
                (e.getErrorCode() == devmgr_exception::ERR_TIMEOUT ? ended : failed)++;
            }
        }
    });
    stop = true;
    far.join();
    EXPECT_EQ(ended.load(), 200);
    EXPECT_EQ(failed.load(), 0);
}

TEST_F(UartReaders, EveryByteSentReachesExactlyOneReader) {
    bytes sent(240);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<unsigned char>(i);
    std::atomic<bool> done{false};
    std::thread far([&] {
        for (size_t at = 0; at < sent.size(); at += 6) {
            m_line->send(bytes(sent.begin() + at, sent.begin() + at + 6));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::mutex mutex;
    bytes got;
    onTwoThreads([&] {
        bytes buf(4);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done && std::chrono::steady_clock::now() < end) {
            try {
                const unsigned n = m_uart->readSinglePacket(buf, 10);
                std::lock_guard<std::mutex> lock(mutex);
                got.insert(got.end(), buf.begin(), buf.begin() + std::min<size_t>(n, buf.size()));
                if (got.size() >= sent.size()) done = true;
            } catch (const devmgr_exception&) {
            }
        }
    });
    far.join();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, sent);
}

}  // namespace
