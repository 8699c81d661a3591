// The CMSIS-DAP commands against the third-generation model's CMSIS-DAP interface, on HID
// and on bulk endpoints.
#include "bridge_support.h"
#include "support/capture_sink.h"
#include "transport/transport_support.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/devices/cmsisdap.h"
#include "Logger/format.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using morvane::devicemgrapi::devmgr_exception;
using morvane::devices::cmsisdap;
using morvane::logger::logmgr;
using morvane::logger::logmsg;
using pavix_bench::cmsisdap_responder;
using namespace bridge_test;

namespace {

using dap = cmsisdap_responder;

// Builds the expected failure text, where the length and the info id appear in bare lower-case
// hex, e.g. lengthError("3", "f0") for a 3-byte capabilities answer.
std::string lengthError(const char* len, const char* id) {
    return std::string("Invalid response length '") + len + "' for DAP_Info command for command id '" + id + "'";
}

// Uses the HID path by default. bench is declared before cmd, so it is built first and cmd gets a
// transport and log that already exist.
class Cmsisdap : public ::testing::Test {
protected:
    explicit Cmsisdap(path p = path::hid) : bench(p) {}
    on_probe bench;
    cmsisdap cmd{bench.transport, bench.log};
    cmsisdap_responder& fw() { return bench.fw().dap(); }
};

// --- DAP_Info ---

struct info_case {
    const char* name;
    unsigned char id;
    // Prepares the responder's answer before the single info() call.
    std::function<void(cmsisdap_responder&)> setup;
    std::optional<std::string> text;     // expected text (text ids)
    std::optional<unsigned int> number;  // expected number (number ids)
    // Empty means the call must succeed and fill text or number.
    std::string error;                   // expected ERR_COMMAND_FAILED text, when it fails
};

// Each case is run once on HID and once on bulk. Numbers are read little-endian from 1, 2 or 4
// bytes; a 3-byte or 0-byte number fails. The expected text never has the NUL the probe sends.
const info_case kInfoCases[] = {
    {"VersionTextWithoutItsNul", dap::kFirmwareVersion, [](dap& d) { d.setString(dap::kFirmwareVersion, "0254"); },
     "0254", std::nullopt, ""},
    {"VendorText", dap::kVendor, [](dap& d) { d.setString(dap::kVendor, "Morvane Tools"); }, "Morvane Tools",
     std::nullopt, ""},
    {"TextOfLengthZeroIsEmpty", dap::kTargetName, [](dap& d) { d.clearValue(dap::kTargetName); }, "", std::nullopt, ""},
    {"OneByteNumber", dap::kCapabilities, [](dap& d) { d.setNumber(dap::kCapabilities, 0x13, 1); }, std::nullopt,
     0x13u, ""},
    {"TwoByteNumberLittleEndian", dap::kCapabilities, [](dap& d) { d.setNumber(dap::kCapabilities, 0x1234, 2); },
     std::nullopt, 0x1234u, ""},
    {"FourByteNumberLittleEndian", dap::kTraceBufferSize,
     [](dap& d) { d.setNumber(dap::kTraceBufferSize, 0x89ABCDEF, 4); }, std::nullopt, 0x89ABCDEFu, ""},
    {"PacketSize", dap::kPacketSize, [](dap& d) { d.setNumber(dap::kPacketSize, 512, 2); }, std::nullopt, 512u, ""},
    {"PacketCount", dap::kPacketCount, [](dap& d) { d.setNumber(dap::kPacketCount, 4, 1); }, std::nullopt, 4u, ""},
    {"NumberOfThreeBytesFails", dap::kCapabilities, [](dap& d) { d.scriptInfoLength(dap::kCapabilities, 3); },
     std::nullopt, std::nullopt, lengthError("3", "f0")},
    {"NumberOfLengthZeroFails", dap::kPacketCount, [](dap& d) { d.clearValue(dap::kPacketCount); }, std::nullopt,
     std::nullopt, lengthError("0", "fe")},
    // Lengths past the answer: never read, for text ids too.
    {"TextLengthFFFails", dap::kFirmwareVersion, [](dap& d) { d.scriptInfoLength(dap::kFirmwareVersion, 0xFF); },
     std::nullopt, std::nullopt, lengthError("ff", "4")},
    {"TextLengthOnePastTheAnswerFails", dap::kSerial, [](dap& d) { d.scriptInfoLength(dap::kSerial, 63); },
     std::nullopt, std::nullopt, lengthError("3f", "3")},
    {"TextFillingTheAnswerIsTaken", dap::kProduct,
     [](dap& d) { d.setString(dap::kProduct, std::string(61, 'p')); }, std::string(61, 'p'), std::nullopt, ""},
};

class InfoTable : public ::testing::TestWithParam<std::tuple<path, info_case>> {};

TEST_P(InfoTable, OneCommandOneAnswer) {
    const auto& [p, c] = GetParam();
    on_probe bench(p);
    cmsisdap cmd(bench.transport, bench.log);
    c.setup(bench.fw().dap());

    // Both outputs start out holding stale values. A success must overwrite both, leaving the
    // unused one as "" or 0.
    std::string text = "stale";
    unsigned int number = 77;
    if (!c.error.empty()) {
        try {
            cmd.info(c.id, text, number);
            FAIL() << "accepted";
        } catch (const devmgr_exception& e) {
            EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_COMMAND_FAILED);
            EXPECT_EQ(e.what(), c.error);
        }
    } else {
        cmd.info(c.id, text, number);
        EXPECT_EQ(text, c.text.value_or(""));
        EXPECT_EQ(number, c.number.value_or(0));
    }
    // Even a rejected answer costs exactly one DAP_Info exchange, and the request's second byte
    // carries the info id.
    EXPECT_EQ(bench.fw().dap().infoCount(c.id), 1u);
    ASSERT_EQ(bench.fw().commandCount(0x00), 1u);
    const auto sent = bench.fw().commands(0x00)[0];
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[1], c.id);
    EXPECT_TRUE(bench.fw().violations().empty());
}

// Test names join the path and the case, e.g. "HidVendorText" or "BulkPacketSize".
INSTANTIATE_TEST_SUITE_P(Cmsisdap, InfoTable,
                         ::testing::Combine(::testing::Values(path::hid, path::bulk), ::testing::ValuesIn(kInfoCases)),
                         [](const auto& info) { return pathName(std::get<0>(info.param)) + std::get<1>(info.param).name; });

// These ids are rejected before anything is sent: the probe receives nothing, and both outputs are
// still cleared.
TEST_F(Cmsisdap, UnsupportedInfoIdsFailUnsent) {
    for (unsigned char id : {0x00, 0x07, 0x80, 0xEF, 0xF1, 0xFC}) {
        std::string text = "stale";
        unsigned int number = 5;
        try {
            cmd.info(id, text, number);
            FAIL() << "accepted " << int(id);
        } catch (const devmgr_exception& e) {
            EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_COMMAND_FAILED);
            EXPECT_EQ(std::string(e.what()),
                      morvane::logger::fmt("Passed unsupported command id '{1,num=hex}' to DAP_Info command", int(id)));
        }
        EXPECT_TRUE(text.empty());
        EXPECT_EQ(number, 0u);
    }
    EXPECT_EQ(bench.fw().receivedCount(), 0u);
}

TEST_F(Cmsisdap, SilentHidProbeIsATimeOutNotAnEmptyText) {
    // Reads that give up at once, each using up the answer window on the transport's clock.
    auto quick = std::make_shared<transport_test::short_read_hid>(bench.dev, bench.log, 10);
    quick->setClock(&transport_test::windowPerReading);
    cmsisdap silent(quick, bench.log);
    // Both a text id and a number id must time out with one attempt, not come back as an empty
    // text or a zero.
    for (unsigned char id : {dap::kFirmwareVersion, dap::kCapabilities}) {
        fw().scriptInfoSilence(id);
        std::string text;
        unsigned int number = 0;
        try {
            silent.info(id, text, number);
            FAIL() << "silence accepted for " << int(id);
        } catch (const devmgr_exception& e) {
            EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_COMMAND_FAILED);
            EXPECT_STREQ(e.what(), "Timeout of Response read for '0x0' command. Num attempts = '1'");
        }
    }
    // Both requests went out; only the answers were missing.
    EXPECT_EQ(bench.fw().commandCount(0x00), 2u);
}

// --- DAP_HostStatus, DAP_Connect, DAP_Disconnect ---

struct status_case {
    const char* name;
    std::function<void(cmsisdap_responder&)> setup;
    std::function<void(cmsisdap&)> call;
    // The CMSIS-DAP command byte whose count must be exactly one afterwards.
    unsigned char code;
    const char* error;  // null: succeeds
};

const char* const kHostStatusError = "Invalid response to DAP_HostStatus command";
const char* const kConnectError = "Invalid response to DAP_Connect command";
const char* const kDisconnectError = "Invalid response to DAP_Disconnect command";

void none(cmsisdap_responder&) {}

// Each case is run on both paths. scriptByte1 overrides the status byte of the answer. For
// Connect, the answer must name the port that was asked for; a default request accepts 1 or 2 but
// fails on 0 or 3; setPorts(0x01) offers only port 1, so a JTAG request fails.
const status_case kStatusCases[] = {
    {"HostStatusConnectOff", none, [](cmsisdap& c) { c.hostStatus(cmsisdap::CMSIS_DAP_CONNECT, cmsisdap::CMSIS_DAP_OFF); },
     0x01, nullptr},
    {"HostStatusRunningOn", none, [](cmsisdap& c) { c.hostStatus(cmsisdap::CMSIS_DAP_RUNNING, cmsisdap::CMSIS_DAP_ON); },
     0x01, nullptr},
    {"HostStatusAnsweredFF", [](dap& d) { d.scriptByte1(dap::kHostStatus, 0xFF); },
     [](cmsisdap& c) { c.hostStatus(cmsisdap::CMSIS_DAP_CONNECT, cmsisdap::CMSIS_DAP_OFF); }, 0x01, kHostStatusError},
    {"ConnectSwd", none, [](cmsisdap& c) { c.connect(cmsisdap::CMSIS_DAP_SWD); }, 0x02, nullptr},
    {"ConnectJtag", none, [](cmsisdap& c) { c.connect(cmsisdap::CMSIS_DAP_JTAG); }, 0x02, nullptr},
    {"ConnectDefaultAnsweredSwd", [](dap& d) { d.setDefaultPort(1); },
     [](cmsisdap& c) { c.connect(cmsisdap::CMSIS_DAP_DEFAULT_PORT); }, 0x02, nullptr},
    {"ConnectDefaultAnsweredJtag", [](dap& d) { d.setDefaultPort(2); },
     [](cmsisdap& c) { c.connect(cmsisdap::CMSIS_DAP_DEFAULT_PORT); }, 0x02, nullptr},
    // 0 is the probe's "no port initialised", even when 0 was asked for.
    {"ConnectDefaultAnsweredFailed", [](dap& d) { d.setDefaultPort(0); },
     [](cmsisdap& c) { c.connect(cmsisdap::CMSIS_DAP_DEFAULT_PORT); }, 0x02, kConnectError},
    {"ConnectDefaultAnsweredNoPort", [](dap& d) { d.scriptByte1(dap::kConnect, 0x03); },
     [](cmsisdap& c) { c.connect(cmsisdap::CMSIS_DAP_DEFAULT_PORT); }, 0x02, kConnectError},
    {"ConnectSwdAnsweredJtag", [](dap& d) { d.scriptByte1(dap::kConnect, 0x02); },
     [](cmsisdap& c) { c.connect(cmsisdap::CMSIS_DAP_SWD); }, 0x02, kConnectError},
    {"ConnectJtagNotOffered", [](dap& d) { d.setPorts(0x01); },
     [](cmsisdap& c) { c.connect(cmsisdap::CMSIS_DAP_JTAG); }, 0x02, kConnectError},
    {"ConnectAnsweredFF", [](dap& d) { d.scriptByte1(dap::kConnect, 0xFF); },
     [](cmsisdap& c) { c.connect(cmsisdap::CMSIS_DAP_SWD); }, 0x02, kConnectError},
    {"Disconnect", none, [](cmsisdap& c) { c.disconnect(); }, 0x03, nullptr},
    {"DisconnectAnsweredFF", [](dap& d) { d.scriptByte1(dap::kDisconnect, 0xFF); },
     [](cmsisdap& c) { c.disconnect(); }, 0x03, kDisconnectError},
};

class StatusTable : public ::testing::TestWithParam<std::tuple<path, status_case>> {};

TEST_P(StatusTable, OneCommandOneAnswer) {
    const auto& [p, c] = GetParam();
    on_probe bench(p);
    cmsisdap cmd(bench.transport, bench.log);
    c.setup(bench.fw().dap());
    if (c.error) {
        try {
            c.call(cmd);
            FAIL() << "accepted";
        } catch (const devmgr_exception& e) {
            EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_COMMAND_FAILED);
            EXPECT_STREQ(e.what(), c.error);
        }
    } else {
        c.call(cmd);
    }
    // Failed or not, each case sends one command and the probe receives exactly one packet.
    EXPECT_EQ(bench.fw().dap().count(c.code), 1u);
    EXPECT_EQ(bench.fw().receivedCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cmsisdap, StatusTable,
                         ::testing::Combine(::testing::Values(path::hid, path::bulk), ::testing::ValuesIn(kStatusCases)),
                         [](const auto& info) { return pathName(std::get<0>(info.param)) + std::get<1>(info.param).name; });

TEST_F(Cmsisdap, RequestsCarryTheArgumentsAndTheIndicatorIsSwitched) {
    cmd.hostStatus(cmsisdap::CMSIS_DAP_CONNECT, cmsisdap::CMSIS_DAP_ON);
    cmd.hostStatus(cmsisdap::CMSIS_DAP_CONNECT, cmsisdap::CMSIS_DAP_OFF);
    // The indicator keeps the last state set: after ON then OFF it reads 0.
    EXPECT_EQ(fw().indicator(0), std::optional<uint8_t>(0));
    cmd.connect(cmsisdap::CMSIS_DAP_JTAG);
    // JTAG is port 2 and Disconnect sets it back to 0, matching the request bytes checked below.
    EXPECT_EQ(fw().connectedPort(), 2);
    cmd.disconnect();
    EXPECT_EQ(fw().connectedPort(), 0);

    const auto packets = fw().packets();
    ASSERT_EQ(packets.size(), 4u);
    // HID pads the reports; the commands are their first bytes.
    auto head = [](const pavix_bench::bytes& b, size_t n) { return pavix_bench::bytes(b.begin(), b.begin() + n); };
    // HostStatus goes out as {0x01, type, state}: CONNECT is type 0, ON is 1 and OFF is 0.
    EXPECT_EQ(head(packets[0], 3), (pavix_bench::bytes{0x01, 0x00, 0x01}));
    EXPECT_EQ(head(packets[1], 3), (pavix_bench::bytes{0x01, 0x00, 0x00}));
    EXPECT_EQ(head(packets[2], 2), (pavix_bench::bytes{0x02, 0x02}));
    EXPECT_EQ(head(packets[3], 1), (pavix_bench::bytes{0x03}));
}

// Unlike HID reports, bulk packets carry no padding, so each packet is exactly its command:
// DAP_Info with id 0x04, HostStatus RUNNING (1) OFF, and Disconnect.
TEST(CmsisdapBulk, CommandsGoOutAtTheirOwnLength) {
    on_probe bench(path::bulk);
    cmsisdap cmd(bench.transport, bench.log);
    std::string text;
    unsigned int number;
    cmd.info(dap::kFirmwareVersion, text, number);
    cmd.hostStatus(cmsisdap::CMSIS_DAP_RUNNING, cmsisdap::CMSIS_DAP_OFF);
    cmd.disconnect();
    const auto packets = bench.fw().dap().packets();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0], (pavix_bench::bytes{0x00, 0x04}));
    EXPECT_EQ(packets[1], (pavix_bench::bytes{0x01, 0x01, 0x00}));
    EXPECT_EQ(packets[2], (pavix_bench::bytes{0x03}));
}

TEST_F(Cmsisdap, PendingCancelIsLeftForTheNextCancellableExchange) {
    // The cancel is requested before any command is sent. All four commands below must still
    // complete and reach the probe.
    bench.transport->cancelTransfer();
    std::string text;
    unsigned int number = 0;
    cmd.info(dap::kCapabilities, text, number);
    cmd.hostStatus(cmsisdap::CMSIS_DAP_CONNECT, cmsisdap::CMSIS_DAP_OFF);
    cmd.connect(cmsisdap::CMSIS_DAP_SWD);
    cmd.disconnect();
    EXPECT_EQ(bench.fw().receivedCount(), 4u);

    std::vector<unsigned char> buf{0x88, 0x20, 0x01, 0x50};
    try {
        // The first exchange made with the third argument true picks up the pending cancel and
        // throws ERR_CANCELLED.
        bench.transport->transmitDataResponseCheck(buf, buf, true, false);
        FAIL() << "the cancel was lost";
    } catch (const devmgr_exception& e) {
        EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_CANCELLED);
    }
}

TEST_F(Cmsisdap, ConstructionAndDestructionAreLogged) {
    auto sink = std::make_shared<pavix_test::capture_sink>();
    bench.log.setSink(logmsg::msgtype::Debug, sink);
    // Debug output at level 1 goes to the capture sink, so the constructor and destructor lines
    // can be counted.
    bench.log.setLevel(logmsg::msgtype::Debug, 1);
    { cmsisdap other(bench.transport, bench.log); }
    const auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("cmsisdap() called"), std::string::npos);
    // The first line must not contain "~", so it is the constructor's line and not the
    // destructor's.
    EXPECT_EQ(lines[0].find("~"), std::string::npos);
    EXPECT_NE(lines[1].find("~cmsisdap() called"), std::string::npos);
}

}  // namespace
