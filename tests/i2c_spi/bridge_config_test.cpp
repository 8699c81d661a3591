// The third-generation bridge's capabilities, speeds, select lines and command buffer
// against the probe's firmware model, on both USB paths.
#include "bridge_support.h"

#include <optional>

using namespace bridge_test;
using namespace morvane::devicemgrapi;
using pavix_bench::bytes;
using pavix_bench::tallvex3_capabilities;
using pavix_bench::tallvex3_model;

namespace {

using code_t = devmgr_exception::ErrorCode;
// The model's EEPROM slave address; reads, writes and buffer entries below are aimed at it unless
// another model address is named.
constexpr uint8_t kEeprom = tallvex3_model::kEepromAddress;

// One capabilities answer for the model and what the bridge must report after enable. Flags bit 0
// offers I2C and bit 1 offers SPI. Bit i of clocks offers the i-th of 50000, 100000, 400000 and
// 1000000 Hz. Lines is the select-line bitmask. The firmware version decides whether SPI and the
// lines are looked at.
struct caps_row {
    // Printed by SCOPED_TRACE so a failing row can be told apart.
    const char* name;
    // flags, clocks and lines go into setCapabilities unchanged, so each row sets the raw bytes of
    // the answer.
    uint8_t flags, clocks, lines;
    unsigned fw_major, fw_minor;
    std::vector<unsigned int> i2c;  // offered clocks; empty: no I2C
    bool spi;
    uint8_t select;                 // the select byte after enable
    // When set, enable must throw this code with `text`, and the expected results in the row are
    // not checked.
    std::optional<code_t> error;
    // Compared whole by expectError; empty on rows that enable.
    const char* text;
};

const caps_row kCaps[] = {
    {"AllOffered", 0x03, 0x0F, 0x03, 2, 1, {50000, 100000, 400000, 1000000}, true, 0x01, {}, ""},
    {"ClocksZeroAndTwo", 0x01, 0x05, 0x00, 2, 1, {50000, 400000}, false, 0x00, {}, ""},
    {"Firmware10HidesSpi", 0x03, 0x0F, 0x03, 1, 0, {50000, 100000, 400000, 1000000}, false, 0x00, {}, ""},
    {"Firmware10NeverLooksAtLines", 0x03, 0x02, 0x00, 1, 0, {100000}, false, 0x00, {}, ""},
    {"Firmware11KeepsSpi", 0x03, 0x08, 0x01, 1, 1, {1000000}, true, 0x01, {}, ""},
    {"FirstLineGivesTheMask", 0x02, 0x00, 0x0C, 2, 1, {}, true, 0x04, {}, ""},
    {"NothingOffered", 0x00, 0x0F, 0x03, 2, 1, {}, false, 0x00, {}, ""},
    {"NoClocks", 0x03, 0x00, 0x03, 2, 1, {}, false, 0x00, devmgr_exception::ERR_COMMAND_FAILED,
     "No I2C frequncies available in 'Probe info/capabilities (0x90)' command"},
    {"NoSelectLines", 0x03, 0x0F, 0x00, 2, 1, {}, false, 0x00, devmgr_exception::ERR_COMMAND_FAILED,
     "No SPI Slave Select available in 'Probe info/capabilities (0x90)' command"},
};

class OnPath : public ::testing::TestWithParam<path> {};

// Each row builds its own bench, so no capabilities or enabled state carry from one row to the
// next.
TEST_P(OnPath, CapabilitiesTable) {
    for (const caps_row& r : kCaps) {
        SCOPED_TRACE(r.name);
        pavix_bench::tallvex3_version version;
        version.major = r.fw_major;
        version.minor = r.fw_minor;
        // The build number only fills the version; no row varies it.
        version.build = 7;
        // The version is given at construction because the device asks for it when it opens,
        // before any enable.
        tl3_bench bench(GetParam(), tallvex3Probe(GetParam()), version);
        tallvex3_capabilities caps;
        caps.flags = r.flags;
        caps.i2c_clocks = r.clocks;
        caps.select_lines = r.lines;
        caps.spi_figure1 = 0x00123456;
        caps.spi_figure2 = 0x87654321;
        // Set before the first enable, which is the only time the capabilities are asked.
        bench.fw().setCapabilities(caps);
        auto& bridge = *bench.bridge;
        // A failed enable must leave the bridge reporting nothing: not enabled, no protocol, no
        // I2C clocks.
        if (r.error) {
            expectError([&] { bridge.enable(); }, *r.error, r.text);
            EXPECT_FALSE(bridge.isEnabled());
            EXPECT_FALSE(bridge.isI2cSupported());
            EXPECT_FALSE(bridge.isSpiSupported());
            EXPECT_TRUE(bridge.getI2cFreqs().empty());
            continue;
        }
        bridge.enable();
        EXPECT_TRUE(bridge.isEnabled());
        EXPECT_EQ(bridge.isI2cSupported(), !r.i2c.empty());
        EXPECT_EQ(bridge.getI2cFreqs(), r.i2c);
        EXPECT_EQ(bridge.isSpiSupported(), r.spi);
        EXPECT_EQ(bridge.getSlaveSelectByte(), r.select);
        // No row makes the SPI clock predefined.
        EXPECT_FALSE(bridge.isSpiFreqPredefined());
        if (r.spi) {
            EXPECT_EQ(bridge.getSpiFreqs(), (std::vector<unsigned int>{0x00123456, 0x87654321}));
        } else {
            // With SPI absent, both the query and a transfer are refused with the same text.
            expectError([&] { bridge.getSpiFreqs(); }, devmgr_exception::ERR_PROTOCOL_NOT_SUPPORTED,
                        "SPI protocol is not supported");
            bytes out(3), in;
            expectError([&] { bridge.spiTransferData(true, true, out, in); },
                        devmgr_exception::ERR_PROTOCOL_NOT_SUPPORTED, "SPI protocol is not supported");
        }
        // With no clocks, an I2C read is refused by the bridge itself.
        if (r.i2c.empty()) {
            bytes data(3);
            bool ack = false;
            expectError([&] { bridge.i2cReadData(i2c_start, i2c_stop, kEeprom, data, ack); },
                        devmgr_exception::ERR_PROTOCOL_NOT_SUPPORTED, "I2C protocol is not supported");
        }
        // No I2C or SPI transaction reached the model. The refusals above happen in the bridge,
        // and enable sends neither command.
        EXPECT_EQ(bench.fw().commandCount(0x88) + bench.fw().commandCount(0x89), 0u);
    }
}

// The capabilities are asked once, at the first enable; disabling keeps them.
TEST_P(OnPath, CapabilitiesAskedOnce) {
    tl3_bench bench(GetParam());
    auto& bridge = *bench.bridge;
    bridge.enable();
    // A second enable while enabled must not query again.
    bridge.enable();
    // Disabling drops the enabled state but keeps what was learnt.
    bridge.disable();
    EXPECT_FALSE(bridge.isEnabled());
    bridge.enable();
    EXPECT_TRUE(bridge.isEnabled());
    // One 0x90 over three enables.
    EXPECT_EQ(bench.fw().commandCount(0x90), 1u);
}

// A capabilities answer that ends early (an 8-byte endpoint): the bytes it lacks read as 0.
TEST(ShortEndpoint, CapabilityBytesPastTheAnswerReadAsZero) {
    // An 8-byte IN endpoint cuts the capabilities answer. With flags 0x01 only I2C is offered, so
    // the absent select bytes are never needed and enable succeeds.
    tl3_bench bench(path::bulk, withAnswerPacketSize(tallvex3Probe(path::bulk), 8));
    tallvex3_capabilities caps;
    caps.flags = 0x01;
    bench.fw().setCapabilities(caps);
    bench.bridge->enable();
    EXPECT_EQ(bench.bridge->getI2cFreqs(), (std::vector<unsigned int>{50000, 100000, 400000, 1000000}));

    // Default capabilities on the same cut endpoint: the select lines read as 0, so enable fails
    // with the no-select-line error.
    tl3_bench cut(path::bulk, withAnswerPacketSize(tallvex3Probe(path::bulk), 8));
    expectError([&] { cut.bridge->enable(); }, devmgr_exception::ERR_COMMAND_FAILED,
                "No SPI Slave Select available in 'Probe info/capabilities (0x90)' command");
}

// An answer cut by a 32-byte endpoint ends before the entries it should hold.
TEST(ShortEndpoint, BufferAnswerPastThePacket) {
    tl3_bench bench(path::bulk, withAnswerPacketSize(tallvex3Probe(path::bulk), 32));
    auto& bridge = bench.enabled();
    // A 40-byte read needs an answer longer than the 32-byte packet.
    bytes forty(40);
    bridge.i2cAppendBufferData(i2c_read, i2c_start, i2c_stop, kEeprom, forty);
    bytes out(1, 0xEE);
    expectError([&] { bridge.i2cSendBufferData(out); }, devmgr_exception::ERR_BAD_RESPONSE,
                "ExecuteCommand Response buffer is too short for the executed commands");
    // The failed run leaves `out` as it was.
    EXPECT_EQ(out, bytes(1, 0xEE));
}

TEST_P(OnPath, RefusedCapabilitiesQuery) {
    tl3_bench bench(GetParam());
    // Status 0x04 on 0x90 makes enable fail, and the status is printed in the text.
    bench.fw().forceStatus(0x90, 0x04);
    expectError([&] { bench.bridge->enable(); }, devmgr_exception::ERR_COMMAND_FAILED,
                "No SUCCESS response to 'Probe info/capabilities (0x90)' command. Response = 0x4");
    EXPECT_FALSE(bench.bridge->isEnabled());
    // Not read yet: the next enable asks again.
    bench.fw().forceStatus(0x90, 0x00);
    bench.bridge->enable();
    // Two queries: the refused one did not count as having read the capabilities.
    EXPECT_EQ(bench.fw().commandCount(0x90), 2u);
    EXPECT_TRUE(bench.bridge->isI2cSupported());
}

// With clocks 0x05 only 50000 and 400000 Hz are offered. A clock outside that list is refused
// before any 0x86 is sent.
TEST_P(OnPath, I2cClock) {
    tl3_bench bench(GetParam());
    tallvex3_capabilities caps;
    caps.i2c_clocks = 0x05;
    bench.fw().setCapabilities(caps);
    auto& bridge = bench.enabled();
    expectError([&] { bridge.setI2cFreq(100000); }, devmgr_exception::ERR_UNSUPPORTED_VALUE,
                "Requested frequency '100000 Hz' is not supported by this device. (Supported frequencies, Hz: "
                "50000 400000 )");
    EXPECT_EQ(bench.fw().commandCount(0x86), 0u);

    bridge.setI2cFreq(400000);
    // 400000 is index 2 of the four-clock table, not index 1 of the offered list, so the table
    // index is what reaches the probe.
    EXPECT_EQ(bench.fw().i2cClockIndex(), 2);
    const bytes set = bench.fw().commands(0x86).at(0);
    EXPECT_EQ(bytes(set.begin(), set.begin() + 8), (bytes{0x86, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(bridge.getCurrentI2cFreq(), 400000u);
    bridge.setI2cFreq(50000);
    EXPECT_EQ(bridge.getCurrentI2cFreq(), 50000u);

    // A forced status fails both directions of 0x86, and the text names Get or Set accordingly.
    bench.fw().forceStatus(0x86, 0x04);
    expectError([&] { bridge.getCurrentI2cFreq(); }, devmgr_exception::ERR_COMMAND_FAILED,
                "No SUCCESS response to 'Get Interface Speed (0x86)' command. Response = 0x4");
    expectError([&] { bridge.setI2cFreq(400000); }, devmgr_exception::ERR_COMMAND_FAILED,
                "No SUCCESS response to 'Set Interface Speed (0x86)' command. Response = 0x4");
}

TEST_P(OnPath, SpiClockModeAndBitOrder) {
    tl3_bench bench(GetParam());
    auto& bridge = bench.enabled();
    auto& fw = bench.fw();
    bridge.setSpiFreq(2000000);
    bridge.setSpiMode(3);
    bridge.setSpiBitOrder(1);
    EXPECT_EQ(fw.spiClock(), 2000000u);
    EXPECT_EQ(fw.spiConfig(), 0x07);
    EXPECT_EQ(bridge.getCurrentSpiFreq(), 2000000u);
    EXPECT_EQ(bridge.getSpiMode(), 3);
    EXPECT_EQ(bridge.getSpiBitOrder(), 1);
    bridge.setSpiMode(1);
    EXPECT_EQ(fw.spiConfig(), 0x03);
    EXPECT_EQ(fw.spiClock(), 2000000u);
    const bytes last = fw.commands(0x86).back();
    // Bytes 3–6 are the clock little-endian: 0x80 0x84 0x1E 0x00 is 0x1E8480 = 2000000. Byte 7 is
    // the config. A mode change resends the current clock with it.
    EXPECT_EQ(bytes(last.begin(), last.begin() + 8), (bytes{0x86, 0x00, 0x01, 0x80, 0x84, 0x1E, 0x00, 0x03}));

    // Out-of-range mode and bit order are refused in the bridge; the 0x86 count stays the same.
    const size_t sent = fw.commandCount(0x86);
    expectError([&] { bridge.setSpiMode(4); }, devmgr_exception::ERR_UNSUPPORTED_VALUE,
                "Requested SPI Mode '4' is not supported. (Supported modes are in the range '0 - 3'");
    expectError([&] { bridge.setSpiBitOrder(2); }, devmgr_exception::ERR_UNSUPPORTED_VALUE,
                "Requested SPI Bit Order '2' is not supported. (Supported values are '0' and '1'");
    EXPECT_EQ(fw.commandCount(0x86), sent);
    // A clock the probe lacks: it refuses, and the text says so.
    expectError([&] { bridge.setSpiFreq(50); }, devmgr_exception::ERR_COMMAND_FAILED,
                "No SUCCESS response to 'Set Interface Speed (0x86)' command. Response = 0x4");
    EXPECT_EQ(fw.spiClock(), 2000000u);
}

// One encoding of the select byte: the mask of the line, after enable and after setSpiSS.
TEST_P(OnPath, SelectLineIsSentAsItsMask) {
    tl3_bench bench(GetParam());
    auto& bridge = bench.enabled();
    auto& fw = bench.fw();
    fw.setFlashId({0xEF, 0x40, 0x18});

    bridge.setSpiSS(1);
    EXPECT_EQ(bridge.getSlaveSelectByte(), 0x02);
    bytes id{0x9F, 0, 0, 0}, in;
    bridge.spiTransferData(true, true, id, in);
    // Byte 2 of the SPI command carries the select mask.
    EXPECT_EQ(fw.commands(0x89).at(0).at(2), 0x02);
    // An empty line reads as 0xFF in every position.
    EXPECT_EQ(in, bytes(4, 0xFF)) << "line 1 has nothing on it";

    bridge.setSpiSS(0);
    bridge.spiTransferData(true, true, id, in);
    // 0xFF answers the 0x9F byte itself, and the three ID bytes follow.
    EXPECT_EQ(in, (bytes{0xFF, 0xEF, 0x40, 0x18}));
    EXPECT_EQ(fw.selectLog(), (std::vector<uint8_t>{0x02, 0x01}));

    expectError([&] { bridge.setSpiSS(5); }, devmgr_exception::ERR_UNSUPPORTED_VALUE,
                "Requested Slave Select '5' is not supported by this device. (Supported Slave Selects: 0 1 )");
    EXPECT_EQ(bridge.getSlaveSelectByte(), 0x01);
    EXPECT_EQ(fw.violations(), std::vector<std::string>{});
}

// first/last span one select across calls: a flash read whose header and data are separate
// transfers.
TEST_P(OnPath, SelectHeldAcrossTransfers) {
    tl3_bench bench(GetParam());
    auto& bridge = bench.enabled();
    bytes stored(130);
    // A non-repeating byte pattern, i*13+1, so misplaced data shows.
    for (size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<uint8_t>(i * 13 + 1);
    bench.fw().setFlash(0x0100, stored);
    // Read opcode 0x03 and three address bytes for 0x000100, where setFlash stored the pattern.
    bytes header{0x03, 0x00, 0x01, 0x00}, in;
    // first without last keeps the select asserted after the header.
    bridge.spiTransferData(true, false, header, in);
    bytes data(130, 0), got;
    bridge.spiTransferData(false, true, data, got);
    EXPECT_EQ(got, stored);
    EXPECT_EQ(bench.fw().selectHeld(), 0);
    // The 4-byte header is one exchange; 130 data bytes at 60 a packet are 60, 60 and 10, three
    // more, which gives 4.
    EXPECT_EQ(bench.fw().commandCount(0x89), 4u);
    EXPECT_EQ(bench.fw().violations(), std::vector<std::string>{});
}

// ---- command buffer ----

struct capacity_row {
    size_t n;      // data bytes per command
    size_t fits;   // commands that fit
};

// Size is 2 + fits × (4 + n): n = 1 gives 2 + 12 × 5 = 62, and n = 58 gives 2 + 62 = 64. Each row
// fills the buffer exactly, so one more one-byte entry must be refused.
TEST_P(OnPath, BufferCapacity) {
    for (const capacity_row r : {capacity_row{0, 15}, capacity_row{1, 12}, capacity_row{57, 1},
                                 capacity_row{58, 1}}) {
        SCOPED_TRACE("N = " + std::to_string(r.n));
        tl3_bench bench(GetParam());
        auto& bridge = bench.enabled();
        auto& fw = bench.fw();
        fw.setEeprom(bytes(256, 0));
        bytes stored(256);
        for (size_t i = 0; i < 256; ++i) stored[i] = static_cast<uint8_t>(255 - i);
        fw.setEeprom(stored);
        // Starts an empty buffer before the entries are appended.
        bridge.i2cInitExecuteBuffer();
        bytes data(r.n, 0);
        for (size_t i = 0; i < r.fits; ++i)
            bridge.i2cAppendBufferData(i2c_read, i2c_start, i2c_stop, kEeprom, data);
        const unsigned long size = bridge.i2cGetCurrentBufferSize();
        EXPECT_EQ(size, 2 + r.fits * (4 + r.n));
        bytes one(1);
        expectError([&] { bridge.i2cAppendBufferData(i2c_read, i2c_start, i2c_stop, kEeprom, one); },
                    devmgr_exception::ERR_BUFFER_SIZE, "Data buffer is too big to fit into i2c transaction buffer");
        // The refused append changes neither the size nor the entry count.
        EXPECT_EQ(bridge.i2cGetCurrentBufferSize(), size);
        EXPECT_EQ(bridge.getIndex(), r.fits);

        // The buffered reads start at the model's current EEPROM pointer, which wraps at 256.
        const uint8_t from = fw.eepromPointer();
        bytes out(3, 0xEE);
        bridge.i2cSendBufferData(out);
        // The whole buffer runs as one 0x7F exchange and never as separate 0x88 transactions.
        EXPECT_EQ(fw.commandCount(0x7F), 1u);
        EXPECT_EQ(fw.commandCount(0x88), 0u);
        // `out` is resized to the sum of the read lengths; n = 0 leaves it empty.
        ASSERT_EQ(out.size(), r.fits * r.n);
        for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], stored[(from + i) % 256]) << i;
        EXPECT_EQ(fw.violations(), std::vector<std::string>{});
    }
}

// Each command's bytes land at its own offset of `out`; the buffer stays for another run.
TEST_P(OnPath, BufferRunsItsCommandsInOneExchange) {
    tl3_bench bench(GetParam());
    auto& bridge = bench.enabled();
    auto& fw = bench.fw();
    bytes stored(256);
    for (size_t i = 0; i < 256; ++i) stored[i] = static_cast<uint8_t>(i ^ 0x5A);
    fw.setEeprom(stored);

    bridge.i2cInitExecuteBuffer();
    bytes pointer{0x10}, eight(8), four(4);
    bridge.i2cAppendBufferData(i2c_write, i2c_start, i2c_no_stop, kEeprom, pointer);
    bridge.i2cAppendBufferData(i2c_read, i2c_restart, i2c_stop, kEeprom, eight);
    bridge.i2cAppendBufferData(i2c_read, i2c_start, i2c_stop, tallvex3_model::kPartialAckAddress, four);
    const bytes cmd = [&] {
        // Layout: 0x7F, entry count, then per entry 0x88, flags, length, address and data. Writes
        // carry their bytes (0x10 here) and reads carry zeros of their length. The flags are 0x10
        // for write-start-no-stop, 0x23 for read-restart-stop and 0x22 for read-start-stop.
        bytes c{0x7F, 3, 0x88, 0x10, 1, kEeprom, 0x10, 0x88, 0x23, 8, kEeprom};
        c.insert(c.end(), 8, 0);
        for (uint8_t b : {0x88, 0x22, 4, int(tallvex3_model::kPartialAckAddress), 0, 0, 0, 0})
            c.push_back(static_cast<uint8_t>(b));
        return c;
    }();

    bytes out;
    bridge.i2cSendBufferData(out);
    const bytes sent = fw.commands(0x7F).at(0);
    EXPECT_EQ(bytes(sent.begin(), sent.begin() + cmd.size()), cmd);
    // The one-byte write entry puts 0x01 first. The eight bytes from pointer 0x10 follow, then the
    // four bytes the partial-ack slave gives.
    bytes expected{0x01};
    expected.insert(expected.end(), stored.begin() + 0x10, stored.begin() + 0x18);
    for (uint8_t b : {0x3C, 0x3D, 0x3E, 0x3F}) expected.push_back(b);
    EXPECT_EQ(out, expected);

    // The buffer survives a run and runs again. Only its first 9 bytes are compared the second
    // time.
    bridge.i2cSendBufferData(out);
    EXPECT_EQ(fw.commandCount(0x7F), 2u);
    EXPECT_EQ(bytes(out.begin(), out.begin() + 9), bytes(expected.begin(), expected.begin() + 9));
    EXPECT_EQ(fw.violations(), std::vector<std::string>{});
}

// Before any initialisation the buffer is empty, not garbage: running it is the empty-buffer
// error, and a first append starts it.
TEST_P(OnPath, BufferWithoutInitialisation) {
    tl3_bench bench(GetParam());
    auto& bridge = bench.enabled();
    bytes out(2, 0xEE);
    // A bridge that never initialised the buffer reports size 0.
    EXPECT_EQ(bridge.i2cGetCurrentBufferSize(), 0u);
    expectError([&] { bridge.i2cSendBufferData(out); }, devmgr_exception::ERR_INVALID_REQUEST,
                "ExecuteCommand buffer is empty. Append a command to Execute Buffer. ");
    bridge.i2cInitExecuteBuffer();
    // An initialised buffer with no entries is the same empty-buffer error, and nothing reaches
    // the probe.
    expectError([&] { bridge.i2cSendBufferData(out); }, devmgr_exception::ERR_INVALID_REQUEST,
                "ExecuteCommand buffer is empty. Append a command to Execute Buffer. ");
    EXPECT_EQ(bench.fw().commandCount(0x7F), 0u);
    EXPECT_EQ(out, bytes(2, 0xEE));

    tl3_bench fresh(GetParam());
    auto& other = fresh.enabled();
    bytes one(1);
    other.i2cAppendBufferData(i2c_read, i2c_start, i2c_stop, kEeprom, one);
    // 7 = 2 header bytes + 4 entry bytes + 1 data byte; the first append started the buffer by
    // itself.
    EXPECT_EQ(other.i2cGetCurrentBufferSize(), 7u);
    other.i2cSendBufferData(out);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(fresh.fw().commandCount(0x7F), 1u);
}

TEST_P(OnPath, BufferBadAnswersFromTheProbe) {
    tl3_bench bench(GetParam());
    auto& bridge = bench.enabled();
    bytes two(2);
    bridge.i2cAppendBufferData(i2c_read, i2c_start, i2c_stop, kEeprom, two);
    // The second entry goes to an address nobody answers, so the run fails on its missing ACK.
    bridge.i2cAppendBufferData(i2c_read, i2c_start, i2c_stop, tallvex3_model::kNobodyAddress, two);
    bytes out(1, 0xEE);
    expectError([&] { bridge.i2cSendBufferData(out); }, devmgr_exception::ERR_BAD_RESPONSE,
                "The address in response was not ACKed");
    EXPECT_EQ(out, bytes(1, 0xEE));

    // The forced status lands in the executed-count byte of the answer, so 5 is read against the 2
    // entries requested.
    bench.fw().forceStatus(0x7F, 0x05);
    expectError([&] { bridge.i2cSendBufferData(out); }, devmgr_exception::ERR_BAD_RESPONSE,
                "Number of commands executed does not match requested number. Requested = 0x2. Executed = 0x5.");
    EXPECT_EQ(out, bytes(1, 0xEE));
}

INSTANTIATE_TEST_SUITE_P(Paths, OnPath, ::testing::Values(path::hid, path::bulk),
                         [](const auto& info) { return pathName(info.param); });

// Malformed buffer answers the probe's firmware never gives, from a probe that answers with
// fixed packets: every one is a bad answer that leaves `out` alone.
struct answer_row {
    const char* name;
    bytes answer;
    const char* text;  // empty: the answer is sound
};

// Answer layout: 0x7F, executed count, then per entry its code, status, ACK flag and data bytes.
// Each bad row breaks exactly one of these.
const answer_row kAnswers[] = {
    {"Sound", {0x7F, 1, 0x88, 0, 1, 0xAB, 0xCD}, ""},
    {"CountShort", {0x7F, 0}, "Number of commands executed does not match requested number. Requested = 0x1. "
                              "Executed = 0x0."},
    {"EntryCode", {0x7F, 1, 0x89, 0, 1, 0xAB, 0xCD}, "Wrong command code in response = 0x89, must be 0x7F"},
    {"EntryStatus", {0x7F, 1, 0x88, 2, 1, 0xAB, 0xCD}, "Status (ok) in response != 0x00"},
    {"EntryNack", {0x7F, 1, 0x88, 0, 0, 0xAB, 0xCD}, "The address in response was not ACKed"},
};

// Fixed replies stand in for the model's answer to 0x7F. The I2C-only capabilities keep enable
// independent of the SPI fields.
TEST_P(OnPath, BufferAnswerTable) {
    for (const answer_row& r : kAnswers) {
        SCOPED_TRACE(r.name);
        tl3_bench bench(GetParam());
        tallvex3_capabilities caps;
        caps.flags = 0x01;
        bench.fw().setCapabilities(caps);
        bench.fw().reply(0x7F, r.answer);
        auto& bridge = bench.enabled();
        bytes two(2);
        bridge.i2cAppendBufferData(i2c_read, i2c_start, i2c_stop, kEeprom, two);
        bytes out(1, 0xEE);
        // A non-empty text marks a row that must fail.
        if (*r.text) {
            expectError([&] { bridge.i2cSendBufferData(out); }, devmgr_exception::ERR_BAD_RESPONSE, r.text);
            EXPECT_EQ(out, bytes(1, 0xEE));
        } else {
            bridge.i2cSendBufferData(out);
            EXPECT_EQ(out, (bytes{0xAB, 0xCD}));
        }
    }
}

// Without a third-generation device behind it the interface has nobody to talk to.
TEST(NoDevice, ExchangesFailWithoutCrashing) {
    // No device behind it, at interface index 3.
    tallvex3_i2c_spi_bridge_interface bridge(nullptr, 3);
    // The descriptor does not need the device.
    EXPECT_EQ(bridge.getInterfaceDescriptor().getType(), interface_desc::IF_I2C_SPI);
    EXPECT_EQ(bridge.getInterfaceDescriptor().getIndex(), 3);
    EXPECT_EQ(bridge.getInterfaceDescriptor().getName(), "Tallvex 3 I2C Interface");
    EXPECT_THROW(bridge.enable(), devmgr_exception);
    EXPECT_FALSE(bridge.isEnabled());
    // Called after a failed enable with no device, and must return without throwing.
    bridge.cancelTransfer();
}

}  // namespace

namespace {

// The device is carried by its transport; closing it keeps its interface objects, so a
// reopen finds the bridge with what it learnt.
TEST(Device, CloseKeepsTheInterfaces) {
    for (path p : {path::hid, path::bulk}) {
        SCOPED_TRACE(pathName(p));
        tl3_bench bench(p);
        // The host protocol string is the one the bench's configuration gave for the path.
        EXPECT_EQ(bench.device->getHostProtocol(), p == path::hid ? "hid" : "bulk");
        EXPECT_EQ(bench.device->getVID(), 0x04B4);
        // A second bridge is created on the bench's device and registered with it, so the device
        // owns a reference.
        auto bridge = std::make_shared<tallvex3_i2c_spi_bridge_interface>(bench.device.get(), 0);
        bench.device->addInterface(bridge->getInterfaceDescriptor(), bridge);
        bridge->enable();
        EXPECT_TRUE(bench.device->isOpen());
        bench.device->close();
        EXPECT_FALSE(bench.device->isOpen());
        bench.device->open();
        // Looking up by type and index after the reopen returns the same shared object.
        auto again = bench.device->getInterfaceByType<tallvex3_i2c_spi_bridge_interface>(interface_desc::IF_I2C_SPI, 0);
        ASSERT_EQ(again, bridge);
        EXPECT_TRUE(again->isI2cSupported());
        bytes data(2);
        bool ack = false;
        again->i2cReadData(i2c_start, i2c_stop, kEeprom, data, ack);
        EXPECT_TRUE(ack);
        // The capabilities survived close and open: the reopened bridge reads without asking 0x90
        // again.
        EXPECT_EQ(bench.fw().commandCount(0x90), 1u);
    }
}

}  // namespace
