// The transports against the in-process virtual probe, both USB paths.
#include "transport_support.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "inproc/inproc_device.h"
#include "model/generic_model.h"
#include "model/generic_probes.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>

using morvane::devicemgrapi::devmgr_exception;
using morvane::devices::transport_hid;
using morvane::devices::usb_transport;
using morvane::logger::logmgr;
using morvane::logger::logmsg;
using namespace pavix_bench;
using namespace transport_test;

namespace {

using code_t = devmgr_exception::ErrorCode;

// Selects the transport that on_probe builds; pathName turns it into the prefix of each
// parameterised test's name.
enum class path { hid, bulk };

std::string pathName(path p) { return p == path::hid ? "Hid" : "Bulk"; }

// A transport over a fresh in-process generic probe.
class on_probe {
public:
    // Bulk needs setConfiguration(1) before its transport opens, and HID does not. Only the
    // pointer for the chosen path is set, so stepClock() touches just that transport's clock.
    explicit on_probe(path p) {
        probe = makeProbe(p == path::hid ? genericHidProbe() : genericBulkProbe());
        dev = std::make_shared<inproc_usbdevice>(probe, 0);
        if (p == path::hid) {
            auto t = std::make_unique<clocked_hid>(dev, log);
            hid = t.get();
            transport = std::move(t);
        } else {
            dev->setConfiguration(1);
            auto t = std::make_unique<clocked_bulk>(dev, log, 0x02, 0x82);
            bulk = t.get();
            transport = std::move(t);
        }
        transport->open();
    }
    generic_model& fw() { return probe->modelAs<generic_model>(); }
    // Must run before the exchange: the transport reads whichever clock is set when it runs.
    void stepClock() {
        if (hid) hid->setClock(&secondPerReading);
        if (bulk) bulk->setClock(&secondPerReading);
    }

    logmgr log;
    std::shared_ptr<virtual_probe> probe;
    std::shared_ptr<inproc_usbdevice> dev;
    std::unique_ptr<usb_transport> transport;
    clocked_hid* hid = nullptr;
    clocked_bulk* bulk = nullptr;
};

struct outcome {
    // When empty, the case expects success and checks `status`; otherwise it checks the code and
    // `text`.
    std::optional<code_t> error;  // none: the exchange succeeds
    std::string text;             // the error's text
    uint8_t status = 0;           // byte 1 of the answer returned
};
outcome ok(uint8_t status) { return {std::nullopt, {}, status}; }
outcome fails(code_t code, std::string text) { return {code, std::move(text), 0}; }

// Builds the failure text for command 0x88; the attempt count comes as a string, so "101" gives
// "... Num attempts = '101'".
std::string timeoutText(const char* attempts) {
    return std::string("Timeout of Response read for '0x88' command. Num attempts = '") + attempts + "'";
}

struct check_case {
    const char* name;
    std::vector<fault> script;
    bool waitStatus;
    // Without it, the transport's real clock is used, and no case here reaches the ten-second
    // window.
    bool stepClock;  // every clock reading one second after the previous
    outcome expect;
};

// Case "HundredAndFirstStaleAnswerFails" fails with 101 attempts, so the limit is 100 discarded
// mismatches. The two 30-wait cases differ only in the wait flag: with it, every wait answer is
// read past; without it, the first wait answer comes back with status 0x01.
const check_case kCheckCases[] = {
    {"Echo", {}, false, false, ok(0x00)},
    {"HundredStaleAnswersThenTheRealOne", {fault::stale(100)}, false, false, ok(0x00)},
    {"HundredAndFirstStaleAnswerFails", {fault::stale(101)}, false, false,
     fails(devmgr_exception::ERR_COMMAND_FAILED, timeoutText("101"))},
    {"WaitAnswersHonouredWhenAsked", {fault::waits(3)}, true, false, ok(0x00)},
    {"WaitAnswerReturnedWhenNotAsked", {fault::waits(3)}, false, false, ok(0x01)},
    // Thirty seconds of waits: each wait answer opens a new window.
    {"EveryWaitRestartsTheWindow", {fault::waits(30)}, true, true, ok(0x00)},
    // Stale answers do not: the eleventh reading is past ten seconds.
    {"StaleAnswersRunTheWindowOut", {fault::stale(50)}, true, true,
     fails(devmgr_exception::ERR_COMMAND_FAILED, timeoutText("11"))},
    // Without the wait flag the first wait answer is the answer, whatever the clock.
    {"WaitNotAskedEndsBeforeTheWindow", {fault::waits(30)}, false, true, ok(0x01)},
};

class ResponseCheck : public ::testing::TestWithParam<std::tuple<path, check_case>> {};

TEST_P(ResponseCheck, Table) {
    // Each fault of the script is queued on the probe before the clock is switched and the
    // exchange starts.
    const auto& [p, c] = GetParam();
    on_probe bench(p);
    for (const auto& f : c.script) bench.fw().script(f);
    if (c.stepClock) bench.stepClock();

    // Callers pass one vector for the command and its answer.
    std::vector<unsigned char> buf{0x88, 0x12, 0x34, 0x56};
    if (c.expect.error) {
        try {
            bench.transport->transmitDataResponseCheck(buf, buf, c.waitStatus, false);
            FAIL() << "no error";
        } catch (const devmgr_exception& e) {
            EXPECT_EQ(e.getErrorCode(), *c.expect.error);
            EXPECT_STREQ(e.what(), c.expect.text.c_str());
        }
    } else {
        // On success the answer replaces the command in the same vector. Bytes 2 and 3 must still
        // be the echo of 0x34 0x56, while byte 1 carries the expected status.
        bench.transport->transmitDataResponseCheck(buf, buf, c.waitStatus, false);
        ASSERT_GE(buf.size(), 4u);
        EXPECT_EQ(buf[0], 0x88);
        EXPECT_EQ(buf[1], c.expect.status);
        EXPECT_EQ(buf[2], 0x34);
        EXPECT_EQ(buf[3], 0x56);
    }
    // Never sent again, whatever came back.
    EXPECT_EQ(bench.fw().receivedCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, ResponseCheck,
                         ::testing::Combine(::testing::Values(path::hid, path::bulk), ::testing::ValuesIn(kCheckCases)),
                         [](const auto& info) {
                             // The test name joins path and case, for example "HidEcho" or
                             // "BulkHundredAndFirstStaleAnswerFails".
                             return pathName(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

struct execute_case {
    const char* name;
    std::vector<fault> script;
    outcome expect;
};

// For transmitExecuteData, 101 stale answers produce "202" attempts: each discarded answer is
// counted once as an attempt and once as a mismatch.
const execute_case kExecuteCases[] = {
    // With one vector for command and answer, the stale answer must not be compared with itself.
    {"StaleAnswersSkippedInPlace", {fault::stale(2)}, ok(0x00)},
    {"HundredStaleAnswers", {fault::stale(100)}, ok(0x00)},
    // Attempts and mismatches both count the discarded answers.
    {"HundredAndFirstStaleAnswerFails", {fault::stale(101)},
     fails(devmgr_exception::ERR_COMMAND_FAILED, timeoutText("202"))},
    {"WaitStatusIsNotLookedAt", {fault::waits(2)}, ok(0x01)},
};

class ExecuteData : public ::testing::TestWithParam<std::tuple<path, execute_case>> {};

TEST_P(ExecuteData, Table) {
    const auto& [p, c] = GetParam();
    on_probe bench(p);
    for (const auto& f : c.script) bench.fw().script(f);
    // The command is three bytes here; the checks expect byte 2 (0x06) to survive in the echo.
    std::vector<unsigned char> buf{0x88, 0x05, 0x06};
    if (c.expect.error) {
        try {
            bench.transport->transmitExecuteData(buf, buf, false);
            FAIL() << "no error";
        } catch (const devmgr_exception& e) {
            EXPECT_EQ(e.getErrorCode(), *c.expect.error);
            EXPECT_STREQ(e.what(), c.expect.text.c_str());
        }
    } else {
        bench.transport->transmitExecuteData(buf, buf, false);
        EXPECT_EQ(buf[0], 0x88);
        EXPECT_EQ(buf[1], c.expect.status);
        EXPECT_EQ(buf[2], 0x06);
    }
    EXPECT_EQ(bench.fw().receivedCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, ExecuteData,
                         ::testing::Combine(::testing::Values(path::hid, path::bulk), ::testing::ValuesIn(kExecuteCases)),
                         [](const auto& info) {
                             return pathName(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

class OnBothPaths : public ::testing::TestWithParam<path> {};

// Checks both the cancel code and its fixed text, so a different failure does not pass as a
// cancel.
void expectCancelled(const std::function<void()>& fn) {
    try {
        fn();
        FAIL() << "not cancelled";
    } catch (const devmgr_exception& e) {
        EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_CANCELLED);
        EXPECT_STREQ(e.what(), "USB data transfer was canceled");
    }
}

TEST_P(OnBothPaths, PendingCancelSkipsUncancellableExchangesAndIsConsumedOnce) {
    on_probe bench(GetParam());
    auto& t = *bench.transport;
    std::vector<unsigned char> cfg{0x84, 0};
    std::vector<unsigned char> i2c{0x88, 0};
    std::vector<unsigned char> buffer{0x7F, 0};

    // After the raise, the two exchanges with their last flag set run normally. The first one
    // without it is cancelled, and the one after that succeeds, which shows the raise was used up
    // once.
    t.cancelTransfer();
    t.transmitDataResponseCheck(cfg, cfg, false, true);
    t.transmitExecuteData(buffer, buffer, true);
    expectCancelled([&] { t.transmitDataResponseCheck(i2c, i2c, true, false); });
    // The cancelled exchange may have changed the vector, so the command is rebuilt before it is
    // sent again.
    i2c = {0x88, 0};
    t.transmitDataResponseCheck(i2c, i2c, true, false);
    EXPECT_EQ(i2c[0], 0x88);

    t.cancelTransfer();
    t.cancelTransfer();  // raising it twice is still one cancel
    expectCancelled([&] { t.transmitExecuteData(buffer, buffer, false); });
    buffer = {0x7F, 0};
    t.transmitExecuteData(buffer, buffer, false);
    EXPECT_EQ(buffer[0], 0x7F);
}

// transmitData returns whatever is read, with no check against the command. The stale answer, 0x88
// ^ 0xFF, comes back as is. cmd stays unchanged because the answer goes into a separate vector.
TEST_P(OnBothPaths, TransmitDataChecksNothing) {
    on_probe bench(GetParam());
    bench.fw().script(fault::stale(1));
    std::vector<unsigned char> cmd{0x88, 1}, resp;
    bench.transport->transmitData(cmd, resp);
    ASSERT_FALSE(resp.empty());
    EXPECT_EQ(resp[0], 0x88 ^ 0xFF);
    EXPECT_EQ(cmd, (std::vector<unsigned char>{0x88, 1}));
}

// Only status 0x01 asks the host to wait; any other status on the command's own answer
// (an error the firmware reports) is the answer, returned at once.
TEST_P(OnBothPaths, OnlyStatusOneIsAWait) {
    for (uint8_t status : {0x02, 0x80, 0xFF}) {
        on_probe bench(GetParam());
        bench.stepClock();  // a misread wait would then run out its window in a few reads
        // Scripts a fixed answer for code 0x88 with the given status in byte 1.
        bench.fw().reply(0x88, {0x88, status, 0x34, 0x56});
        std::vector<unsigned char> buf{0x88, 0x12, 0x34, 0x56};
        // The wait flag is set, yet these statuses end the exchange after one command and one
        // answer.
        bench.transport->transmitDataResponseCheck(buf, buf, true, false);
        ASSERT_GE(buf.size(), 2u);
        EXPECT_EQ(buf[1], status);
        EXPECT_EQ(bench.fw().receivedCount(), 1u);
    }
}

TEST_P(OnBothPaths, OpenCloseForwardToTheDevice) {
    on_probe bench(GetParam());
    EXPECT_TRUE(bench.transport->isOpen());
    // isHid() follows the path the transport was built for.
    EXPECT_EQ(bench.transport->isHid(), GetParam() == path::hid);
    bench.transport->close();
    EXPECT_FALSE(bench.transport->isOpen());
    // Closing the transport closes the device object too, and reopening it opens the device again.
    EXPECT_FALSE(bench.dev->isOpen());
    bench.transport->open();
    EXPECT_TRUE(bench.dev->isOpen());
}

INSTANTIATE_TEST_SUITE_P(Transports, OnBothPaths, ::testing::Values(path::hid, path::bulk),
                         [](const auto& info) { return pathName(info.param); });

TEST(TransportBulk, TransferErrorsPassThroughUnchanged) {
    on_probe bench(path::bulk);
    bench.fw().script(fault::noAnswer());
    std::vector<unsigned char> buf{0x86, 0};
    try {
        // With no answer, the bulk device's own timeout passes through with its code and text, and
        // is not turned into ERR_COMMAND_FAILED.
        bench.transport->transmitDataResponseCheck(buf, buf, false, true);
        FAIL() << "no error";
    } catch (const devmgr_exception& e) {
        EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_TIMEOUT);
        EXPECT_STREQ(e.what(), "Timeout in receiveBuildPacket()");
    }
    // A stalled endpoint surfaces as ERR_PIPE in the same way.
    bench.fw().script(fault::stall());
    buf = {0x86, 0};
    try {
        bench.transport->transmitDataResponseCheck(buf, buf, false, true);
        FAIL() << "no error";
    } catch (const devmgr_exception& e) {
        EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_PIPE);
    }
}

TEST(TransportHid, DeviceWithoutReportChannelIsMalformed) {
    logmgr log;
    auto bulkDev = std::make_shared<inproc_usbdevice>(makeProbe(genericBulkProbe()), 0);
    // Both the bulk-only device and a null pointer are rejected in the constructor with the same
    // code and text.
    for (auto dev : {std::shared_ptr<morvane::devices::usbdevice>(bulkDev), std::shared_ptr<morvane::devices::usbdevice>()}) {
        try {
            transport_hid t(dev, log);
            FAIL() << "accepted";
        } catch (const devmgr_exception& e) {
            EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_MALFORMED_DEVICE);
            EXPECT_STREQ(e.what(), "Malformed USB device - no HID interface found");
        }
    }
}

TEST(TransportLog, RetriesAndBothEndsOfTheExchangeAreLogged) {
    on_probe bench(path::hid);
    auto sink = std::make_shared<capture_sink>();
    bench.log.setSink(logmsg::msgtype::Debug, sink);
    bench.log.setLevel(logmsg::msgtype::Debug, 1);
    // The first exchange gets three wait answers, the second one stale answer, and the third 101
    // stale answers, which is one over the limit.
    bench.fw().script({fault::waits(3), fault::stale(1), fault::stale(101)});

    std::vector<unsigned char> buf{0x88, 0x12, 0x34, 0x56};
    bench.transport->transmitDataResponseCheck(buf, buf, true, false);
    buf = {0x88, 0x0A};
    bench.transport->transmitDataResponseCheck(buf, buf, true, false);
    buf = {0x88};
    EXPECT_THROW(bench.transport->transmitDataResponseCheck(buf, buf, true, false), devmgr_exception);

    const auto lines = sink->lines();
    // The one stale answer is logged with its first byte, 0x77, which is 0x88 ^ 0xFF. The three
    // wait answers appear as retries 2 and 3 only.
    const std::vector<std::string> expected{
        "Debug: >> usb_transport::transmitDataResponseCheck()\r\n",
        "Debug: WAIT Read retry N = 2 CmdByte[0] = 0x88 12 34\r\n",
        "Debug: WAIT Read retry N = 3 CmdByte[0] = 0x88 12 34\r\n",
        "Debug: << usb_transport::transmitDataResponseCheck()\r\n",
        "Debug: >> usb_transport::transmitDataResponseCheck()\r\n",
        "Debug: transmitDataResponseCheck Read retry N = 1 CmdByte[0] = 0x88 ResponseByte[0] = 0x77\r\n",
        "Debug: << usb_transport::transmitDataResponseCheck()\r\n",
        "Debug: >> usb_transport::transmitDataResponseCheck()\r\n",
    };
    // At least one line beyond the expected prefix must exist, because the failing third exchange
    // logs more after its entry line.
    ASSERT_GE(lines.size(), expected.size() + 1);
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << i;
    // The failing exchange logs 100 retries, then its exit line.
    EXPECT_EQ(lines.size(), expected.size() + 100 + 1);
    EXPECT_EQ(lines.back(), "Debug: << usb_transport::transmitDataResponseCheck()\r\n");
}

// A silent HID probe: reads time out with an all-zero report, which for command code 0x00
// would look exactly like an answer.
class SilentHid : public ::testing::Test {
protected:
    // Members are built in declaration order: probe, dev, log, then t, so the transport is
    // constructed from a device and log that already exist.
    std::shared_ptr<virtual_probe> probe = makeProbe(genericHidProbe());
    std::shared_ptr<inproc_usbdevice> dev = std::make_shared<inproc_usbdevice>(probe, 0);
    generic_model& fw() { return probe->modelAs<generic_model>(); }
    logmgr log;
    // Report reads give up after 10 ms, so each silent read costs little.
    short_read_hid t{dev, log, 10};
    void SetUp() override { t.open(); }
};

TEST_F(SilentHid, ReadThatUsesUpTheWindowEndsTheExchangeAtOnce) {
    t.setClock(&windowPerReading);
    // Both the zero code and a non-zero code must fail after one read. A zero-filled report must
    // not pass as the echo of 0x00.
    for (unsigned char code : {0x00, 0x86}) {
        fw().script(fault::noAnswer());
        std::vector<unsigned char> buf{code, 0x04};
        try {
            t.transmitDataResponseCheck(buf, buf, false, true);
            FAIL() << "silence accepted for " << int(code);
        } catch (const devmgr_exception& e) {
            EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_COMMAND_FAILED);
            // One read, no second one.
            EXPECT_EQ(std::string(e.what()), std::string("Timeout of Response read for '0x") + (code ? "86" : "0") +
                                                 "' command. Num attempts = '1'");
        }
    }
    fw().script(fault::noAnswer());
    std::vector<unsigned char> buf{0x7F, 0x01};
    try {
        t.transmitExecuteData(buf, buf, false);
        FAIL() << "silence accepted";
    } catch (const devmgr_exception& e) {
        // transmitExecuteData reports '2' for the same single read, because attempts and
        // mismatches are both counted.
        EXPECT_STREQ(e.what(), "Timeout of Response read for '0x7f' command. Num attempts = '2'");
    }
}

TEST_F(SilentHid, SilenceWithinTheWindowKeepsReadingAndRunsItOut) {
    // One second per clock reading: the tenth silent read reaches the window.
    t.setClock(&secondPerReading);
    // With one second per reading, nine silent reads stay inside the ten-second window and the
    // tenth ends it, as the '10' in the text shows.
    fw().script(fault::noAnswer());
    std::vector<unsigned char> buf{0x00, 0x04};
    try {
        t.transmitDataResponseCheck(buf, buf, false, true);
        FAIL() << "silence accepted";
    } catch (const devmgr_exception& e) {
        EXPECT_STREQ(e.what(), "Timeout of Response read for '0x0' command. Num attempts = '10'");
    }
}

TEST_F(SilentHid, LateAnswerAfterTimedOutReadsIsTaken) {
    // The answer arrives after about 100 ms, so several 10 ms reads time out first. The real clock
    // is in use, so those reads do not use up the window.
    fw().script(fault::delayMs(100));
    std::vector<unsigned char> buf{0x00, 0x00, 0x55};
    t.transmitDataResponseCheck(buf, buf, false, true);
    // The echo, not one of the all-zero reports before it.
    ASSERT_GE(buf.size(), 3u);
    EXPECT_EQ(buf[2], 0x55);
    EXPECT_EQ(fw().receivedCount(), 1u);
}

// Answers shorter than the fields read, and empty ones, straight from a script.
class scripted_transport : public usb_transport {
public:
    explicit scripted_transport(logmgr& log) : usb_transport(log) {}
    void open() override {}
    void close() override {}
    bool isOpen() const override { return true; }
    // Records each command, so a test can check what was sent or that nothing was.
    void sendData(const std::vector<unsigned char>& data) override { sent.push_back(data); }
    void receiveData(std::vector<unsigned char>& data) override {
        // Running out of scripted answers throws a timeout, so an exchange that reads too far
        // fails instead of blocking.
        if (answers.empty()) throw devmgr_exception(devmgr_exception::ERR_TIMEOUT, "script ran out");
        data = answers.front();
        answers.pop_front();
    }
    bool isHid() override { return false; }

    std::deque<std::vector<unsigned char>> answers;
    std::vector<std::vector<unsigned char>> sent;
};

TEST(TransportShortAnswers, CodeOnlyAndEmptyAnswersAreNotReadPast) {
    logmgr log;
    scripted_transport t(log);
    std::vector<unsigned char> buf{0x88, 0x01, 0x02};

    // A code without a status cannot be a wait answer.
    t.answers = {{}, {0x88}};
    // The empty answer is discarded as a mismatch. The code-only answer is then accepted even
    // though the wait flag is set, and replaces buf whole.
    t.transmitDataResponseCheck(buf, buf, true, false);
    EXPECT_EQ(buf, (std::vector<unsigned char>{0x88}));

    buf = {0x7F, 0x01};
    t.answers = {{}, {0x7F}};
    t.transmitExecuteData(buf, buf, false);
    EXPECT_EQ(buf, (std::vector<unsigned char>{0x7F}));

    // Nothing but empty answers is a run of mismatches like any other.
    buf = {0x88};
    // 101 empty answers are 101 mismatches, one over the limit, and give the same text as stale
    // answers would.
    t.answers.assign(101, std::vector<unsigned char>{});
    try {
        t.transmitDataResponseCheck(buf, buf, true, false);
        FAIL() << "no error";
    } catch (const devmgr_exception& e) {
        EXPECT_STREQ(e.what(), timeoutText("101").c_str());
    }
}

TEST(TransportShortAnswers, EmptyCommandIsRefusedUnsent) {
    logmgr log;
    scripted_transport t(log);
    std::vector<unsigned char> empty, resp;
    // The unary plus turns each captureless lambda into a function pointer, so both entries of the
    // list have one type.
    for (auto fn : {+[](usb_transport& x, std::vector<unsigned char>& c, std::vector<unsigned char>& r) {
                        x.transmitDataResponseCheck(c, r, false, false);
                    },
                    +[](usb_transport& x, std::vector<unsigned char>& c, std::vector<unsigned char>& r) {
                        x.transmitExecuteData(c, r, false);
                    }}) {
        try {
            fn(t, empty, resp);
            FAIL() << "accepted";
        } catch (const devmgr_exception& e) {
            EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_INVALID_REQUEST);
        }
    }
    // Both refusals happen before sendData, so the script saw no command at all.
    EXPECT_TRUE(t.sent.empty());
}

}  // namespace
