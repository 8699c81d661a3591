// Data operations and parameters as a client of libpavix.so sees them, on third-generation
// virtual probes behind the real hidapi (HID bridging) and libusb (bulk bridging). The
// probe's firmware model records every packet it receives, so each case checks the wire.
#include "Pavix/Pavix.h"
#include "support/client_fixture.h"
#include "umockdev/bench_fixture.h"

#include "model/tallvex3_model.h"
#include "vxapp_gen/vxapp_gen.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using pavix_bench::bytes;
using pavix_bench::tallvex3_model;
using clock_type = std::chrono::steady_clock;

// The EEPROM model answers at this address; the transfers below store into it and read back from
// it.
constexpr uint8_t kEeprom = tallvex3_model::kEepromAddress;
// No device answers at this address, so the probe reports the address as refused.
constexpr uint8_t kNobody = tallvex3_model::kNobodyAddress;

// Collects every log line the library delivers. The mutex is there because the callback can run on
// a library thread while the test thread reads the lines.
struct lines {
    std::mutex mutex;
    std::vector<std::string> all;
    // The user pointer given to setLogCallback is the collector itself; each line is stored whole,
    // with its trailing "\r\n".
    static void onLine(const char* line, PavixLogLevel, void* u) {
        auto* self = static_cast<lines*>(u);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->all.emplace_back(line);
    }
    // Matches a whole line, so the expected text must include the level prefix and the closing
    // "\r\n".
    bool has(const std::string& l) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(all.begin(), all.end(), l) != all.end();
    }
    // Matches a substring, for lines whose start or end the test does not pin down.
    bool hasText(const std::string& t) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& l : all)
            if (l.find(t) != std::string::npos) return true;
        return false;
    }
    // All lines joined, printed when an assertion fails.
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string s;
        for (const auto& l : all) s += l;
        return s;
    }
};

// The suite runs once per product id: 0xF152 is the bulk-bridged probe and 0xF151 the HID one.
bool isBulk(uint16_t pid) { return pid == 0xF152; }

class DataOps : public bench_probes::client_fixture, public ::testing::WithParamInterface<uint16_t> {
protected:
    // A probe of this process's own serial (no other test contends for its host-wide lock),
    // protocol 2 firmware, with the given capabilities; the library opened on its bridge.
    void openProbe(const pavix_bench::tallvex3_capabilities& caps = defaultCaps(),
                   const pavix_bench::tallvex3_power* power = nullptr, PavixProps* props = nullptr,
                   unsigned int mask = PavixDevTallvex3, const char* prefix = "Tallvex3-", uint16_t dapCaps = 0) {
        // Takes the Tallvex3 entry for the current product id from the device database, so both
        // paths share the same code below.
        auto d = pavix_bench::familyProbe(pavix_bench::readFamilies(pavix_bench::defaultDevdbPath()), "Tallvex3",
                                          GetParam());
        // A serial built from the process id gives a device name that is unique to this process.
        d.serial = "DOP" + std::to_string(::getpid());
        probe = plug(d);
        pavix_bench::tallvex3_version v;
        v.protocol_major = 2;
        // The version and capabilities must be set before openDevice, because the library reads
        // them while opening.
        fw().setVersion(v);
        fw().setCapabilities(caps);
        if (power) fw().setPower(*power);
        // Zero leaves the DAP model's capabilities as they are; only the CMSIS-DAP case passes a
        // value.
        if (dapCaps) fw().dap().setCapabilities(dapCaps);
        api = createPavix();
        api->setLogCallback(lines::onLine, &log, PavixLogDebug);
        // mask selects the device families the library looks for; prefix must match the name the
        // chosen family gives the probe.
        ASSERT_EQ(api->initialize(mask, props), PavixOk);
        name = std::string(prefix) + d.serial;
        ASSERT_GE(api->openDevice(name.c_str()), 0) << log.text();
        // Records are cleared after opening, so the command counts in each test hold only the
        // packets the test itself caused.
        fw().clearRecords();
    }
    static pavix_bench::tallvex3_capabilities defaultCaps() {
        pavix_bench::tallvex3_capabilities caps;
        caps.flags = 0x33;  // I2C, SPI, switchable supply, voltage meter
        caps.voltage = 0x05;  // 1800 and 3300 mV
        return caps;
    }
    tallvex3_model& fw() { return probe->modelAs<tallvex3_model>(); }
    // All packets of one command code received so far, oldest first.
    std::vector<bytes> sent(uint8_t code) { return fw().commands(code); }
    // The first n bytes of a packet (HID reports arrive padded to 64 bytes).
    static bytes head(const bytes& b, size_t n) { return bytes(b.begin(), b.begin() + std::min(n, b.size())); }

    // Kept alive for the whole test; fw() reaches the firmware model through it.
    std::shared_ptr<pavix_bench::virtual_probe> probe;
    std::string name;
    lines log;
};

// Names the instantiations "Bulk" and "Hid" so a failure shows which bridge was under test.
std::string pathName(const ::testing::TestParamInfo<uint16_t>& info) { return isBulk(info.param) ? "Bulk" : "Hid"; }

// Runs every test of the suite once on each of the two product ids.
#define PATHS(suite) INSTANTIATE_TEST_SUITE_P(Paths, suite, ::testing::Values(0xF151, 0xF152), pathName)

// ---- single I2C transfers -----------------------------------------------------------------

TEST_P(DataOps, ReadNeedsAnOutBufferOfExactlyOneMoreByte) {
    // Each EEPROM byte is 0xA0 plus its index, so the read below must return 0xA0..0xA3 from
    // address 0.
    openProbe();
    bytes content(256);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(0xA0 + i);
    fw().setEeprom(content);
    unsigned char out[8] = {0};
    // Four bytes need an out buffer of 5; 6 is refused as well as 4, so the size must be exact.
    EXPECT_EQ(api->i2cDataTransfer(kEeprom, 0xB, 4, nullptr, 0, out, 6, 0), PavixErrInvalidArgument);
    EXPECT_TRUE(log.has("Error: Out buffer has to be one byte bigger than number of bytes to read\r\n")) << log.text();
    // The size check comes before any traffic: no 0x88 packet reaches the probe.
    EXPECT_EQ(fw().commandCount(0x88), 0u);

    ASSERT_EQ(api->i2cDataTransfer(kEeprom, 0xB, 4, nullptr, 0, out, 5, 0), PavixOk) << log.text();
    ASSERT_EQ(fw().commandCount(0x88), 1u);
    // The third byte carries the byte count, 4 here; the fourth is the device address.
    EXPECT_EQ(head(sent(0x88)[0], 4), (bytes{0x88, 0x22, 0x04, kEeprom}));
    EXPECT_EQ(out[0], 1);  // the address acknowledge
    EXPECT_EQ(bytes(out + 1, out + 5), (bytes{0xA0, 0xA1, 0xA2, 0xA3}));
    EXPECT_TRUE(fw().violations().empty());
}

// A 61-byte read does not fit in one packet: the first carries 60 (0x3C), the second the remaining
// 1.
TEST_P(DataOps, LongTransfersGoInChunksWithTheStopOnTheLast) {
    openProbe();
    bytes content(256);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i);
    fw().setEeprom(content);
    std::vector<unsigned char> out(62, 0xEE);
    ASSERT_EQ(api->i2cDataTransfer(kEeprom, 0xB, 61, nullptr, 0, out.data(), 62, 0), PavixOk) << log.text();
    auto reads = sent(0x88);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(head(reads[0], 4), (bytes{0x88, 0x20, 0x3C, kEeprom}));
    // The continuation packet carries no address byte; its flag byte differs from the first
    // packet's.
    EXPECT_EQ(head(reads[1], 3), (bytes{0x88, 0x48, 0x01}));
    EXPECT_EQ(out[0], 1);
    // Byte 0 is the address acknowledge, so the 61 data bytes start at out[1].
    EXPECT_EQ(bytes(out.begin() + 1, out.end()), bytes(content.begin(), content.begin() + 61));

    fw().clearRecords();
    std::vector<unsigned char> data(60);
    // The first written byte sets where the EEPROM stores the rest, so the 59 bytes after it land
    // from 0x10 onward.
    data[0] = 0x10;  // the EEPROM's address pointer
    for (size_t i = 1; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x80 + i);
    std::vector<unsigned char> acks(61, 0xEE);
    // Writes split the other way: the first packet holds 59 bytes and the second 1, 60 in all.
    ASSERT_EQ(api->i2cDataTransfer(kEeprom, 0xA, 0, data.data(), 60, acks.data(), 61, 0), PavixOk) << log.text();
    auto writes = sent(0x88);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(head(writes[0], 3), (bytes{0x88, 0x10, 59}));
    EXPECT_EQ(head(writes[1], 3), (bytes{0x88, 0x38, 1}));
    // 61 acknowledges: one for the address and one for each of the 60 written bytes.
    EXPECT_EQ(acks, std::vector<unsigned char>(61, 1));
    const bytes stored = fw().eeprom();
    EXPECT_EQ(bytes(stored.begin() + 0x10, stored.begin() + 0x10 + 59), bytes(data.begin() + 1, data.end()));
    EXPECT_TRUE(fw().violations().empty());
}

// A transfer without a start continues the open one: nothing decides on an acknowledge the
// transfer has not seen. A refused address ends a read after its first exchange.
TEST_P(DataOps, ContinuationWithoutStartAndRefusedAddress) {
    openProbe();
    std::vector<unsigned char> out(101, 0xEE);
    // 100 bytes are asked of an address nobody answers; only the first exchange happens.
    ASSERT_EQ(api->i2cDataTransfer(kNobody, 0x3, 100, nullptr, 0, out.data(), 101, 0), PavixOk) << log.text();
    // The refused address shows as acknowledge 0, and no second packet follows.
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(fw().commandCount(0x88), 1u);

    fw().clearRecords();
    const unsigned char first[2] = {0x00, 0x11};
    unsigned char acks[3] = {0};
    // Opens a write with the pointer byte 0x00 and one data byte, leaving the transfer open for
    // the next call.
    ASSERT_EQ(api->i2cDataTransfer(kEeprom, 0x2, 0, first, 2, acks, 3, 0), PavixOk) << log.text();
    const unsigned char more[2] = {0x22, 0x33};
    // acks are reset to 0xEE so the ones checked below can only come from the continuation call.
    std::memset(acks, 0xEE, sizeof acks);
    ASSERT_EQ(api->i2cDataTransfer(kEeprom, 0x0, 0, more, 2, acks, 3, 0), PavixOk) << log.text();
    auto writes = sent(0x88);
    ASSERT_EQ(writes.size(), 2u);
    // The second packet carries just the two new bytes and no address.
    EXPECT_EQ(head(writes[1], 5), (bytes{0x88, 0x30, 0x02, 0x22, 0x33}));
    EXPECT_EQ(bytes(acks, acks + 3), (bytes{1, 1, 1}));
    EXPECT_TRUE(fw().violations().empty());
}

// A cancel raised while nothing runs stays pending: configuration queries ignore it, the
// next transfer ends with it, the one after runs.
TEST_P(DataOps, CancelRaisedWhileIdleEndsTheNextTransfer) {
    openProbe();
    // With no transfer running the cancel is accepted and held until a transfer takes it.
    ASSERT_EQ(api->cancelTransfer(), PavixOk);
    char text[16];
    // 7 is a six-digit frequency plus its terminating NUL; this query does not use up the pending
    // cancel.
    EXPECT_EQ(api->getI2cParam(PavixI2cCurrentFreq, text, sizeof text, 0), 7) << log.text();
    unsigned char out[3];
    // The pending cancel ends this transfer; the following identical call succeeds.
    EXPECT_EQ(api->i2cDataTransfer(kEeprom, 0xB, 2, nullptr, 0, out, 3, 0), PavixErrTransferCanceled);
    EXPECT_TRUE(log.has("Error: Error =  USB data transfer was canceled\r\n")) << log.text();
    EXPECT_EQ(api->i2cDataTransfer(kEeprom, 0xB, 2, nullptr, 0, out, 3, 0), PavixOk) << log.text();
    EXPECT_EQ(out[0], 1);
    EXPECT_TRUE(fw().violations().empty());
}

// ---- SPI ----------------------------------------------------------------------------------

TEST_P(DataOps, SpiChunksFlagsAndTheSelectMaskOfTheChosenLine) {
    openProbe();
    ASSERT_EQ(api->setSpiParam(PavixSpiSetSS, 1, 0), PavixOk) << log.text();
    std::vector<unsigned char> out(130), in(130, 0);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i);
    // 130 bytes go as 60, 60 and 10; both paths pad each packet to 64 bytes.
    ASSERT_EQ(api->spiDataTransfer(0x3, out.data(), in.data(), 130, 0), PavixOk) << log.text();
    auto packets = sent(0x89);
    ASSERT_EQ(packets.size(), 3u);
    // The first and the last chunk carry their own flag bytes, the middle one none.
    const uint8_t sizes[] = {60, 60, 10}, flags[] = {0x02, 0x00, 0x08};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(packets[i].size(), 64u) << i;
        EXPECT_EQ(head(packets[i], 4), (bytes{0x89, sizes[i], 0x02, flags[i]})) << i;
    }
    EXPECT_EQ(in, std::vector<unsigned char>(130, 0xFF));  // line 1: nobody drives it
    EXPECT_EQ(fw().selectLog(), (std::vector<uint8_t>{0x02}));
    EXPECT_TRUE(fw().violations().empty());
}

// Mode, bit order and select line are bytes: a larger value is refused, not cut.
TEST_P(DataOps, SpiByteSettingsAboveEightBitsAreRefusedWithNothingSent) {
    openProbe();
    // 257 does not fit in a byte; each of the three settings refuses it instead of cutting it to
    // 1.
    for (PavixSpiSetParams p : {PavixSpiSetMode, PavixSpiSetBitOrder, PavixSpiSetSS})
        EXPECT_EQ(api->setSpiParam(p, 257, 0), PavixErrInvalidArgument) << p;
    // No 0x86 packet was sent for any refused setting.
    EXPECT_EQ(fw().commandCount(0x86), 0u);
    ASSERT_EQ(api->setSpiParam(PavixSpiSetMode, 1, 0), PavixOk) << log.text();
    // The mode sits in bits 1 and 2 of the model's SPI configuration byte.
    EXPECT_EQ((fw().spiConfig() >> 1) & 0x3, 1);
    char text[8];
    // "1" plus NUL gives 2.
    EXPECT_EQ(api->getSpiParam(PavixSpiMode, text, sizeof text, 0), 2);
    EXPECT_STREQ(text, "1");
    // Values that fit in a byte but are not supported give a different error from the oversized
    // ones.
    EXPECT_EQ(api->setSpiParam(PavixSpiSetMode, 4, 0), PavixErrUnsupportedValue);
    EXPECT_EQ(api->setSpiParam(PavixSpiSetSS, 5, 0), PavixErrUnsupportedValue);
}

// ---- raw USB ------------------------------------------------------------------------------

struct HexCase {
    // Hex text given to usbWrite.
    const char* text;
    // The length passed to usbWrite, which need not match the text's length.
    unsigned int length;
    // The status usbWrite must return.
    int status;
    bytes sent;  // what the probe receives; only for status 0
};

// Worked cases: "123" has an odd digit count and becomes 0x01 0x23, while with the prefix "0x123"
// becomes 0x12 0x03. "0x" alone sends an empty packet, and an uppercase prefix is refused.
TEST_P(DataOps, UsbWriteParsesHexText) {
    openProbe();
    const HexCase cases[] = {
        {"123", 3, PavixOk, {0x01, 0x23}},
        {"0x123", 5, PavixOk, {0x12, 0x03}},
        {"0a1B", 4, PavixOk, {0x0A, 0x1B}},
        {"0x", 2, PavixOk, {}},
        {"12G4", 4, PavixErrInvalidArgument, {}},
        {"0X12", 4, PavixErrInvalidArgument, {}},
        {"12", 0, PavixErrInvalidArgument, {}},
        // Past the text's end: the NUL is not a digit, nothing after it is read.
        {"12", 40, PavixErrInvalidArgument, {}},
    };
    for (const auto& c : cases) {
        // Counting first lets each case check only the packet it caused, and a refused case leaves
        // the count unchanged.
        const size_t before = fw().receivedCount();
        EXPECT_EQ(api->usbWrite(c.text, c.length), c.status) << c.text;
        const auto received = fw().received();
        if (c.status != PavixOk) {
            EXPECT_EQ(received.size(), before) << c.text;
            continue;
        }
        ASSERT_EQ(received.size(), before + 1) << c.text;
        const bytes& got = received.back();
        // A bulk write arrives exactly as parsed; a HID write arrives as one 64-byte report.
        if (isBulk(GetParam())) {
            EXPECT_EQ(got, c.sent) << c.text;
        } else {
            // One report: the bytes, then zero padding.
            bytes expected = c.sent;
            expected.resize(64, 0);
            EXPECT_EQ(got, expected) << c.text;
        }
    }
    // The stray answers the probe gave to raw packets do not disturb the next command.
    char text[32];
    EXPECT_GT(api->getI2cParam(PavixI2cCurrentFreq, text, sizeof text, 0), 0) << log.text();
}

TEST_P(DataOps, UsbWriteOfMoreThanOneReport) {
    // Skipped on the bulk path.
    if (isBulk(GetParam())) GTEST_SKIP() << "a bulk write has no report limit";
    openProbe();
    // 130 hex digits parse to 65 bytes, one more than a 64-byte report holds.
    const std::string hex(130, 'a');  // 65 bytes
    const size_t before = fw().receivedCount();
    EXPECT_EQ(api->usbWrite(hex.c_str(), static_cast<unsigned int>(hex.size())), PavixErrExecution);
    EXPECT_TRUE(log.has("Error: Error =  writeReport > 64 bytes\r\n")) << log.text();
    // The oversized write fails before anything reaches the probe.
    EXPECT_EQ(fw().receivedCount(), before);
}

// ---- power --------------------------------------------------------------------------------

TEST_P(DataOps, VoltageSetWhileOffTakesEffectAtSwitchOn) {
    // The supply starts switched off with 1800 mV set.
    pavix_bench::tallvex3_power power;
    power.on = false;
    power.set_mv = 1800;
    openProbe(defaultCaps(), &power);
    // 2500 mV is not among the offered voltages (1800 and 3300), so it is refused before anything
    // is sent.
    EXPECT_EQ(api->setVoltage(2500, 0), PavixErrUnsupportedValue);
    EXPECT_TRUE(log.hasText("setVoltage(2500). Error =  Requested voltage '2500 mV' is not supported")) << log.text();
    ASSERT_EQ(api->setVoltage(3300, 0), PavixOk) << log.text();
    EXPECT_EQ(fw().commandCount(0x84), 0u);  // off: nothing sent
    // Switching on sends the voltage stored while off, as the single 0x84 packet.
    ASSERT_EQ(api->powerOn(true, 0), PavixOk) << log.text();
    auto cmds = sent(0x84);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(head(cmds[0], 5), (bytes{0x84, 0x10, 0x02, 0xE4, 0x0C}));
    EXPECT_TRUE(fw().power().on);
    int mv = 0;
    // The out pointer is checked; nullptr is an invalid argument.
    EXPECT_EQ(api->getVoltage(nullptr, 0), PavixErrInvalidArgument);
    ASSERT_EQ(api->getVoltage(&mv, 0), PavixOk);
    EXPECT_EQ(mv, 3300);

    // The probe refuses the voltage it offers (reason 0x80).
    fw().reply(0x84, {0x84, 0x04, 0x80});
    EXPECT_EQ(api->setVoltage(3300, 0), PavixErrSetVoltageFailed);
    EXPECT_TRUE(log.has("Error: setVoltage(3300). Error =  Failed to set desired voltage\r\n")) << log.text();
    // Switching off after the refusal also fails with an execution error.
    EXPECT_EQ(api->powerOn(false, 0), PavixErrExecution);
    EXPECT_TRUE(log.hasText("powerOn(false). Error =  ")) << log.text();
}

// ---- parameters ---------------------------------------------------------------------------

TEST_P(DataOps, GettersAnswerTextOrBufferTooSmall) {
    auto caps = defaultCaps();
    // With 100 and 400 kHz offered, the list text "100000,400000" is 13 characters, 14 with the
    // NUL.
    caps.i2c_clocks = 0x06;  // 100 and 400 kHz
    openProbe(caps);
    char text[32];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(api->getI2cParam(PavixI2cFreqs, text, 4, 0), PavixErrBufferTooSmall);
    EXPECT_EQ(std::string(text, 4), "xxxx");  // nothing copied
    // Getters return the text length including the NUL.
    EXPECT_EQ(api->getI2cParam(PavixI2cFreqs, text, 14, 0), 14);
    EXPECT_STREQ(text, "100000,400000");
    // One byte short of the NUL is refused, so the buffer must hold the terminator too.
    EXPECT_EQ(api->getI2cParam(PavixI2cFreqs, text, 13, 0), PavixErrBufferTooSmall);

    // Each getter is checked with the returned length strlen + 1 and the exact text.
    struct Case {
        std::function<int()> call;
        const char* answer;
    } cases[] = {
        {[&] { return api->getI2cParam(PavixI2cMultipleTransactionSupported, text, sizeof text, 0); }, "true"},
        {[&] { return api->getI2cParam(PavixI2cTransactionState, text, sizeof text, 0); }, "0"},
        {[&] { return api->getSpiParam(PavixSpiFreqs, text, sizeof text, 0); }, "1000000,24000000"},
        {[&] { return api->getSpiParam(PavixSpiIsFreqPredefined, text, sizeof text, 0); }, "false"},
        {[&] { return api->getPowerControlParam(PavixPowCtrlVoltages, text, sizeof text, 0); }, "1800,3300"},
        {[&] { return api->getPowerControlParam(PavixPowCtrlMaximumVoltage, text, sizeof text, 0); }, "3300"},
        {[&] { return api->getPowerControlParam(PavixPowCtrlIsContinuous, text, sizeof text, 0); }, "false"},
        {[&] { return api->getPowerMonitorParam(PavixPowMonCanMeasureVoltage, text, sizeof text, 0); }, "true"},
    };
    // The buffer is refilled with 'x' first, so a missing NUL would show up in the string compare.
    for (auto& c : cases) {
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(c.call(), static_cast<int>(std::strlen(c.answer) + 1)) << c.answer;
        EXPECT_STREQ(text, c.answer);
    }
    // 50 kHz is not offered.
    EXPECT_EQ(api->setI2cParam(PavixI2cSetFreq, 50000, 0), PavixErrUnsupportedValue);
    ASSERT_EQ(api->setI2cParam(PavixI2cSetFreq, 400000, 0), PavixOk);
    EXPECT_EQ(api->getI2cParam(PavixI2cCurrentFreq, text, sizeof text, 0), 7);
    EXPECT_STREQ(text, "400000");
    // A master restart with the value 12345 still causes exactly one bus reset in the model.
    ASSERT_EQ(api->setI2cParam(PavixI2cRestartMaster, 12345, 0), PavixOk);
    EXPECT_EQ(fw().busResets(), 1u);
    // The default open uses only the Tallvex3 family mask, so there is no SWD.
    EXPECT_EQ(api->getSwdParam(PavixSwdJtagModes, text, sizeof text, 0), PavixErrNoSwd);
    // 7 is outside the getter enumeration.
    EXPECT_EQ(api->getI2cParam(static_cast<PavixI2cGetParams>(7), text, sizeof text, 0), PavixErrInvalidArgument);
    EXPECT_EQ(api->setUartParam(PavixUartBaudRate, 9600), PavixErrNoUart);
}

TEST_P(DataOps, SwdModesOfTheCmsisDapConfiguration) {
    // The CMSIS-DAP family is added to the mask, the name prefix depends on the bridge, and DAP
    // capabilities 3 are passed.
    openProbe(defaultCaps(), nullptr, nullptr, PavixDevCmsisDap | PavixDevTallvex3,
              isBulk(GetParam()) ? "Tallvex3 CMSIS-DAP BULK-" : "Tallvex3 CMSIS-DAP HID-", 3);
    char text[32];
    // "software,hardware" is 17 characters, 18 with the NUL; a 17-byte buffer is refused.
    EXPECT_EQ(api->getSwdParam(PavixSwdJtagModes, text, sizeof text, 0), 18) << log.text();
    EXPECT_STREQ(text, "software,hardware");
    EXPECT_GE(api->getSwdParam(PavixSwdJtagFreqs, text, sizeof text, 0), 1);
    EXPECT_EQ(api->getSwdParam(PavixSwdJtagModes, text, 17, 0), PavixErrBufferTooSmall);
}

TEST_P(DataOps, LibraryFirmwareVersionFromTheVersionFile) {
    // An empty folder at first: the version file is missing, which gives the error below.
    pavix_test::vxapp::firmware_folder folder;
    PavixProps props{folder.path().c_str(), false};
    openProbe(defaultCaps(), nullptr, &props);
    char text[32];
    EXPECT_EQ(api->getPavixParam(PavixParamTl3FwVersion, text, sizeof text), PavixErrExecution);
    EXPECT_TRUE(log.has("Error: Error =  Cannot open version file '" + folder.path() +
                        "/tallvex3.version' for reading\r\n"))
        << log.text();
    // Only the text before the space is returned: "3.1.7" plus NUL gives 6.
    folder.storeText("tallvex3.version", "3.1.7 build\n");
    EXPECT_EQ(api->getPavixParam(PavixParamTl3FwVersion, text, sizeof text), 6);
    EXPECT_STREQ(text, "3.1.7");
}

// ---- multi-command transaction ------------------------------------------------------------

TEST_P(DataOps, MultiCommandTransaction) {
    openProbe();
    char text[16];
    // Reads a transaction parameter as text and checks that the getter succeeded.
    auto param = [&](PavixI2cGetParams p) {
        EXPECT_GT(api->getI2cParam(p, text, sizeof text, 0), 0);
        return std::string(text);
    };
    // State "0" before a start, "1" once started, "2" after execute.
    EXPECT_EQ(param(PavixI2cTransactionState), "0");
    ASSERT_EQ(api->i2cStartMultipleTransaction(0), PavixOk);
    EXPECT_EQ(param(PavixI2cTransactionState), "1");
    EXPECT_EQ(param(PavixI2cMaxCommandSize), "58");
    EXPECT_EQ(param(PavixI2cHasAppendedCommands), "false");
    // A second start while one is open is refused.
    EXPECT_EQ(api->i2cStartMultipleTransaction(0), PavixErrExecution);
    EXPECT_TRUE(log.has("Error: i2cStartMultipleTransaction() Failed - previous transaction already started\r\n"));

    std::vector<unsigned char> data(57);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);  // pointer 0, then 56 bytes
    // 57 bytes (the pointer and 56 data bytes) fill the buffer: the maximum command size falls
    // from 58 to 0.
    ASSERT_EQ(api->i2cAppendCommand(kEeprom, 0xA, data.data(), 57), PavixOk) << log.text();
    EXPECT_EQ(param(PavixI2cMaxCommandSize), "0");
    EXPECT_EQ(param(PavixI2cHasAppendedCommands), "true");
    EXPECT_EQ(param(PavixI2cCanAppendCommand), "false");
    // Even one more byte does not fit.
    EXPECT_EQ(api->i2cAppendCommand(kEeprom, 0xA, data.data(), 1), PavixErrNoMemory);
    EXPECT_TRUE(log.has("Debug: No free space in the buffer to append !2C command\r\n")) << log.text();
    // Appending sends nothing; the commands travel only at execute.
    EXPECT_EQ(fw().commandCount(0x7F), 0u);

    // Execute returns the number of commands, and all of them go in one 0x7F exchange.
    EXPECT_EQ(api->i2cExecuteCommands(), 1) << log.text();
    EXPECT_EQ(fw().commandCount(0x7F), 1u);  // one exchange
    EXPECT_EQ(param(PavixI2cTransactionState), "2");
    unsigned char response[64];
    // The response is 57 acknowledges, so a 56-byte buffer is too small and index 1 does not
    // exist.
    EXPECT_EQ(api->i2cGetCmdResponse(0, response, sizeof response), 57);
    EXPECT_EQ(bytes(response, response + 57), bytes(57, 1));  // an acknowledge per written byte
    EXPECT_EQ(api->i2cGetCmdResponse(0, response, 56), PavixErrInvalidArgument);
    EXPECT_EQ(api->i2cGetCmdResponse(1, response, sizeof response), PavixErrInvalidArgument);
    EXPECT_TRUE(log.has("Error: i2cGetCmdResponse() Failed - invalid cmd_index passed\r\n"));
    // A second execute of the same transaction fails.
    EXPECT_EQ(api->i2cExecuteCommands(), PavixErrExecution);
    const bytes stored = fw().eeprom();
    // The pointer was 0, so the 56 data bytes land at EEPROM addresses 0..55.
    EXPECT_EQ(bytes(stored.begin(), stored.begin() + 56), bytes(data.begin() + 1, data.end()));

    // Close and reopen: the transaction of the earlier open is gone.
    api->closeDevice();
    // Reopening resets the transaction state and capacity, and the earlier responses are gone.
    ASSERT_GE(api->openDevice(name.c_str()), 0);
    EXPECT_EQ(param(PavixI2cTransactionState), "0");
    EXPECT_EQ(param(PavixI2cMaxCommandSize), "58");
    EXPECT_EQ(api->i2cGetCmdResponse(0, response, sizeof response), PavixErrExecution);
    EXPECT_TRUE(log.has(
        "Error: i2cGetCmdResponse() Failed - invalid i2c transaction state, no commands were executed\r\n"));

    // A write and a read in one exchange; the answers land at their offsets. (The EEPROM
    // refuses its address for a few milliseconds after the write above.)
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    fw().clearRecords();
    ASSERT_EQ(api->i2cStartMultipleTransaction(0), PavixOk);
    const unsigned char pointer = 0x04;
    // The first command sets the EEPROM pointer to 4; the read that follows returns addresses
    // 4..11.
    ASSERT_EQ(api->i2cAppendCommand(kEeprom, 0x2, &pointer, 1), PavixOk);
    ASSERT_EQ(api->i2cAppendCommand(kEeprom, 0x5 | 0x8, nullptr, 8), PavixOk);  // read, repeated start, stop
    EXPECT_EQ(api->i2cExecuteCommands(), 2) << log.text();
    // The read is command index 1, so its 8 bytes are at that index.
    EXPECT_EQ(api->i2cGetCmdResponse(1, response, sizeof response), 8);
    EXPECT_EQ(bytes(response, response + 8), bytes(stored.begin() + 4, stored.begin() + 12));
    // Stopping returns the state to "0"; both commands went in one exchange.
    EXPECT_EQ(api->i2cStopMultipleTransaction(), PavixOk);
    EXPECT_EQ(param(PavixI2cTransactionState), "0");
    EXPECT_EQ(fw().commandCount(0x7F), 1u);
    EXPECT_TRUE(fw().violations().empty());
}

// Executing nothing is the interface's "buffer is empty" error, and nothing is sent.
TEST_P(DataOps, ExecutingAnEmptyTransaction) {
    openProbe();
    ASSERT_EQ(api->i2cStartMultipleTransaction(0), PavixOk);
    // The start without appends leaves an empty buffer; execute fails and sends no 0x7F.
    EXPECT_EQ(api->i2cExecuteCommands(), PavixErrExecution);
    EXPECT_TRUE(log.hasText("Could not execute multiple i2c transaction, Error =  ExecuteCommand buffer is empty"))
        << log.text();
    EXPECT_EQ(fw().commandCount(0x7F), 0u);
    char text[8];
    // The failed execute closes the transaction, so the state is "0" and a second execute reports
    // no start.
    EXPECT_EQ(api->getI2cParam(PavixI2cTransactionState, text, sizeof text, 0), 2);
    EXPECT_STREQ(text, "0");
    EXPECT_EQ(api->i2cExecuteCommands(), PavixErrExecution);
    EXPECT_TRUE(log.has("Error: i2cExecuteCommands() Failed - transaction was not started\r\n"));
}

// ---- exchanges and speed of 4 KiB transfers ------------------------------------------------

size_t ceilDiv(size_t a, size_t b) { return (a + b - 1) / b; }

// With K = 4096, reads take 60 then 61 bytes per packet, 1 + ceil(4036/61) = 68. Writes take 59
// then 60, 1 + ceil(4037/60) = 69. SPI takes 60 per packet, ceil(4096/60) = 69.
TEST_P(DataOps, ExchangesAndTimeOfFourKilobyteTransfers) {
    openProbe();
    constexpr size_t K = 4096;
    std::vector<unsigned char> out(K + 1), data(K, 0x5A), in(K);
    // Times one call and hands its status out through rc.
    auto timed = [](const std::function<int()>& f, int& rc) {
        const auto t0 = clock_type::now();
        rc = f();
        return std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - t0).count();
    };
    int rc = 0;
    const auto readUs =
        timed([&] { return api->i2cDataTransfer(kEeprom, 0xB, K, nullptr, 0, out.data(), K + 1, 0); }, rc);
    ASSERT_EQ(rc, PavixOk) << log.text();
    const size_t reads = fw().commandCount(0x88);
    EXPECT_EQ(reads, 1 + ceilDiv(K - 60, 61));

    fw().clearRecords();
    const auto writeUs =
        timed([&] { return api->i2cDataTransfer(kEeprom, 0xA, 0, data.data(), K, out.data(), K + 1, 0); }, rc);
    ASSERT_EQ(rc, PavixOk) << log.text();
    const size_t writes = fw().commandCount(0x88);
    EXPECT_EQ(writes, 1 + ceilDiv(K - 59, 60));

    fw().clearRecords();
    const auto spiUs = timed([&] { return api->spiDataTransfer(0x3, data.data(), in.data(), K, 0); }, rc);
    ASSERT_EQ(rc, PavixOk) << log.text();
    const size_t spi = fw().commandCount(0x89);
    EXPECT_EQ(spi, ceilDiv(K, 60));
    EXPECT_TRUE(fw().violations().empty());
    // The times are only printed, not asserted, so how fast a path is never fails the test.
    std::printf("%s 4 KiB: I2C read %lld us (%zu exchanges), I2C write %lld us (%zu), SPI %lld us (%zu)\n",
                isBulk(GetParam()) ? "bulk" : "HID", static_cast<long long>(readUs), reads,
                static_cast<long long>(writeUs), writes, static_cast<long long>(spiUs), spi);
}

// Instantiates the suite for both product ids.
PATHS(DataOps);

}  // namespace
