// The second-generation I2C/SPI bridge in process, as packet traces: what goes out for each
// transfer (flags, counts, chunks, the 7-bit address), what comes back into the caller's
// buffers, mode switches, and silence.
#include "tl2_rig.h"

#include <chrono>
#include <memory>
#include <numeric>

using namespace tl2_test;
using morvane::devicemgrapi::i2c_no_start;
using morvane::devicemgrapi::i2c_no_stop;
using morvane::devicemgrapi::i2c_restart;
using morvane::devicemgrapi::i2c_start;
using morvane::devicemgrapi::i2c_start_condition;
using morvane::devicemgrapi::i2c_stop;
using morvane::devicemgrapi::i2c_stop_condition;

namespace {

// Power status without control, version 1.0, then a bus where every byte is acknowledged and
// reads return a running count (byte i of a transfer is i, whatever the chunking).
struct bus_state {
    // Running count of the read bytes handed out; it is never reset, so byte i of a transfer is i
    // across its packets, e.g. a 130-byte read gets 0..60, 61..121 and 122..129.
    unsigned char next = 0;
    std::size_t spiSeen = 0;
};

// Answers a set-protocol with success and the mode byte it asked for (q[3]); the SetProtocol
// table's refusals differ from this only in that answer.
scripted_firmware::responder countingBus(std::shared_ptr<bus_state> s) {
    return [s](const bytes& q) -> bytes {
        if (isSetProtocol(q)) return {0x01, q[3]};
        // An SPI packet is 0x02, count, 0x83, flags, then the data from q[4]; the answer is status
        // 0x01 followed by each sent byte plus one, e.g. 0x10 comes back as 0x11.
        if (q.size() >= 4 && q[0] == 0x02 && q[2] == 0x83) {  // SPI: in = out + 1
            bytes a{0x01};
            for (std::size_t i = 0; i < q[1]; ++i) a.push_back(static_cast<unsigned char>(q[4 + i] + 1));
            return a;
        }
        // Bit 0 of the flag byte marks a read (0x01, 0x03, 0x05, 0x09 and 0x0B in the tables); the
        // answer is status 0x01 followed by q[1] bytes of the running count.
        if (q[0] & 0x01) {  // a read
            bytes a{0x01};
            for (std::size_t i = 0; i < q[1]; ++i) a.push_back(s->next++);
            return a;
        }
        // Any other report is an I2C write: status 0x01, then an acknowledge byte of 0x01 for each
        // data byte.
        return bytes(64, 0x01);
    };
}

struct bridge_rig {
    // The responder goes in after opened(), so the opening exchanges get the rig's default
    // answers; `state` is kept so that a test can reinstall countingBus on the same count.
    bridge_rig() {
        r.opened();
        state = std::make_shared<bus_state>();
        r.firmware->respond(countingBus(state));
        b = r.bridge();
    }
    // The first n bytes of every report, enough to compare heads without the data behind them.
    std::vector<bytes> sent(std::size_t n = 3) const { return heads(r.firmware->reports(), n); }
    // Reports other than set-protocol.
    std::vector<bytes> transfers(std::size_t n = 3) const {
        std::vector<bytes> out;
        for (const auto& q : r.firmware->reports())
            if (!isSetProtocol(q)) out.push_back(q);
        return heads(out, n);
    }
    // Counts the set-protocol reports, that is, the mode switches the bridge asked for since the
    // last clear().
    std::size_t setProtocols() const {
        std::size_t n = 0;
        for (const auto& q : r.firmware->reports()) n += isSetProtocol(q) ? 1 : 0;
        return n;
    }

    tl2_rig r;
    std::shared_ptr<bus_state> state;
    std::shared_ptr<tallvex2_i2c_spi_bridge_interface> b;
};

// n bytes counting up from `from`, wrapping past 0xFF.
bytes iota(std::size_t n, unsigned char from = 0) {
    bytes v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

// ---- I2C read --------------------------------------------------------------------------

struct ReadCase {
    const char* what;
    std::size_t n;
    i2c_start_condition start;
    i2c_stop_condition stop;
    // The ack flag handed in; with i2c_no_start it tells the bridge whether the earlier part was
    // acknowledged, and false makes it send nothing.
    bool ackIn;
    std::vector<bytes> packets;  // first three bytes of each
};

class I2cRead : public ::testing::TestWithParam<ReadCase> {};

// clear() after enable() leaves only the read's own reports; an empty expected list is compared,
// with 3-byte heads, against there being no reports at all.
TEST_P(I2cRead, SplitsIntoPacketsOf61WithStopOnlyOnTheLast) {
    const ReadCase c = GetParam();
    bridge_rig t;
    t.b->enable();
    t.r.firmware->clear();
    bytes data(c.n, 0xEE);
    bool ack = c.ackIn;
    t.b->i2cReadData(c.start, c.stop, 0x50, data, ack);
    EXPECT_EQ(t.sent(c.packets.empty() ? 3 : c.packets.front().size()), c.packets);
    if (!c.packets.empty()) {
        EXPECT_TRUE(ack);
        EXPECT_EQ(data, iota(c.n));
    } else {
        // Nothing was sent, so the caller's buffer keeps its 0xEE fill.
        EXPECT_EQ(data, bytes(c.n, 0xEE));
    }
}

// The flag bytes read as bits: 0x01 read, 0x02 start, 0x04 restart, 0x08 stop, e.g. 0x0B is a read
// with start and stop in one packet. Only the first packet carries the start or restart and the
// address, and only the last carries the stop; Read130 splits into 61, 61 and 8.
INSTANTIATE_TEST_SUITE_P(
    Table, I2cRead,
    ::testing::Values(
        ReadCase{"Read130", 130, i2c_start, i2c_stop, false, {{0x03, 61, 0x50}, {0x01, 61, 0}, {0x09, 8, 0}}},
        ReadCase{"Read61OnePacket", 61, i2c_start, i2c_stop, false, {{0x0B, 61, 0x50}}},
        ReadCase{"Read62Restart", 62, i2c_restart, i2c_no_stop, false, {{0x05, 61, 0x50}, {0x01, 1, 0}}},
        ReadCase{"Read122", 122, i2c_start, i2c_stop, false, {{0x03, 61, 0x50}, {0x09, 61, 0}}},
        ReadCase{"ZeroBytes", 0, i2c_start, i2c_stop, false, {{0x0B, 0, 0x50}}},
        ReadCase{"NoStartGoesOn", 70, i2c_no_start, i2c_stop, true, {{0x01, 61}, {0x09, 9}}},
        ReadCase{"NoStartAfterANack", 70, i2c_no_start, i2c_stop, false, {}}),
    [](const auto& info) { return std::string(info.param.what); });

// A first answer with status 0x00 means the address went unanswered: ack turns false, no further
// packet follows, and the answer's 0xAA 0xBB are not copied into the buffer.
TEST(Tallvex2Bridge, UnansweredAddressEndsTheReadAtTheFirstPacket) {
    bridge_rig t;
    t.b->enable();
    t.r.firmware->respond([](const bytes& q) { return isSetProtocol(q) ? bytes{0x01, q[3]} : bytes{0x00, 0xAA, 0xBB}; });
    t.r.firmware->clear();
    bytes data(130, 0xEE);
    bool ack = true;
    t.b->i2cReadData(i2c_start, i2c_stop, 0x21, data, ack);
    EXPECT_FALSE(ack);
    EXPECT_EQ(t.sent(), (std::vector<bytes>{{0x03, 61, 0x21}}));
    EXPECT_EQ(data, bytes(130, 0xEE)) << "a refused answer's bytes are no data";
}

// `calls` counts only the data reports: the first packet succeeds and the second is refused, so
// the read throws ERR_COMMAND_FAILED and the third of the three packets it needs is never sent.
TEST(Tallvex2Bridge, RefusedLaterReadPacketFails) {
    bridge_rig t;
    t.b->enable();
    auto calls = std::make_shared<int>(0);
    t.r.firmware->respond([calls](const bytes& q) -> bytes {
        if (isSetProtocol(q)) return {0x01, q[3]};
        return ++*calls == 1 ? bytes(64, 0x01) : bytes{0x00};
    });
    bytes data(130);
    bool ack = false;
    try {
        t.b->i2cReadData(i2c_start, i2c_stop, 0x50, data, ack);
        ADD_FAILURE() << "no error";
    } catch (const devmgr_exception& e) {
        EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_COMMAND_FAILED);
    }
    EXPECT_EQ(*calls, 2);
}

// ---- I2C write -------------------------------------------------------------------------

struct WriteCase {
    const char* what;
    std::size_t n;
    i2c_start_condition start;
    i2c_stop_condition stop;
    bool ackIn;
    std::vector<bytes> packets;  // flags, count and, in a first packet, the address
};

class I2cWrite : public ::testing::TestWithParam<WriteCase> {};

// `acks` starts with five stale 0x77 bytes and must come back with exactly one entry for each data
// byte.
TEST_P(I2cWrite, CarriesAtMost61BytesAPacket) {
    const WriteCase c = GetParam();
    bridge_rig t;
    t.b->enable();
    t.r.firmware->clear();
    bytes data = iota(c.n, 0x40);
    bool ack = c.ackIn;
    bytes acks(5, 0x77);  // stale: must not survive
    t.b->i2cSendData(c.start, c.stop, 0x50, data, ack, acks);
    const auto reports = t.r.firmware->reports();
    ASSERT_EQ(reports.size(), c.packets.size());
    std::size_t at = 0;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const bytes& q = reports[i];
        const std::size_t head = c.packets[i].size();
        // Heads differ in length: a first packet is flags, count and address (3 bytes), a
        // continuation only flags and count (2), so its data starts one byte earlier.
        EXPECT_EQ(bytes(q.begin(), q.begin() + static_cast<long>(head)), c.packets[i]) << "packet " << i;
        // The data right behind the head, the rest of the report zero.
        const std::size_t count = q[1];
        EXPECT_EQ(bytes(q.begin() + static_cast<long>(head), q.begin() + static_cast<long>(head + count)),
                  bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + count)));
        // Reports are 64 bytes, so a full first packet is 3+61 with no padding and a full
        // continuation is 2+61 with one zero byte.
        EXPECT_EQ(bytes(q.begin() + static_cast<long>(head + count), q.end()), bytes(64 - head - count, 0));
        at += count;
    }
    EXPECT_EQ(acks.size(), c.n);
    const bool wrote = !c.packets.empty();
    // Either every byte was written and acknowledged (0x01), or nothing was sent and every entry
    // is 0x00.
    EXPECT_EQ(acks, bytes(c.n, wrote ? 0x01 : 0x00));
    // With i2c_no_start the ack is the caller's and stays as passed, so it is not checked.
    if (c.start != i2c_no_start) {
        EXPECT_TRUE(ack);
    }
}

// The same flag bits as reads, without bit 0; Write130 sends 61, 61 and 8 bytes, and a count of 0
// with a start only probes the address.
INSTANTIATE_TEST_SUITE_P(
    Table, I2cWrite,
    ::testing::Values(WriteCase{"AddressProbe", 0, i2c_start, i2c_no_stop, false, {{0x02, 0, 0x50}}},
                      WriteCase{"AddressProbeWithStop", 0, i2c_start, i2c_stop, false, {{0x0A, 0, 0x50}}},
                      WriteCase{"Write61", 61, i2c_start, i2c_stop, false, {{0x0A, 61, 0x50}}},
                      WriteCase{"Write130", 130, i2c_start, i2c_stop, false,
                                {{0x02, 61, 0x50}, {0x00, 61}, {0x08, 8}}},
                      WriteCase{"Write62Restart", 62, i2c_restart, i2c_no_stop, false, {{0x04, 61, 0x50}, {0x00, 1}}},
                      WriteCase{"NoStartGoesOnWithTheCallersAck", 70, i2c_no_start, i2c_stop, true,
                                {{0x00, 61}, {0x08, 9}}},
                      WriteCase{"NoStartAfterANack", 70, i2c_no_start, i2c_stop, false, {}}),
    [](const auto& info) { return std::string(info.param.what); });

// A refused address (status 0x00 in the first answer) ends the write after one report and sets
// every ack entry to 0x00, even the 0x01s passed in.
TEST(Tallvex2Bridge, UnansweredAddressLeavesNoAcks) {
    bridge_rig t;
    t.b->enable();
    t.r.firmware->respond(
        [](const bytes& q) { return isSetProtocol(q) ? bytes{0x01, q[3]} : bytes(64, 0x00); });
    t.r.firmware->clear();
    bytes data(100, 0x5A);
    bool ack = true;
    bytes acks(100, 0x01);
    t.b->i2cSendData(i2c_start, i2c_stop, 0x21, data, ack, acks);
    EXPECT_FALSE(ack);
    EXPECT_EQ(acks, bytes(100, 0));
    EXPECT_EQ(t.r.firmware->reports().size(), 1u);
}

// The probe answers one acknowledge byte per data byte; a packet whose last byte was refused
// ends the write quietly.
TEST(Tallvex2Bridge, RefusedLastByteOfAPacketEndsTheWrite) {
    bridge_rig t;
    t.b->enable();
    t.r.firmware->respond([](const bytes& q) -> bytes {
        if (isSetProtocol(q)) return {0x01, q[3]};
        bytes a(64, 0x01);
        // a[0] is the status, so a[61] is the acknowledge for the 61st data byte.
        if (q[1] == 61) a[61] = 0x00;  // the 61st byte of a full packet
        return a;
    });
    t.r.firmware->clear();
    bytes data(130, 0x5A);
    bool ack = false;
    bytes acks;
    t.b->i2cSendData(i2c_start, i2c_stop, 0x50, data, ack, acks);
    EXPECT_TRUE(ack);
    // Only the first packet goes out; ack stays true because the address itself was acknowledged.
    EXPECT_EQ(t.r.firmware->reports().size(), 1u);
    ASSERT_EQ(acks.size(), 130u);
    // The acks stop at the refused byte: 60 entries of 0x01, then 0x00 for the refused byte and
    // for the 69 never sent.
    EXPECT_EQ(bytes(acks.begin(), acks.begin() + 60), bytes(60, 0x01));
    EXPECT_EQ(bytes(acks.begin() + 60, acks.end()), bytes(70, 0x00));
}

// A continuation packet the probe refused wrote nothing, whatever its other bytes say.
TEST(Tallvex2Bridge, RefusedLaterWritePacketEndsTheWrite) {
    bridge_rig t;
    t.b->enable();
    auto calls = std::make_shared<int>(0);
    t.r.firmware->respond([calls](const bytes& q) -> bytes {
        if (isSetProtocol(q)) return {0x01, q[3]};
        bytes a(64, 0x01);
        // The second data packet gets status 0x00 while its acknowledge bytes still say 0x01.
        if (++*calls == 2) a[0] = 0x00;
        return a;
    });
    t.r.firmware->clear();
    bytes data(200, 0x5A), acks;
    bool ack = false;
    t.b->i2cSendData(i2c_start, i2c_stop, 0x50, data, ack, acks);
    EXPECT_TRUE(ack);
    // 200 bytes would need four packets (61, 61, 61, 17); the write stops after the refused second
    // one.
    EXPECT_EQ(*calls, 2);
    ASSERT_EQ(acks.size(), 200u);
    EXPECT_EQ(bytes(acks.begin(), acks.begin() + 61), bytes(61, 0x01));
    // Only the first packet's 61 bytes count as acknowledged; the second packet's 61 and the 78
    // unsent bytes read 0x00.
    EXPECT_EQ(bytes(acks.begin() + 61, acks.end()), bytes(139, 0x00));
}

// Addresses 0x80 and up would be the probe's own commands (0xA0 starts the bootloader, 0x80
// with a zero byte switches target power off, 0x83 is SPI, 0x8F set protocol): only the
// 7-bit address goes out.
TEST(Tallvex2Bridge, OnlyTheSevenBitAddressGoesOut) {
    bridge_rig t;
    t.b->enable();
    // Each address is tried with an empty write (a bare address probe) and a one-byte read; 0xFF
    // has to go out as 0x7F, while 0x50 goes out unchanged.
    for (unsigned char address : {0xA0, 0x80, 0x83, 0x8F, 0xFF, 0x50}) {
        t.r.firmware->clear();
        bytes none;
        bytes acks;
        bool ack = false;
        t.b->i2cSendData(i2c_start, i2c_no_stop, address, none, ack, acks);
        bytes one(1);
        t.b->i2cReadData(i2c_start, i2c_stop, address, one, ack);
        const unsigned char expected = address & 0x7F;
        EXPECT_EQ(t.sent(), (std::vector<bytes>{{0x02, 0x00, expected}, {0x0B, 0x01, expected}}))
            << std::hex << unsigned(address);
    }
}

// ---- SPI -------------------------------------------------------------------------------

struct SpiCase {
    std::size_t n;
    bool first, last;
    std::vector<bytes> heads;  // 0x02, count, 0x83, flags
};

class Spi : public ::testing::TestWithParam<SpiCase> {};

// There is no enable(), so the first report is the set-protocol to SPI, which transfers() skips.
TEST_P(Spi, ChunksOf60CarryTheirCount) {
    const SpiCase c = GetParam();
    bridge_rig t;
    bytes out = iota(c.n, 0x10);
    // `in` starts with 3 stale bytes and must end with exactly n, each the sent byte plus one; for
    // n = 0 it ends empty.
    bytes in(3, 0xEE);
    t.b->spiTransferData(c.first, c.last, out, in);
    const auto packets = t.transfers(4);
    EXPECT_EQ(packets, c.heads);
    std::size_t carried = 0;
    for (const auto& q : t.r.firmware->reports()) {
        if (isSetProtocol(q)) continue;
        // Exactly `count` data bytes behind the head, zeros after them.
        EXPECT_LE(q[1], 60);
        EXPECT_EQ(bytes(q.begin() + 4, q.begin() + 4 + q[1]),
                  bytes(out.begin() + static_cast<long>(carried), out.begin() + static_cast<long>(carried + q[1])));
        // A head of 4 plus 60 data bytes fills the 64-byte report, so a shorter chunk is padded
        // with 60 - count zeros.
        EXPECT_EQ(bytes(q.begin() + 4 + q[1], q.end()), bytes(60 - q[1], 0));
        carried += q[1];
    }
    EXPECT_EQ(carried, c.n);
    bytes expected(out);
    for (auto& b : expected) ++b;
    EXPECT_EQ(in, expected);
}

// 0x02 marks the first chunk of a transfer called with `first`, 0x08 the last chunk of one called
// with `last`, and 0x0A a chunk that is both; 61 bytes go as 60 then 1, and zero bytes send no
// data packet.
INSTANTIATE_TEST_SUITE_P(
    Table, Spi,
    ::testing::Values(SpiCase{0, true, true, {}}, SpiCase{1, true, true, {{0x02, 1, 0x83, 0x0A}}},
                      SpiCase{60, true, true, {{0x02, 60, 0x83, 0x0A}}},
                      SpiCase{61, true, true, {{0x02, 60, 0x83, 0x02}, {0x02, 1, 0x83, 0x08}}},
                      SpiCase{130, true, false,
                              {{0x02, 60, 0x83, 0x02}, {0x02, 60, 0x83, 0x00}, {0x02, 10, 0x83, 0x00}}},
                      SpiCase{130, false, true,
                              {{0x02, 60, 0x83, 0x00}, {0x02, 60, 0x83, 0x00}, {0x02, 10, 0x83, 0x08}}}),
    [](const auto& info) {
        // Names such as N130First or N61FirstLast.
        return "N" + std::to_string(info.param.n) + (info.param.first ? "First" : "") +
               (info.param.last ? "Last" : "");
    });

// ---- modes -----------------------------------------------------------------------------

TEST(Tallvex2Bridge, OneSetProtocolPerSwitch) {
    bridge_rig t;
    t.b->enable();
    // The mode byte at index 3 of the set-protocol is 0, the I2C mode.
    EXPECT_EQ(t.sent(7), (std::vector<bytes>{{0x02, 0x00, 0x8F, 0x00, 0x80, 0x00, 0x00}}));
    t.b->enable();  // again: allowed, and it sets I2C again
    EXPECT_TRUE(t.b->isEnabled());
    t.r.firmware->clear();

    bytes d(4), in, acks;
    bool ack = false;
    t.b->i2cReadData(i2c_start, i2c_stop, 0x50, d, ack);  // I2C already
    t.b->spiTransferData(true, true, d, in);               // -> SPI
    t.b->spiTransferData(true, true, d, in);
    t.b->i2cSendData(i2c_start, i2c_stop, 0x50, d, ack, acks);  // -> I2C
    t.b->restartI2cMaster();
    t.b->spiTransferData(true, true, d, in);  // -> SPI
    t.b->restartI2cMaster();                  // -> I2C
    std::vector<unsigned char> modes;
    for (const auto& q : t.r.firmware->reports())
        if (isSetProtocol(q)) modes.push_back(q[3]);
    // Trace: the read needs no switch; the first SPI sets 1 and the second sets nothing; the write
    // sets 0; the restart while in I2C sets nothing; the next SPI sets 1; the restart from SPI
    // sets 0.
    EXPECT_EQ(modes, (std::vector<unsigned char>{1, 0, 1, 0}));
    // Seven transfer and restart reports plus four set-protocols.
    EXPECT_EQ(t.r.firmware->reports().size(), 11u);
}

// Until the bridge has set a mode it does not know the probe's: the first transfer of either
// kind sets it.
TEST(Tallvex2Bridge, FirstTransferSetsTheModeWithoutEnable) {
    // A fresh rig on each pass, so the mode starts out unknown every time.
    for (bool spiFirst : {true, false}) {
        bridge_rig t;
        bytes d(2), in;
        bool ack = false;
        if (spiFirst)
            t.b->spiTransferData(true, true, d, in);
        else
            t.b->i2cReadData(i2c_start, i2c_stop, 0x50, d, ack);
        const auto reports = t.r.firmware->reports();
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_TRUE(isSetProtocol(reports[0]));
        // 1 is the SPI mode and 0 the I2C mode.
        EXPECT_EQ(reports[0][3], spiFirst ? 1 : 0);
    }
}

struct ProtocolCase {
    const char* what;
    bytes answer;
    std::string text;
};

class SetProtocol : public ::testing::TestWithParam<ProtocolCase> {};

TEST_P(SetProtocol, RefusalKeepsTheModeUnknown) {
    const ProtocolCase c = GetParam();
    bridge_rig t;
    t.r.firmware->respond([&](const bytes& q) { return isSetProtocol(q) ? c.answer : bytes(64, 0x01); });
    // enable() asks for I2C: status 0x00 fails with the no-ACK message, and a success that echoes
    // mode 1 fails with "Cannot set protocol"; either way the bridge is not enabled.
    expectError([&] { t.b->enable(); }, devmgr_exception::ERR_COMMAND_FAILED, c.text);
    EXPECT_FALSE(t.b->isEnabled());
    // The next transfer tries again.
    t.r.firmware->respond(countingBus(t.state));
    t.r.firmware->clear();
    bytes d(1);
    bool ack = false;
    t.b->i2cReadData(i2c_start, i2c_stop, 0x50, d, ack);
    // The refused switch left the mode unknown, so the read sends exactly one set-protocol before
    // its data.
    EXPECT_EQ(t.setProtocols(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, SetProtocol,
                         ::testing::Values(ProtocolCase{"NoAck", {0x00, 0x00},
                                                        "No ACK response from Tallvex2 firmware in set protocol"},
                                           ProtocolCase{"OtherMode", {0x01, 0x01}, "Cannot set protocol"}),
                         [](const auto& info) { return std::string(info.param.what); });

// ---- configuration ---------------------------------------------------------------------

TEST(Tallvex2Bridge, I2cSpeedsAreSingleBytes) {
    bridge_rig t;
    // Each supported speed sends one report; their first two bytes follow in call order: 100 kHz,
    // 400 kHz, 50 kHz, 1 MHz.
    for (unsigned int hz : {100000u, 400000u, 50000u, 1000000u}) t.b->setI2cFreq(hz);
    EXPECT_EQ(t.sent(2), (std::vector<bytes>{{0x20, 0x00}, {0x24, 0x00}, {0x28, 0x00}, {0x2C, 0x00}}));
    t.r.firmware->clear();
    // An unlisted speed is refused before anything goes out.
    expectError([&] { t.b->setI2cFreq(200000); }, devmgr_exception::ERR_UNSUPPORTED_VALUE,
                "Requested frequency '200000 Hz' is not supported by this device. (Supported frequencies, Hz: "
                "50000 100000 400000 1000000 )");
    EXPECT_TRUE(t.r.firmware->reports().empty());
    // A 0x00 status to a speed command is a failure, not a silent accept.
    t.r.firmware->respond([](const bytes&) { return bytes{0x00}; });
    expectError([&] { t.b->setI2cFreq(100000); }, devmgr_exception::ERR_COMMAND_FAILED,
                "No ACK response from firmware in I2C SetSpeed command");
}

TEST(Tallvex2Bridge, RestartIsOneByte) {
    bridge_rig t;
    t.b->enable();
    t.r.firmware->clear();
    t.b->restartI2cMaster();
    // One report with the command in its first byte; there is no set-protocol because enable()
    // already set I2C.
    EXPECT_EQ(t.sent(2), (std::vector<bytes>{{0x10, 0x00}}));
    t.r.firmware->respond([](const bytes&) { return bytes{0x00}; });
    expectError([&] { t.b->restartI2cMaster(); }, devmgr_exception::ERR_COMMAND_FAILED,
                "No ACK response from firmware in Restart I2C master command");
}

TEST(Tallvex2Bridge, FixedAnswersAndWhatItCannotDo) {
    bridge_rig t;
    EXPECT_TRUE(t.b->isI2cSupported());
    EXPECT_TRUE(t.b->isSpiSupported());
    EXPECT_FALSE(t.b->isSpiFreqPredefined());
    EXPECT_EQ(t.b->getI2cFreqs(), (std::vector<unsigned int>{50000, 100000, 400000, 1000000}));
    const auto& spi = t.b->getSpiFreqs();
    // 255 SPI speeds, from 8 MHz at index 0 down to 47058 Hz at index 254.
    ASSERT_EQ(spi.size(), 255u);
    EXPECT_EQ(spi[0], 8000000u);
    EXPECT_EQ(spi[1], 6000000u);
    EXPECT_EQ(spi[2], 4000000u);
    EXPECT_EQ(spi[254], 47058u);
    // These getters report 255 on a fresh bridge; the SPI setters after them are accepted.
    EXPECT_EQ(t.b->getCurrentI2cFreq(), 255u);
    EXPECT_EQ(t.b->getCurrentSpiFreq(), 255u);
    EXPECT_EQ(t.b->getSpiBitOrder(), 255);
    EXPECT_EQ(t.b->getSpiMode(), 255);
    t.b->setSpiBitOrder(1);
    t.b->setSpiMode(3);
    t.b->setSpiSS(2);
    expectError([&] { t.b->setSpiFreq(1000000); }, devmgr_exception::ERR_INVALID_ARGUMENT,
                "setSpiFreq is not implemented for TL2");
    const std::string multi = "Executing multiple I2C commands is not supported by tallvex2 device";
    bytes v;
    expectError([&] { t.b->i2cInitExecuteBuffer(); }, devmgr_exception::ERR_NOT_SUPPORTED, multi);
    expectError([&] { t.b->i2cAppendBufferData(morvane::devicemgrapi::i2c_read, i2c_start, i2c_stop, 0x50, v); },
                devmgr_exception::ERR_NOT_SUPPORTED, multi);
    expectError([&] { t.b->i2cSendBufferData(v); }, devmgr_exception::ERR_NOT_SUPPORTED, multi);
    expectError([&] { t.b->i2cGetCurrentBufferSize(); }, devmgr_exception::ERR_NOT_SUPPORTED, multi);
    expectError([&] { t.b->cancelTransfer(); }, devmgr_exception::ERR_NOT_SUPPORTED,
                "Cancellation of I2C/SPI data transfer is not supported by tallvex2 device");
    // None of these calls, the accepted setters included, exchanged a report with the probe.
    EXPECT_TRUE(t.r.firmware->reports().empty());
}

// ---- silence ---------------------------------------------------------------------------

// A silent probe's read leaves 64 zero bytes: taken as content that would be zeros clocked in
// with success (SPI) or a NACK (I2C). The channel says nothing came: a time-out.
TEST(Tallvex2Bridge, SilenceIsATimeOutNotData) {
    for (bool spi : {true, false}) {
        bridge_rig t;
        t.b->enable();
        // The set-protocol is answered and every other report gets no answer at all.
        t.r.firmware->respond([](const bytes& q) { return isSetProtocol(q) ? bytes{0x01, q[3]} : bytes{}; });
        bytes out(10, 0x33), in;
        bool ack = true;
        const auto t0 = std::chrono::steady_clock::now();
        try {
            if (spi) {
                t.b->spiTransferData(true, true, out, in);
            } else {
                // `out` serves as the 10-byte read buffer here.
                t.b->i2cReadData(i2c_start, i2c_stop, 0x50, out, ack);
            }
            ADD_FAILURE() << (spi ? "SPI" : "I2C") << " silence passed";
        } catch (const devmgr_exception& e) {
            EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_TIMEOUT) << e.what();
        }
        // The error may come only after the wait of at least 1.9 s, so the silence is never taken
        // as an immediate answer of zeros.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
    }
}

// ---- answers shorter than a report -----------------------------------------------------

// A channel whose reads hand back fewer bytes than a report: what is missing reads as 0.
class short_hid : public morvane::devices::hiddevice {
public:
    // Passes every call through to `inner`, but cuts the answer of each blocking read to at most
    // `keep` bytes.
    short_hid(std::shared_ptr<morvane::devices::hiddevice> inner, std::size_t keep)
        : m_inner(std::move(inner)), m_keep(keep) {}
    void open() override { m_inner->open(); }
    void close() override { m_inner->close(); }
    bool isOpen() const override { return m_inner->isOpen(); }
    void writeReport(const std::vector<unsigned char>& d, unsigned int ms) override { m_inner->writeReport(d, ms); }
    bool readReport(std::vector<unsigned char>& d, unsigned int ms) override {
        const bool got = m_inner->readReport(d, ms);
        d.resize(std::min(d.size(), m_keep));
        // Also asks to drop the spare capacity, so the cut bytes do not linger in storage the
        // vector still owns.
        d.shrink_to_fit();
        return got;
    }
    // Non-blocking reads pass through uncut.
    bool readReportNonBlocking(std::vector<unsigned char>& d) override { return m_inner->readReportNonBlocking(d); }

private:
    std::shared_ptr<morvane::devices::hiddevice> m_inner;
    std::size_t m_keep;
};

class short_usbdevice : public pavix_bench::inproc_usbdevice {
public:
    // Wraps the base's HID device once, on interface 0, and hands out that wrapper from then on.
    short_usbdevice(std::shared_ptr<pavix_bench::virtual_probe> p, std::size_t keep)
        : inproc_usbdevice(std::move(p), 0), m_hid(std::make_shared<short_hid>(inproc_usbdevice::getHIDDevice(), keep)) {}
    std::shared_ptr<morvane::devices::hiddevice> getHIDDevice() override { return m_hid; }

private:
    std::shared_ptr<morvane::devices::hiddevice> m_hid;
};

TEST(Tallvex2Bridge, ShortAnswersAreNeverReadPast) {
    tl2_rig r;
    // Swapped in before opened(), so the device is made over answers of only two bytes.
    r.usb = std::make_shared<short_usbdevice>(r.probe, 2);
    r.firmware->respond([](const bytes& q) -> bytes {
        if (isSetProtocol(q)) return {0x01, q[3]};
        return bytes(64, 0x07);
    });
    auto& dev = r.opened();
    bool on = false;
    unsigned short mv = 1, last = 1;
    // Values that lie past the two answered bytes come out 0: both voltages are 0 although the
    // probe sent 0x07s.
    dev.getVoltage(on, mv, last);
    EXPECT_TRUE(on);
    EXPECT_EQ(mv, 0);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(r.listed().front(), "Tallvex2 power monitor interface") << "byte 9 past the answer: no control";
    auto b = r.bridge();
    bytes data(61, 0xEE), in;
    bool ack = false;
    b->i2cReadData(i2c_start, i2c_stop, 0x50, data, ack);
    EXPECT_TRUE(ack);
    bytes expected(61, 0x00);
    expected[0] = 0x07;
    // Only one answer byte after the status arrived, so data byte 0 is 0x07 and the other 60 are
    // 0.
    EXPECT_EQ(data, expected);
    bytes out(130, 0x01);
    b->spiTransferData(true, true, out, in);
    // SPI still fills all 130 bytes of `in`; past the cut they are 0.
    EXPECT_EQ(in.size(), 130u);
    EXPECT_EQ(in[0], 0x07);
    EXPECT_EQ(in[1], 0x00);
}

}  // namespace
