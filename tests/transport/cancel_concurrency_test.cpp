// cancelTransfer() from another thread while an exchange runs on the device's thread.
#include "transport_support.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "inproc/inproc_device.h"
#include "model/generic_model.h"
#include "model/generic_probes.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

using morvane::devicemgrapi::devmgr_exception;
using morvane::devices::transport_bulk;
using morvane::devices::transport_hid;
using morvane::devices::usb_transport;
using morvane::logger::logmgr;
using morvane::logger::logmsg;
using namespace pavix_bench;

namespace {

// Signals once the exchange has logged its second wait answer: it is then inside its read loop.
class second_wait_sink : public morvane::logger::logsink {
public:
    void putString(const logmsg&, const std::string& line) override {
        if (line.find("WAIT Read retry N = 2 ") == std::string::npos) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen = true;
        m_cv.notify_all();
    }
    void waitForIt() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_seen; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_seen = false;
};


// A HID transport whose silent reads end sooner, so draining after a probe reset is quick.
class quick_hid : public transport_hid {
public:
    quick_hid(std::shared_ptr<morvane::devices::usbdevice> dev, logmgr& log) : transport_hid(std::move(dev), log) {
        setReportTimeout(300);
    }
};

// A generic probe behind an open HID (parameter true) or bulk transport, with the log sink
// that tells when an exchange is inside its read loop.
class CancelFromAnotherThread : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        hid = GetParam();
        log.setSink(logmsg::msgtype::Debug, sink);
        log.setLevel(logmsg::msgtype::Debug, 1);
        probe = makeProbe(hid ? genericHidProbe() : genericBulkProbe());
        auto dev = std::make_shared<inproc_usbdevice>(probe, 0);
        if (hid) {
            t = std::make_unique<quick_hid>(dev, log);
        } else {
            dev->setConfiguration(1);
            t = std::make_unique<transport_bulk>(dev, log, 0x02, 0x82);
        }
        t->open();
    }

    bool hid = true;
    logmgr log;
    std::shared_ptr<second_wait_sink> sink = std::make_shared<second_wait_sink>();
    std::shared_ptr<virtual_probe> probe;
    std::unique_ptr<usb_transport> t;
};

TEST_P(CancelFromAnotherThread, StopsALongExchangeAndIsConsumed) {
    // Wait answers for about a minute: the exchange only ends early if the cancel stops it.
    auto& fw = probe->modelAs<generic_model>();
    fw.script(fault::waitsEvery(30000, 2));

    auto exchange = std::async(std::launch::async, [&] {
        std::vector<unsigned char> buf{0x88, 0x01};
        t->transmitDataResponseCheck(buf, buf, true, false);
    });
    sink->waitForIt();
    std::thread canceller([&] { t->cancelTransfer(); });
    canceller.join();
    try {
        exchange.get();
        FAIL() << "the exchange was not cancelled";
    } catch (const devmgr_exception& e) {
        EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_CANCELLED);
        EXPECT_STREQ(e.what(), "USB data transfer was canceled");
    }

    // The probe forgets the rest of the burst (a reset); the cancel was used up by the one
    // exchange, and the next one only waits out one silent read for the owed answer.
    probe->discard(hid ? channel::hid(0) : channel::bulk(0x82));
    std::vector<unsigned char> buf{0x88, 0x02, 0x22};
    t->transmitDataResponseCheck(buf, buf, true, false);
    EXPECT_EQ(buf[0], 0x88);
    EXPECT_EQ(buf[1], 0x00);
    EXPECT_EQ(buf[2], 0x22);
}

// The probe finishes the cancelled command anyway: its remaining WAITs and its last answer,
// all with the same code, must not become the answer of the next command with that code.
TEST_P(CancelFromAnotherThread, TheCancelledCommandsLateAnswersAreNotTheNextOnes) {
    auto& fw = probe->modelAs<generic_model>();
    fw.script(fault::waitsEvery(40, 5));

    auto exchange = std::async(std::launch::async, [&] {
        std::vector<unsigned char> buf{0x88, 0x01, 0x11};
        t->transmitDataResponseCheck(buf, buf, true, false);
    });
    sink->waitForIt();
    t->cancelTransfer();
    EXPECT_THROW(exchange.get(), devmgr_exception);

    std::vector<unsigned char> buf{0x88, 0x02, 0x22};
    t->transmitDataResponseCheck(buf, buf, true, false);
    ASSERT_GE(buf.size(), 3u);
    EXPECT_EQ(std::vector<unsigned char>(buf.begin(), buf.begin() + 3), (std::vector<unsigned char>{0x88, 0x00, 0x22}));
    // And the channel is in step again: the next answer is the next command's.
    std::vector<unsigned char> again{0x88, 0x03, 0x33};
    t->transmitDataResponseCheck(again, again, true, false);
    ASSERT_GE(again.size(), 3u);
    EXPECT_EQ(std::vector<unsigned char>(again.begin(), again.begin() + 3),
              (std::vector<unsigned char>{0x88, 0x00, 0x33}));
}

INSTANTIATE_TEST_SUITE_P(Transports, CancelFromAnotherThread, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Hid" : "Bulk"); });

// Cancels raced against a stream of short exchanges: each raise cancels exactly one exchange.
// The canceller raises again only once two exchanges have ended after its last raise; the
// second of them began after the raise, so by then the raise has been used up: it is neither
// lost nor merged into the next one, nor does it stay raised for later exchanges.
TEST(CancelRace, EveryRaiseCancelsExactlyOneExchange) {
    logmgr log;
    auto probe = makeProbe(genericHidProbe());
    auto dev = std::make_shared<inproc_usbdevice>(probe, 0);
    transport_hid t(dev, log);
    t.open();

    constexpr int Raises = 100;
    std::atomic<int> ended{0};
    std::atomic<bool> done{false};
    std::thread canceller([&] {
        for (int r = 0; r < Raises; ++r) {
            t.cancelTransfer();
            const int mark = ended.load();
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (ended.load() < mark + 2 && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        done.store(true);
    });
    int cancelled = 0;
    int exchanges = 0;
    int otherErrors = 0;
    while (!done.load()) {
        std::vector<unsigned char> buf{0x89, uint8_t(exchanges)};
        try {
            t.transmitDataResponseCheck(buf, buf, false, false);
            EXPECT_EQ(buf[0], 0x89);
        } catch (const devmgr_exception& e) {
            if (e.getErrorCode() == devmgr_exception::ERR_CANCELLED) ++cancelled;
            else ++otherErrors;
        }
        ++exchanges;
        ended.fetch_add(1);
    }
    canceller.join();
    EXPECT_EQ(otherErrors, 0);
    EXPECT_EQ(cancelled, Raises) << "in " << exchanges << " exchanges";
    // Nothing is left raised, and a raise after the last exchange stays pending for the next one.
    std::vector<unsigned char> buf{0x89, 0};
    EXPECT_NO_THROW(t.transmitDataResponseCheck(buf, buf, false, false));
    t.cancelTransfer();
    EXPECT_THROW(t.transmitDataResponseCheck(buf, buf, false, false), devmgr_exception);
}

}  // namespace
