// I2C and SPI transfers of the third-generation bridge against the probe's firmware model, on
// both USB paths: how transfers are split into packets, what reaches the slaves, and NACKs.
#include "bridge_support.h"

#include <algorithm>
#include <numeric>

using namespace bridge_test;
using namespace morvane::devicemgrapi;
using pavix_bench::bytes;
using pavix_bench::tallvex3_model;

namespace {

constexpr uint8_t kEeprom = tallvex3_model::kEepromAddress;

bytes pattern(size_t n, uint8_t seed = 3) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

size_t ceilDiv(size_t a, size_t b) { return (a + b - 1) / b; }

enum class kind { read_start, write_start, read_more, write_more, spi };

struct transfer_row {
    const char* name;
    kind what;
    size_t first_limit;  // data bytes in the first packet
    size_t limit;        // in the packets after it
    // Exchanges K bytes take: the least the limits allow.
    size_t exchanges(size_t k) const {
        if (what == kind::read_start || what == kind::write_start)
            return 1 + ceilDiv(k > first_limit ? k - first_limit : 0, limit);
        return ceilDiv(k, limit);
    }
};

const transfer_row kRows[] = {
    {"ReadWithStart", kind::read_start, 60, 61},
    {"WriteWithStart", kind::write_start, 59, 60},
    {"ReadNoStart", kind::read_more, 61, 61},
    {"WriteNoStart", kind::write_more, 60, 60},
    {"Spi", kind::spi, 60, 60},
};

const size_t kSizes[] = {0, 1, 59, 60, 61, 120, 121, 122, 256};

// The counts the formulas give, written out: a slip in the formulas above shows here.
TEST(ExchangeFormula, MatchesTheTable) {
    const std::vector<size_t> expected[] = {
        {1, 1, 1, 1, 2, 2, 2, 3, 5},
        {1, 1, 1, 2, 2, 3, 3, 3, 5},
        {0, 1, 1, 1, 1, 2, 2, 2, 5},
        {0, 1, 1, 1, 2, 2, 3, 3, 5},
        {0, 1, 1, 1, 2, 2, 3, 3, 5},
    };
    for (size_t r = 0; r < std::size(kRows); ++r)
        for (size_t i = 0; i < std::size(kSizes); ++i)
            EXPECT_EQ(kRows[r].exchanges(kSizes[i]), expected[r][i]) << kRows[r].name << " K=" << kSizes[i];
}

class ExchangeBar : public ::testing::TestWithParam<std::tuple<path, transfer_row>> {};

// K bytes take exactly the least number of packets, every packet but the last full, the stop
// only on the last, and the data arrives where it belongs.
TEST_P(ExchangeBar, LeastPacketsAndDataIntact) {
    const auto& [p, row] = GetParam();
    for (size_t k : kSizes) {
        SCOPED_TRACE("K = " + std::to_string(k));
        tl3_bench bench(p);
        auto& bridge = bench.enabled();
        auto& fw = bench.fw();
        fw.setEeprom(pattern(256, 11));
        fw.setFlash(0x10, pattern(256, 5));
        bool ack = true;
        bytes acks;
        bytes pointer{0x00};
        const bytes data = pattern(k);
        bytes got(k, 0xEE);

        switch (row.what) {
        case kind::read_start: {
            bridge.i2cSendData(i2c_start, i2c_no_stop, kEeprom, pointer, ack, acks);
            fw.clearRecords();
            bridge.i2cReadData(i2c_restart, i2c_stop, kEeprom, got, ack);
            EXPECT_TRUE(ack);
            const bytes mem = fw.eeprom();
            EXPECT_EQ(got, bytes(mem.begin(), mem.begin() + k));
            break;
        }
        case kind::write_start: {
            bytes out = data;
            bridge.i2cSendData(i2c_start, i2c_stop, kEeprom, out, ack, acks);
            EXPECT_TRUE(ack);
            EXPECT_EQ(acks, bytes(k, 1));
            // The first byte written sets the EEPROM's pointer (0 here); the rest is stored.
            if (k > 0) {
                const bytes mem = fw.eeprom();
                for (size_t i = 1; i < k; ++i) ASSERT_EQ(mem[(data[0] + i - 1) % 256], data[i]) << i;
            }
            break;
        }
        case kind::read_more: {
            bytes one(1);
            bridge.i2cSendData(i2c_start, i2c_no_stop, kEeprom, pointer, ack, acks);
            bridge.i2cReadData(i2c_restart, i2c_no_stop, kEeprom, one, ack);
            fw.clearRecords();
            bridge.i2cReadData(i2c_no_start, i2c_stop, kEeprom, got, ack);
            const bytes mem = fw.eeprom();
            for (size_t i = 0; i < k; ++i) ASSERT_EQ(got[i], mem[(1 + i) % 256]) << i;
            break;
        }
        case kind::write_more: {
            bridge.i2cSendData(i2c_start, i2c_no_stop, kEeprom, pointer, ack, acks);
            fw.clearRecords();
            bytes out = data;
            bridge.i2cSendData(i2c_no_start, i2c_stop, kEeprom, out, ack, acks);
            EXPECT_EQ(acks, bytes(k, 1));
            const bytes mem = fw.eeprom();
            for (size_t i = 0; i < k; ++i) ASSERT_EQ(mem[i], data[i]) << i;
            break;
        }
        case kind::spi: {
            // A flash read from 0x10 when the transfer is long enough for its header.
            bytes out(k, 0);
            if (k >= 4) out[0] = 0x03, out[3] = 0x10;
            else if (k > 0) out[0] = 0x05;
            bridge.spiTransferData(true, true, out, got);
            ASSERT_EQ(got.size(), k);
            const bytes stored = pattern(256, 5);
            if (k > 4) {
                EXPECT_EQ(bytes(got.begin() + 4, got.end()), bytes(stored.begin(), stored.begin() + (k - 4)));
            }
            break;
        }
        }

        const uint8_t code = row.what == kind::spi ? 0x89 : 0x88;
        const size_t n = row.exchanges(k);
        EXPECT_EQ(fw.commandCount(code), n);
        const std::vector<bytes> sent = fw.commands(code);
        for (size_t i = 0; i < sent.size(); ++i) {
            const bytes& c = sent[i];
            const bool last = i + 1 == sent.size();
            const size_t full = i == 0 ? row.first_limit : row.limit;
            const size_t count = row.what == kind::spi ? c.at(1) : c.at(2);
            if (!last) {
                EXPECT_EQ(count, full) << "packet " << i;
            }
            uint8_t flags = row.what == kind::spi ? c.at(3) : c.at(1);
            switch (row.what) {
            case kind::read_start:
                EXPECT_EQ(flags, i == 0 ? (last ? 0x23 : 0x21) : (last ? 0x48 : 0x40)) << i;
                if (i == 0) {
                    EXPECT_EQ(c.at(3), kEeprom);
                }
                break;
            case kind::write_start:
                EXPECT_EQ(flags, i == 0 ? (last ? 0x12 : 0x10) : (last ? 0x38 : 0x30)) << i;
                break;
            case kind::read_more: EXPECT_EQ(flags, last ? 0x48 : 0x40) << i; break;
            case kind::write_more: EXPECT_EQ(flags, last ? 0x38 : 0x30) << i; break;
            case kind::spi:
                EXPECT_EQ(flags, (i == 0 ? 0x02 : 0) | (last ? 0x08 : 0)) << i;
                EXPECT_EQ(c.at(2), 0x01) << "select mask of line 0";
                break;
            }
        }
        EXPECT_EQ(fw.violations(), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Transfers, ExchangeBar,
                         ::testing::Combine(::testing::Values(path::hid, path::bulk), ::testing::ValuesIn(kRows)),
                         [](const auto& info) {
                             return pathName(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

class OnPath : public ::testing::TestWithParam<path> {};

// A slave nobody is: one exchange, no ack, the caller's data untouched, and write
// acknowledges that cannot be mistaken for ACKs (whatever the caller's vector held).
TEST_P(OnPath, UnansweredAddress) {
    tl3_bench bench(GetParam());
    auto& bridge = bench.enabled();
    bool ack = true;
    bytes data(100, 0x5A);
    bridge.i2cReadData(i2c_start, i2c_stop, tallvex3_model::kNobodyAddress, data, ack);
    EXPECT_FALSE(ack);
    EXPECT_EQ(data, bytes(100, 0x5A));
    EXPECT_EQ(bench.fw().commandCount(0x88), 1u);

    bytes acks(3, 0x01);  // stale, and the wrong size
    ack = true;
    bridge.i2cSendData(i2c_start, i2c_stop, tallvex3_model::kNobodyAddress, data, ack, acks);
    EXPECT_FALSE(ack);
    EXPECT_EQ(acks, bytes(100, 0));
    EXPECT_EQ(bench.fw().commandCount(0x88), 2u);
    EXPECT_EQ(bench.fw().violations(), std::vector<std::string>{});
}

// A direct transaction sends the 7-bit address whatever the caller's high bit; the command
// buffer sends it as given.
TEST_P(OnPath, AddressIsMaskedOnDirectTransactions) {
    tl3_bench bench(GetParam());
    auto& bridge = bench.enabled();
    bytes data(2);
    bool ack = false;
    bridge.i2cReadData(i2c_start, i2c_stop, kEeprom | 0x80, data, ack);
    EXPECT_TRUE(ack);
    EXPECT_EQ(bench.fw().commands(0x88).at(0).at(3), kEeprom);

    bridge.i2cAppendBufferData(i2c_read, i2c_start, i2c_stop, kEeprom | 0x80, data);
    EXPECT_THROW(bridge.i2cSendBufferData(data), devmgr_exception);
    EXPECT_EQ(bench.fw().commands(0x7F).at(0).at(5), kEeprom | 0x80);
}

// A refused data byte ends a 100-byte write: nothing is sent after the packet that held it.
TEST_P(OnPath, DataNackEndsTheWrite) {
    struct row {
        unsigned k;  // bytes the slave takes
        size_t exchanges;
    };
    for (const row r : {row{4, 1}, row{58, 1}, row{59, 2}, row{70, 2}, row{200, 2}}) {
        SCOPED_TRACE("k = " + std::to_string(r.k));
        tl3_bench bench(GetParam());
        auto& bridge = bench.enabled();
        bench.fw().setPartialAck(r.k);
        bool ack = false;
        bytes data = pattern(100);
        bytes acks;
        bridge.i2cSendData(i2c_start, i2c_stop, tallvex3_model::kPartialAckAddress, data, ack, acks);
        EXPECT_TRUE(ack);
        ASSERT_EQ(acks.size(), 100u);
        for (size_t i = 0; i < 100; ++i) EXPECT_EQ(acks[i] != 0, i < r.k) << i;
        EXPECT_EQ(bench.fw().commandCount(0x88), r.exchanges);
        EXPECT_EQ(bench.fw().violations(), std::vector<std::string>{});
    }
}

// A write without start has no earlier acknowledge byte: the entry value of `ack` decides.
TEST_P(OnPath, WriteWithoutStartFollowsTheEntryAck) {
    tl3_bench bench(GetParam());
    auto& bridge = bench.enabled();
    bool ack = false;
    bytes data = pattern(10);
    bytes acks(2, 0x01);
    bridge.i2cSendData(i2c_no_start, i2c_stop, kEeprom, data, ack, acks);
    EXPECT_EQ(bench.fw().commandCount(0x88), 0u);
    EXPECT_EQ(acks, bytes(10, 0));

    bytes pointer{0x40};
    bridge.i2cSendData(i2c_start, i2c_no_stop, kEeprom, pointer, ack, acks);
    ASSERT_TRUE(ack);
    bridge.i2cSendData(i2c_no_start, i2c_stop, kEeprom, data, ack, acks);
    EXPECT_EQ(acks, bytes(10, 1));
    const bytes mem = bench.fw().eeprom();
    EXPECT_EQ(bytes(mem.begin() + 0x40, mem.begin() + 0x4A), data);
}

// The EEPROM is busy after a write: polling its address with empty writes finds it again,
// and the data reads back.
TEST_P(OnPath, EepromAckPolling) {
    tl3_bench bench(GetParam());
    auto& bridge = bench.enabled();
    auto& fw = bench.fw();
    fw.setEepromWriteTime(std::chrono::milliseconds(300));
    bytes write = pattern(17);
    write[0] = 0x20;
    bool ack = false;
    bytes acks;
    bridge.i2cSendData(i2c_start, i2c_stop, kEeprom, write, ack, acks);
    ASSERT_TRUE(ack);

    bytes none;
    int polls = 0;
    do {
        bridge.i2cSendData(i2c_start, i2c_stop, kEeprom, none, ack, acks);
        ++polls;
    } while (!ack && polls < 100000);
    ASSERT_TRUE(ack);
    EXPECT_GE(fw.eepromBusyNacks(), 1u);

    bytes pointer{0x20};
    bridge.i2cSendData(i2c_start, i2c_no_stop, kEeprom, pointer, ack, acks);
    bytes got(16);
    bridge.i2cReadData(i2c_restart, i2c_stop, kEeprom, got, ack);
    ASSERT_TRUE(ack);
    EXPECT_EQ(got, bytes(write.begin() + 1, write.end()));
    EXPECT_EQ(fw.violations(), std::vector<std::string>{});
}

// A refusal of the probe is the command's failure text with the status.
TEST_P(OnPath, RefusedTransactionsCarryTheirText) {
    tl3_bench bench(GetParam());
    auto& bridge = bench.enabled();
    bench.fw().forceStatus(0x88, 0x04);
    bool ack = true;
    bytes data(70), acks;
    expectError([&] { bridge.i2cReadData(i2c_start, i2c_stop, kEeprom, data, ack); },
                devmgr_exception::ERR_COMMAND_FAILED,
                "No SUCCESS response to 'I2C Read Transaction with Start / Restart (0x88)' command. Response = 0x4");
    expectError([&] { bridge.i2cSendData(i2c_start, i2c_stop, kEeprom, data, ack, acks); },
                devmgr_exception::ERR_COMMAND_FAILED,
                "No SUCCESS response to 'I2C Write Transaction with Start / Restart (0x88)' command. Response = 0x4");
    expectError([&] { bridge.i2cReadData(i2c_no_start, i2c_stop, kEeprom, data, ack); },
                devmgr_exception::ERR_COMMAND_FAILED,
                "No SUCCESS response to 'I2C Read Transaction Continuation (no Start or Restart) (0x88)' command. "
                "Response = 0x4");
    expectError([&] { bridge.i2cSendData(i2c_no_start, i2c_stop, kEeprom, data, ack, acks); },
                devmgr_exception::ERR_COMMAND_FAILED,
                "No SUCCESS response to 'I2C Write Transaction Continuation (no Start or Restart) (0x88)' command. "
                "Response = 0x4");
    bench.fw().forceStatus(0x89, 0x04);
    expectError([&] { bridge.spiTransferData(true, true, data, acks); }, devmgr_exception::ERR_COMMAND_FAILED,
                "No SUCCESS response to 'SPI Data Transfer (0x89)' command. Response = 0x4");
    bench.fw().forceStatus(0x87, 0x04);
    expectError([&] { bridge.restartI2cMaster(); }, devmgr_exception::ERR_COMMAND_FAILED,
                "No SUCCESS response to 'Restart I2C Master (0x87)' command. Response = 0x4");
}

// A pending cancel spares the configuration commands, which cannot be cancelled, and ends
// the next I2C exchange; the one after that runs.
TEST_P(OnPath, CancelBeforeConfigurationEndsTheNextTransfer) {
    tl3_bench bench(GetParam());
    bench.bridge->cancelTransfer();
    bench.bridge->enable();
    auto& bridge = *bench.bridge;
    bridge.setI2cFreq(400000);
    EXPECT_EQ(bridge.getCurrentI2cFreq(), 400000u);
    bytes data(4);
    bool ack = false;
    expectError([&] { bridge.i2cReadData(i2c_start, i2c_stop, kEeprom, data, ack); },
                devmgr_exception::ERR_CANCELLED, "USB data transfer was canceled");
    bridge.i2cReadData(i2c_start, i2c_stop, kEeprom, data, ack);
    EXPECT_TRUE(ack);
}

INSTANTIATE_TEST_SUITE_P(Paths, OnPath, ::testing::Values(path::hid, path::bulk),
                         [](const auto& info) { return pathName(info.param); });

// An IN endpoint of 32 bytes cannot carry a 40-byte read: the missing bytes are a bad
// answer, never bytes from past the packet. What fits still works.
TEST(ShortEndpoint, ReadLongerThanThePacketFailsCleanly) {
    tl3_bench bench(path::bulk, withAnswerPacketSize(tallvex3Probe(path::bulk), 32));
    auto& bridge = bench.enabled();
    bench.fw().setEeprom(pattern(256));
    bool ack = false;
    bytes data(40, 0xEE);
    expectError([&] { bridge.i2cReadData(i2c_start, i2c_stop, kEeprom, data, ack); },
                devmgr_exception::ERR_BAD_RESPONSE,
                "Response to 'I2C Read Transaction with Start / Restart (0x88)' command is too short. "
                "Received = 32 bytes, expected = 43");
    EXPECT_EQ(data, bytes(40, 0xEE));

    const uint8_t from = bench.fw().eepromPointer();
    const bytes mem = bench.fw().eeprom();
    bytes fits(29);
    bridge.i2cReadData(i2c_start, i2c_stop, kEeprom, fits, ack);
    EXPECT_TRUE(ack);
    for (size_t i = 0; i < fits.size(); ++i) EXPECT_EQ(fits[i], mem[(from + i) % 256]) << i;
}

}  // namespace
