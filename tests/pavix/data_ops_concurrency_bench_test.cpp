// A transfer held up by a slave that stretches the clock (the probe answers WAIT again and
// again) on a third-generation virtual probe, as a client of libpavix.so: another thread
// cancels it, or the probe is unplugged under it.
#include "Pavix/Pavix.h"
#include "support/client_fixture.h"
#include "umockdev/bench_fixture.h"

#include "model/tallvex3_model.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using pavix_bench::tallvex3_model;
using clock_type = std::chrono::steady_clock;

// The model's clock-stretching slave answers at this address.
constexpr uint8_t kStretcher = tallvex3_model::kStretcherAddress;
// The probe keeps answering WAIT for this long; the cancel test waits the same time afterwards.
constexpr int kStretchMs = 1500;

// A thread-safe log collector; the cancel and unplug threads can make the library log while the
// test thread reads.
struct lines {
    std::mutex mutex;
    std::vector<std::string> all;
    static void onLine(const char* line, PavixLogLevel, void* u) {
        auto* self = static_cast<lines*>(u);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->all.emplace_back(line);
    }
    bool has(const std::string& l) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(all.begin(), all.end(), l) != all.end();
    }
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string s;
        for (const auto& l : all) s += l;
        return s;
    }
};

// Polls every 5 ms until cond holds or the limit passes, then checks once more so a late success
// still counts.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto end = clock_type::now() + limit;
    while (clock_type::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// Joins however the test leaves.
class joined {
public:
    template <typename F>
    explicit joined(F&& f) : m_thread(std::forward<F>(f)) {}
    // Joining in the destructor lets an ASSERT leave the test early; a joinable std::thread
    // destroyed unjoined would call std::terminate.
    ~joined() {
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::thread m_thread;
};

long long msSince(clock_type::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count();
}

class StretchedTransfer : public bench_probes::client_fixture, public ::testing::WithParamInterface<uint16_t> {
protected:
    void openProbe() {
        auto d = pavix_bench::familyProbe(pavix_bench::readFamilies(pavix_bench::defaultDevdbPath()), "Tallvex3",
                                          GetParam());
        d.serial = "STR" + std::to_string(::getpid());
        probe = plug(d);
        // Stretches for 1500 ms and sends WAIT every 200 ms.
        fw().setStretch(std::chrono::milliseconds(kStretchMs), std::chrono::milliseconds(200));
        api = createPavix();
        api->setLogCallback(lines::onLine, &log, PavixLogInfo);
        ASSERT_EQ(api->initialize(PavixDevTallvex3, nullptr), PavixOk);
        const std::string name = "Tallvex3-" + d.serial;
        ASSERT_GE(api->openDevice(name.c_str()), 0) << log.text();
        fw().clearRecords();
    }
    tallvex3_model& fw() { return probe->modelAs<tallvex3_model>(); }
    // Until the stretched command is with the probe.
    void awaitTransfer() {
        while (fw().commandCount(0x88) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // inside the WAIT answers
    }

    std::shared_ptr<pavix_bench::virtual_probe> probe;
    lines log;
};

// The cancel thread waits until the transfer's 0x88 packet is with the probe, then cancels from
// outside the transfer.
TEST_P(StretchedTransfer, CancelFromAnotherThread) {
    openProbe();
    std::atomic<long long> cancelledAt{0};
    const auto t0 = clock_type::now();
    // Set by the cancel thread and checked only after the canceller is joined.
    std::atomic<int> cancelResult{1};
    joined canceller([&] {
        awaitTransfer();
        cancelledAt = msSince(t0);
        cancelResult = api->cancelTransfer();
    });
    unsigned char out[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    const int rc = api->i2cDataTransfer(kStretcher, 0xB, 4, nullptr, 0, out, 5, 0);
    const long long returnedAt = msSince(t0);
    // The cancel ends the transfer before the stretch runs out.
    EXPECT_EQ(rc, PavixErrTransferCanceled) << log.text();
    EXPECT_TRUE(log.has("Error: Error =  USB data transfer was canceled\r\n")) << log.text();
    std::printf("%s: cancel at %lld ms, transfer returned at %lld ms (stretch 1500 ms, WAIT every 200 ms)\n",
                GetParam() == 0xF152 ? "bulk" : "HID", cancelledAt.load(), returnedAt);
    // The cancel was taken by that transfer: the next one runs, once the late answers of the
    // abandoned transaction are in (the transport reads them away first).
    std::this_thread::sleep_for(std::chrono::milliseconds(kStretchMs));
    // Run after the abandoned transaction's late answers have come in, to show the cancel was used
    // up by the earlier transfer.
    unsigned char spiOut[4] = {0x9F, 0, 0, 0}, spiIn[4];
    EXPECT_EQ(api->spiDataTransfer(0x3, spiOut, spiIn, 4, 0), PavixOk) << log.text();
    EXPECT_EQ(cancelResult.load(), PavixOk);
}

TEST_P(StretchedTransfer, UnplugDuringTheTransfer) {
    openProbe();
    // Removes the probe while the transfer is held in WAIT answers.
    joined unplugger([&] {
        awaitTransfer();
        bench().unplug(*probe);
    });
    unsigned char out[5];
    const int rc = api->i2cDataTransfer(kStretcher, 0xB, 4, nullptr, 0, out, 5, 0);
    // The transfer fails; its exact error is not fixed here.
    EXPECT_LT(rc, 0) << log.text();
    // The removal closes the device once the transfer has let go of it.
    EXPECT_TRUE(eventually([&] { return api->cancelTransfer() == PavixErrDeviceNotOpened; },
                           std::chrono::seconds(15)))
        << log.text();
    // After removal, transfers and parameter queries report the device as not opened.
    EXPECT_EQ(api->i2cDataTransfer(kStretcher, 0xB, 4, nullptr, 0, out, 5, 0), PavixErrDeviceNotOpened);
    char text[16];
    EXPECT_EQ(api->getI2cParam(PavixI2cTransactionState, text, sizeof text, 0), PavixErrDeviceNotOpened);
}

// The same two product ids as the data tests, named "Bulk" and "Hid".
INSTANTIATE_TEST_SUITE_P(Paths, StretchedTransfer, ::testing::Values(0xF151, 0xF152),
                         [](const auto& info) { return info.param == 0xF152 ? std::string("Bulk") : std::string("Hid"); });

}  // namespace
