// A slave stretching the clock for three seconds, announced by a WAIT answer every 500 ms,
// and a cancel from another thread while the transfer waits.
#include "bridge_support.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace bridge_test;
using namespace morvane::devicemgrapi;
using pavix_bench::bytes;
using pavix_bench::tallvex3_model;

namespace {

constexpr uint8_t kStretcher = tallvex3_model::kStretcherAddress;

// Joins however the test leaves.
class joined {
public:
    template <typename F>
    explicit joined(F&& f) : m_thread(std::forward<F>(f)) {}
    ~joined() {
        if (m_thread.joinable()) m_thread.join();
    }
    joined(const joined&) = delete;
    joined& operator=(const joined&) = delete;

private:
    std::thread m_thread;
};

class Stretch : public ::testing::TestWithParam<path> {};

// Each WAIT answer opens a new answer window, so a stretch longer than one bulk read (2 s)
// passes; the WAIT answers are reads, not new commands.
TEST_P(Stretch, LongStretchPasses) {
    tl3_bench bench(GetParam());
    auto& bridge = bench.enabled();
    bench.fw().setStretch(std::chrono::milliseconds(3000), std::chrono::milliseconds(500));
    bytes got(4, 0xEE);
    bool ack = false;
    bridge.i2cReadData(i2c_start, i2c_stop, kStretcher, got, ack);
    EXPECT_TRUE(ack);
    const bytes regs = bench.fw().stretcherRegisters();
    EXPECT_EQ(got, bytes(regs.begin(), regs.begin() + 4));
    EXPECT_EQ(bench.fw().commandCount(0x88), 1u);
}

// A cancel from another thread while the transfer waits on the slave ends it with
// ERR_CANCELLED at the next answer.
TEST_P(Stretch, CancelFromAnotherThread) {
    tl3_bench bench(GetParam());
    auto& bridge = bench.enabled();
    auto& fw = bench.fw();
    fw.setStretch(std::chrono::milliseconds(3000), std::chrono::milliseconds(500));
    std::atomic<bool> done{false};
    joined canceller([&] {
        // Once the command is with the probe, the transfer is in its wait.
        while (!done.load() && fw.commandCount(0x88) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        bridge.cancelTransfer();
    });
    bytes got(4, 0xEE);
    bool ack = false;
    try {
        bridge.i2cReadData(i2c_start, i2c_stop, kStretcher, got, ack);
        ADD_FAILURE() << "not cancelled";
    } catch (const devmgr_exception& e) {
        EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_CANCELLED);
        EXPECT_STREQ(e.what(), "USB data transfer was canceled");
    }
    done = true;
    EXPECT_EQ(got, bytes(4, 0xEE));
}

INSTANTIATE_TEST_SUITE_P(Paths, Stretch, ::testing::Values(path::hid, path::bulk),
                         [](const auto& info) { return pathName(info.param); });

}  // namespace
