// The third-generation probe firmware and the CMSIS-DAP responder, at the wire: packets go
// into the virtual probe as the host's channels send them, answers come out of its queues.
#include "model/cmsisdap_model.h"
#include "model/families.h"
#include "model/generic_probes.h"
#include "model/tallvex3_model.h"
#include "runner/scenario.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace pavix_bench;

namespace {

std::vector<family_config> families() { return readFamilies(defaultDevdbPath()); }

// One probe of the family on its bridge interface (1), HID (F151) or bulk (F152).
struct wire {
    std::shared_ptr<virtual_probe> probe;
    bool bulk;
    uint8_t iface;

    wire(bool bulk_path, uint8_t interface_number = 1)
        : probe(makeProbe(familyProbe(families(), "Tallvex3", bulk_path ? 0xF152 : 0xF151))),
          bulk(bulk_path),
          iface(interface_number) {}
    tallvex3_model& fw() { return probe->modelAs<tallvex3_model>(); }

    uint8_t outEndpoint() const {
        for (const auto& e : probe->desc().findInterface(iface)->endpoints)
            if (!e.in()) return e.address;
        return 0;
    }
    channel answers() const {
        return bulk ? channel::bulk(probe->desc().answerEndpointFor(outEndpoint())) : channel::hid(iface);
    }
    // Sends `cmd` as the channel carries it: a 64-byte report on HID; on bulk zero-filled to
    // 64 bytes when `full`, else as it is.
    void send(bytes cmd, bool full = true) {
        if (!bulk || full) cmd.resize(std::max<size_t>(cmd.size(), 64), 0);
        if (bulk) ASSERT_EQ(probe->bulkOut(outEndpoint(), cmd), virtual_probe::result::data);
        else ASSERT_TRUE(probe->hidWrite(iface, cmd));
    }
    bytes take(int ms = 2000) {
        bytes out;
        auto r = probe->take(answers(), out, virtual_probe::clock::now() + std::chrono::milliseconds(ms));
        EXPECT_EQ(r, virtual_probe::result::data);
        return out;
    }
    bytes exchange(const bytes& cmd, bool full = true) {
        send(cmd, full);
        return take();
    }
};

// The first `n` bytes of an answer (answers are padded to the packet).
bytes head(const bytes& a, size_t n) { return bytes(a.begin(), a.begin() + long(std::min(n, a.size()))); }

class Tallvex3Wire : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!std::ifstream(defaultDevdbPath()).good()) GTEST_SKIP() << "no device database";
        w = std::make_unique<wire>(GetParam());
    }
    void TearDown() override {
        if (w) {
            EXPECT_TRUE(w->fw().violations().empty()) << w->fw().violations().front();
        }
    }
    std::unique_ptr<wire> w;
};

}  // namespace

// ---------------------------------------------------------------- I2C

TEST_P(Tallvex3Wire, EepromWriteAckPollingAndReadBackThroughThePointer) {
    auto& fw = w->fw();
    fw.setEepromWriteTime(std::chrono::milliseconds(500));
    // Pointer 0x10, three data bytes, stop: one ACK per byte written (the pointer included).
    EXPECT_EQ(head(w->exchange({0x88, 0x12, 4, 0x50, 0x10, 0xA1, 0xB2, 0xC3}), 7),
              (bytes{0x88, 0x00, 0x01, 1, 1, 1, 1}));
    EXPECT_EQ(fw.eeprom()[0x10], 0xA1);
    EXPECT_EQ(fw.eeprom()[0x12], 0xC3);

    // Programming: the address is not acknowledged until the write time has passed.
    int attempts = 0;
    bytes a;
    do {
        a = w->exchange({0x88, 0x10, 1, 0x50, 0x10});  // pointer back to 0x10, no stop
        ++attempts;
        if (a[2] == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (a[2] == 0 && attempts < 200);
    ASSERT_EQ(head(a, 4), (bytes{0x88, 0x00, 0x01, 0x01}));
    EXPECT_GT(attempts, 1);
    EXPECT_EQ(fw.eepromBusyNacks(), size_t(attempts - 1));
    EXPECT_TRUE(fw.i2cTransactionOpen());

    // Repeated start, read 4 with stop: auto-increment from the pointer.
    EXPECT_EQ(head(w->exchange({0x88, 0x23, 4, 0x50}), 7), (bytes{0x88, 0x00, 0x01, 0xA1, 0xB2, 0xC3, 0xFF}));
    EXPECT_EQ(fw.eepromPointer(), 0x14);
    EXPECT_FALSE(fw.i2cTransactionOpen());
    // A pointer-only write starts no write cycle: the next address is acknowledged at once.
    EXPECT_EQ(w->exchange({0x88, 0x12, 1, 0x50, 0x00})[2], 0x01);
    EXPECT_EQ(w->exchange({0x88, 0x22, 1, 0x50})[2], 0x01);
    EXPECT_EQ(fw.commandCount(0x88), size_t(attempts + 4));
}

TEST_P(Tallvex3Wire, ReadSpanningPacketsContinuesWhereTheStartLeftOff) {
    bytes content(256);
    for (int i = 0; i < 256; ++i) content[size_t(i)] = uint8_t(255 - i);
    w->fw().setEeprom(content);
    w->exchange({0x88, 0x10, 1, 0x50, 0x00});                       // pointer 0, no stop
    bytes first = w->exchange({0x88, 0x21, 60, 0x50}, false);       // repeated start, 60
    bytes second = w->exchange({0x88, 0x48, 61}, false);            // continuation, stop
    ASSERT_GE(first.size(), 63u);
    ASSERT_GE(second.size(), 63u);
    EXPECT_EQ(bytes(first.begin() + 3, first.begin() + 63), bytes(content.begin(), content.begin() + 60));
    EXPECT_EQ(bytes(second.begin() + 2, second.begin() + 63), bytes(content.begin() + 60, content.begin() + 121));
    EXPECT_FALSE(w->fw().i2cTransactionOpen());
}

TEST_P(Tallvex3Wire, NackEndsTheTransactionItself) {
    auto& fw = w->fw();
    // Nobody at the address: address NACK, no data, the bus is free again.
    EXPECT_EQ(head(w->exchange({0x88, 0x20, 5, tallvex3_model::kNobodyAddress}), 8),
              (bytes{0x88, 0x00, 0x00, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(fw.i2cTransactionOpen());
    // A device that takes 4 bytes: the fifth is NACKed, later acks are 0, the transaction ends.
    EXPECT_EQ(head(w->exchange({0x88, 0x10, 7, 0x3C, 1, 2, 3, 4, 5, 6, 7}), 10),
              (bytes{0x88, 0x00, 0x01, 1, 1, 1, 1, 0, 0, 0}));
    EXPECT_FALSE(fw.i2cTransactionOpen());
    // The address is masked to 7 bits: 0xBC reaches 0x3C.
    EXPECT_EQ(head(w->exchange({0x88, 0x22, 2, 0xBC}), 5), (bytes{0x88, 0x00, 0x01, 0x3C, 0x3D}));
}

TEST_P(Tallvex3Wire, ClockStretcherIsAnsweredWithPacedWaitsThenTheRealAnswer) {
    auto& fw = w->fw();
    fw.setStretch(std::chrono::milliseconds(60), std::chrono::milliseconds(20));
    w->send({0x88, 0x10, 3, tallvex3_model::kStretcherAddress, 0x04, 0x11, 0x22});
    EXPECT_EQ(head(w->take(), 2), (bytes{0x88, 0x01}));
    EXPECT_EQ(head(w->take(), 2), (bytes{0x88, 0x01}));
    EXPECT_EQ(head(w->take(), 6), (bytes{0x88, 0x00, 0x01, 1, 1, 1}));
    // Once per transaction: the continuation carrying the stop is answered at once.
    EXPECT_EQ(head(w->exchange({0x88, 0x38, 0}), 2), (bytes{0x88, 0x00}));
    bytes none;
    EXPECT_EQ(w->probe->tryTake(w->answers(), none), virtual_probe::result::empty);
    EXPECT_EQ(fw.stretcherRegisters()[4], 0x11);
    EXPECT_EQ(fw.stretcherRegisters()[5], 0x22);
    EXPECT_EQ(fw.commandCount(0x88), 2u);  // WAIT answers are reads, not exchanges
}

TEST_P(Tallvex3Wire, CommandBufferRunsItsEntriesAndAnswersPerEntry) {
    auto& fw = w->fw();
    bytes content(256);
    for (int i = 0; i < 256; ++i) content[size_t(i)] = uint8_t(i);
    fw.setEeprom(content);
    // pointer 0x20 (no stop), read 4 (repeated start, stop), write at 0xD0 as passed (nobody),
    // write 2 bytes to the 4-byte device with stop.
    bytes buf{0x7F, 4,
              0x88, 0x10, 1, 0x50, 0x20,
              0x88, 0x23, 4, 0x50, 0, 0, 0, 0,
              0x88, 0x12, 1, 0xD0, 0x00,
              0x88, 0x12, 2, 0x3C, 0x55, 0x66};
    bytes a = w->exchange(buf);
    bytes expected{0x7F, 4,
                   0x88, 0x00, 0x01, 0x01,
                   0x88, 0x00, 0x01, 0x20, 0x21, 0x22, 0x23,
                   0x88, 0x00, 0x00, 0x00,
                   0x88, 0x00, 0x01, 0x01, 0x01};
    EXPECT_EQ(head(a, expected.size()), expected);
    EXPECT_EQ(fw.commandCount(0x7F), 1u);
    EXPECT_EQ(fw.commandCount(0x88), 0u);
    // The same address through 0x88 is masked and reaches the EEPROM.
    EXPECT_EQ(w->exchange({0x88, 0x22, 1, 0xD0})[2], 0x01);
}

// ---------------------------------------------------------------- SPI

TEST_P(Tallvex3Wire, FlashCommandsSpanPacketsWhileTheSelectIsHeld) {
    auto& fw = w->fw();
    fw.setFlashId({0x12, 0x34, 0x56});
    fw.setFlash(0x012345, {0xDE, 0xAD, 0xBE, 0xEF});
    EXPECT_EQ(head(w->exchange({0x89, 1, 0x01, 0x02, 0x9F}), 3), (bytes{0x89, 0x00, 0xFF}));
    EXPECT_EQ(fw.selectHeld(), 0x01);
    EXPECT_EQ(head(w->exchange({0x89, 3, 0x01, 0x08, 0, 0, 0}), 5), (bytes{0x89, 0x00, 0x12, 0x34, 0x56}));
    EXPECT_EQ(fw.selectHeld(), 0x00);

    // Read: command and address in one packet, data in the next two.
    EXPECT_EQ(head(w->exchange({0x89, 4, 0x01, 0x02, 0x03, 0x01, 0x23, 0x45}), 6), (bytes{0x89, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(head(w->exchange({0x89, 2, 0x01, 0x00, 0, 0}), 4), (bytes{0x89, 0, 0xDE, 0xAD}));
    EXPECT_EQ(head(w->exchange({0x89, 2, 0x01, 0x08, 0, 0}), 4), (bytes{0x89, 0, 0xBE, 0xEF}));

    // Line 1 (mask 0x02): nobody drives it.
    EXPECT_EQ(head(w->exchange({0x89, 4, 0x02, 0x0A, 0x9F, 0, 0, 0}), 6), (bytes{0x89, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(fw.selectLog(), (std::vector<uint8_t>{0x01, 0x01, 0x02}));
}

// A loop-back target returns what was sent while its line is selected, across packets; the
// flash on line 0 still answers as the flash.
TEST_P(Tallvex3Wire, LoopbackLineEchoesEveryByteInsideItsTransfer) {
    auto& fw = w->fw();
    fw.setLoopbackLines(0x02);
    bytes first{0x89, 60, 0x02, 0x02};
    for (int i = 0; i < 60; ++i) first.push_back(uint8_t(i * 3 + 1));
    bytes a = w->exchange(first);
    EXPECT_EQ(bytes(a.begin() + 2, a.begin() + 62), bytes(first.begin() + 4, first.end()));
    EXPECT_EQ(head(w->exchange({0x89, 2, 0x02, 0x08, 0xC3, 0x3C}), 4), (bytes{0x89, 0, 0xC3, 0x3C}));
    EXPECT_EQ(fw.selectHeld(), 0x00);
    EXPECT_EQ(head(w->exchange({0x89, 2, 0x01, 0x0A, 0x9F, 0x00}), 4), (bytes{0x89, 0, 0xFF, 0xA5}));
    fw.setLoopbackLines(0);
    EXPECT_EQ(head(w->exchange({0x89, 1, 0x02, 0x0A, 0x77}), 3), (bytes{0x89, 0, 0xFF}));
}

// Raw bridge traffic is kept in order both ways: a packet the firmware does not know, an
// empty bulk packet (recorded, unanswered), and the answers with their WAITs.
TEST_P(Tallvex3Wire, WireRecordKeepsRawPacketsAndAnswersInOrder) {
    auto& fw = w->fw();
    const bool bulk = GetParam();
    fw.setStretch(std::chrono::milliseconds(20), std::chrono::milliseconds(10));
    w->send({0x12, 0x03}, false);
    w->take();
    if (bulk) w->send({}, false);
    w->send({0x88, 0x22, 1, 0x48}, false);
    EXPECT_EQ(head(w->take(), 2), (bytes{0x88, 0x01}));
    EXPECT_EQ(head(w->take(), 4), (bytes{0x88, 0x00, 0x01, 0x00}));

    auto rec = fw.wire();
    ASSERT_EQ(rec.size(), bulk ? 6u : 5u);
    const uint8_t id = bulk ? w->outEndpoint() : 1;
    for (const auto& p : rec) {
        EXPECT_EQ(p.bulk, bulk);
        EXPECT_EQ(p.id, id);
    }
    // Requests exactly as the channel carried them (HID reports are full 64 bytes).
    bytes raw{0x12, 0x03};
    if (!bulk) raw.resize(64, 0);
    EXPECT_TRUE(rec[0].to_probe);
    EXPECT_EQ(rec[0].data, raw);
    EXPECT_FALSE(rec[1].to_probe);
    if (bulk) {
        EXPECT_TRUE(rec[2].to_probe);
        EXPECT_TRUE(rec[2].data.empty());
        rec.erase(rec.begin() + 2);
    }
    EXPECT_TRUE(rec[2].to_probe);
    EXPECT_EQ(head(rec[2].data, 4), (bytes{0x88, 0x22, 1, 0x48}));
    EXPECT_FALSE(rec[3].to_probe);
    EXPECT_EQ(head(rec[3].data, 2), (bytes{0x88, 0x01}));
    EXPECT_FALSE(rec[4].to_probe);
    EXPECT_EQ(head(rec[4].data, 3), (bytes{0x88, 0x00, 0x01}));
    EXPECT_FALSE(w->probe->ready(w->answers())) << "the empty packet got an answer";
    fw.clearRecords();
    EXPECT_TRUE(fw.wire().empty());
}

INSTANTIATE_TEST_SUITE_P(HidAndBulk, Tallvex3Wire, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "bulk" : "hid"; });

// ---------------------------------------------------------------- violations

struct violation_row {
    const char* name;
    bool bulk;
    std::vector<bytes> packets;  // sent as they are; the last one is judged
    uint8_t status;              // byte 1 of the last answer
};

class Tallvex3Violations : public ::testing::TestWithParam<violation_row> {};

TEST_P(Tallvex3Violations, AreRecordedAndRefused) {
    const violation_row& r = GetParam();
    tallvex3_model fw;
    std::vector<answer> last;
    for (const auto& p : r.packets) last = r.bulk ? fw.onBulkOut(0x02, p) : fw.onHidReport(1, p);
    ASSERT_EQ(last.size(), 1u);
    ASSERT_GE(last[0].payload.size(), 2u);
    EXPECT_EQ(last[0].payload[1], r.status);
    EXPECT_EQ(fw.violations().size(), 1u) << r.name;
}

namespace {
bytes packet(bytes b, size_t size = 64) {
    b.resize(size, 0);
    return b;
}
}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Wire, Tallvex3Violations,
    ::testing::Values(
        violation_row{"StartRead61", false, {packet({0x88, 0x20, 61, 0x50})}, 0x02},
        violation_row{"StartWrite60", false, {packet({0x88, 0x10, 60, 0x50})}, 0x02},
        violation_row{"ContRead62", false, {packet({0x88, 0x20, 1, 0x50}), packet({0x88, 0x40, 62})}, 0x02},
        violation_row{"ContWrite61", false, {packet({0x88, 0x10, 1, 0x50, 0}), packet({0x88, 0x30, 61})}, 0x02},
        violation_row{"Spi61", false, {packet({0x89, 61, 0x01, 0x02})}, 0x02},
        violation_row{"ContinuationWithoutStart", false, {packet({0x88, 0x40, 4})}, 0x03},
        violation_row{"ContinuationAfterStop", false, {packet({0x88, 0x12, 1, 0x50, 0}), packet({0x88, 0x30, 1, 9})}, 0x03},
        violation_row{"ContinuationAfterNack", false, {packet({0x88, 0x20, 1, 0x21}), packet({0x88, 0x40, 1})}, 0x03},
        violation_row{"ContinuationAfterRestart", false, {packet({0x88, 0x20, 1, 0x50}), packet({0x87}), packet({0x88, 0x48, 1})}, 0x03},
        violation_row{"BulkWriteShort", true, {bytes{0x88, 0x12, 1, 0x50, 0}}, 0x00},
        violation_row{"BulkSpiShort", true, {bytes{0x89, 1, 0x01, 0x0A, 0x9F}}, 0x00},
        violation_row{"BufferCountOverEntries", false, {packet({0x7F, 2, 0x88, 0x22, 1, 0x50, 0})}, 0x00},
        violation_row{"BufferCountUnderEntries", false,
                      {packet({0x7F, 1, 0x88, 0x22, 1, 0x50, 0, 0x88, 0x22, 1, 0x50, 0})}, 0x00}),
    [](const ::testing::TestParamInfo<violation_row>& i) { return i.param.name; });

TEST(Tallvex3Model, BadBufferRunsNothing) {
    tallvex3_model fw;
    fw.setEeprom({0x77});
    auto a = fw.onHidReport(1, packet({0x7F, 2, 0x88, 0x12, 2, 0x50, 0x00, 0x99}));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(head(a[0].payload, 2), (bytes{0x7F, 0x00}));  // executed count 0
    EXPECT_EQ(fw.eeprom()[0], 0x77);
}

// ---------------------------------------------------------------- settings and answers

TEST(Tallvex3Model, VersionAndCapabilitiesAreByteExact) {
    tallvex3_model fw;
    fw.setVersion(tallvex3_version{0x0102, 0x0304, 0x0506, 0x07, 0x08, 0x090A});
    tallvex3_capabilities c;
    c.flags = 0x33;
    c.byte3 = 0xEE;
    c.i2c_clocks = 0x05;
    c.spi_figure1 = 0x11223344;
    c.spi_figure2 = 0x55667788;
    c.select_lines = 0x81;
    c.voltage = 0x9A;
    fw.setCapabilities(c);
    auto v = fw.onHidReport(1, packet({0x80}));
    auto k = fw.onBulkOut(0x02, bytes{0x90});
    ASSERT_EQ(v.size(), 1u);
    ASSERT_EQ(k.size(), 1u);
    EXPECT_EQ(v[0].payload, (bytes{0x80, 0x00, 0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x07, 0x08, 0x0A, 0x09}));
    // Bulk answers are one endpoint-sized packet.
    ASSERT_EQ(k[0].payload.size(), 64u);
    EXPECT_EQ(head(k[0].payload, 16),
              (bytes{0x90, 0x00, 0x33, 0xEE, 0x05, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0x81, 0x9A, 0x00}));
}

TEST(Tallvex3Model, SpeedIsKeptPerModeAndRefusedWhereNotOffered) {
    tallvex3_model fw;
    tallvex3_capabilities c;
    c.i2c_clocks = 0x05;  // 50 kHz and 400 kHz
    c.spi_figure1 = 500000;
    c.spi_figure2 = 8000000;
    fw.setCapabilities(c);
    auto status = [&](bytes cmd) { return fw.onHidReport(1, packet(std::move(cmd)))[0].payload; };
    struct row {
        bytes cmd;
        uint8_t status;
    };
    for (const row& r : {row{{0x86, 0, 0, 1, 0, 0, 0, 0}, 0x04},                // 100 kHz not offered
                         row{{0x86, 0, 0, 4, 0, 0, 0, 0}, 0x04},                // no such index
                         row{{0x86, 0, 0, 2, 0, 0, 0, 0}, 0x00},                // 400 kHz
                         row{{0x86, 0, 1, 0x1F, 0xA1, 0x07, 0x00, 0x00}, 0x04}, // 499999 Hz
                         row{{0x86, 0, 1, 0x01, 0x12, 0x7A, 0x00, 0x00}, 0x04}, // 8000001 Hz
                         row{{0x86, 0, 1, 0x40, 0x42, 0x0F, 0x00, 0x07}, 0x00}, // 1 MHz, mode 3, LSB
                         row{{0x86, 0, 2, 0, 0, 0, 0, 0}, 0x04}})               // no such mode
        EXPECT_EQ(status(r.cmd)[1], r.status) << int(r.cmd[2]) << " " << int(r.cmd[3]);
    EXPECT_EQ(head(status({0x86, 1, 0}), 7), (bytes{0x86, 0, 2, 0, 0, 0, 0}));
    EXPECT_EQ(head(status({0x86, 1, 1}), 7), (bytes{0x86, 0, 0x40, 0x42, 0x0F, 0x00, 0x07}));
    c.flags = 0x01;  // no SPI master
    fw.setCapabilities(c);
    EXPECT_EQ(status({0x86, 1, 1})[1], 0x04);
    EXPECT_EQ(status({0x89, 1, 0x01, 0x0A, 0x9F})[1], 0x04);
    EXPECT_TRUE(fw.violations().empty());
}

TEST(Tallvex3Model, ForcedStatusAndScriptedFaultsApply) {
    tallvex3_model fw;
    fw.forceStatus(0x88, 0x05);
    auto a = fw.onHidReport(1, packet({0x88, 0x12, 2, 0x50, 0x00, 0x42}));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(head(a[0].payload, 2), (bytes{0x88, 0x05}));
    EXPECT_EQ(fw.eeprom()[0], 0xFF);  // not carried out
    fw.forceStatus(0x88, 0);
    fw.script(fault::waits(2));
    a = fw.onHidReport(1, packet({0x88, 0x12, 2, 0x50, 0x00, 0x42}));
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(head(a[0].payload, 2), (bytes{0x88, 0x01}));
    EXPECT_EQ(head(a[2].payload, 5), (bytes{0x88, 0x00, 0x01, 0x01, 0x01}));
    EXPECT_EQ(fw.eeprom()[0], 0x42);
    // The mode switch is never answered.
    EXPECT_TRUE(fw.onHidReport(1, packet({0x82, 0x01})).empty());
    EXPECT_EQ(fw.commandCount(0x82), 1u);
}

TEST(Tallvex3Model, BulkAnswersFollowTheAnswerEndpointSize) {
    probe_desc d = genericBulkProbe();
    d.interfaces[0] = bulkInterface(0, "Bridge", 0x82, 0x02, 32);
    tallvex3_model fw(&d);
    auto a = fw.onBulkOut(0x02, packet({0x88, 0x22, 40, 0x50}, 4));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].payload.size(), 32u);  // one 32-byte packet: the tail of the 43 is lost
}

// ---------------------------------------------------------------- CMSIS-DAP

TEST(CmsisDapResponder, InfoLayouts) {
    cmsisdap_responder dap;
    dap.setString(0x04, "0254");
    dap.setNumber(0xF0, 0x0013, 2);
    struct row {
        uint8_t id;
        bytes answer;
    };
    for (const row& r : {row{0x01, bytes{0x00, 8, 'M', 'o', 'r', 'v', 'a', 'n', 'e', 0}},
                         row{0x04, bytes{0x00, 5, '0', '2', '5', '4', 0}},
                         row{0x05, bytes{0x00, 0}},  // no target vendor
                         row{0xF0, bytes{0x00, 2, 0x13, 0x00}},
                         row{0xFD, bytes{0x00, 4, 0, 0, 0, 0}},
                         row{0xFE, bytes{0x00, 1, 1}},
                         row{0xFF, bytes{0x00, 2, 64, 0}},
                         row{0x07, bytes{0x00, 0}}})
        EXPECT_EQ(dap.answer({0x00, r.id}), r.answer) << int(r.id);
    EXPECT_EQ(dap.infoCount(0x04), 1u);
    EXPECT_EQ(dap.count(0x00), 8u);
}

TEST(CmsisDapResponder, ScriptedLengthsStatusesPortsAndSilence) {
    cmsisdap_responder dap;
    dap.setString(0x04, "0254");
    dap.scriptInfoLength(0x04, 0xFF);  // runs past the answer
    dap.scriptInfoLength(0xF0, 3);
    EXPECT_EQ(dap.answer({0x00, 0x04}), (bytes{0x00, 0xFF, '0', '2', '5', '4', 0}));
    EXPECT_EQ(dap.answer({0x00, 0xF0}), (bytes{0x00, 3, 0x03}));
    dap.scriptInfoSilence(0x02);
    EXPECT_FALSE(dap.answer({0x00, 0x02}));
    EXPECT_EQ(dap.infoCount(0x02), 1u);

    EXPECT_EQ(dap.answer({0x01, 0x00, 0x01}), (bytes{0x01, 0x00}));
    EXPECT_EQ(dap.answer({0x01, 0x01, 0x01}), (bytes{0x01, 0x00}));
    EXPECT_EQ(dap.answer({0x01, 0x00, 0x00}), (bytes{0x01, 0x00}));
    EXPECT_EQ(dap.indicator(0), 0);
    EXPECT_EQ(dap.indicator(1), 1);
    EXPECT_EQ(dap.hostStatusLog().size(), 3u);

    EXPECT_EQ(dap.answer({0x02, 0x00}), (bytes{0x02, 0x01}));  // default: SWD
    EXPECT_EQ(dap.answer({0x02, 0x02}), (bytes{0x02, 0x02}));
    EXPECT_EQ(dap.connectedPort(), 2);
    dap.setPorts(0x01);
    EXPECT_EQ(dap.answer({0x02, 0x02}), (bytes{0x02, 0x00}));  // no JTAG: failed
    dap.setDefaultPort(0);
    EXPECT_EQ(dap.answer({0x02, 0x00}), (bytes{0x02, 0x00}));
    EXPECT_EQ(dap.answer({0x03}), (bytes{0x03, 0x00}));
    EXPECT_EQ(dap.connectedPort(), 0);

    dap.scriptByte1(0x01, 0xFF);
    dap.scriptByte1(0x02, 0x02);  // a wrong port
    dap.scriptSilence(0x03);
    EXPECT_EQ(dap.answer({0x01, 0x00, 0x01}), (bytes{0x01, 0xFF}));
    EXPECT_EQ(dap.answer({0x02, 0x01}), (bytes{0x02, 0x02}));
    EXPECT_FALSE(dap.answer({0x03}));
    dap.clearScripts();
    EXPECT_EQ(dap.answer({0x03}), (bytes{0x03, 0x00}));
    EXPECT_EQ(dap.answer({0x09}), (bytes{0xFF}));  // a command this firmware lacks
}

TEST(CmsisDapResponder, ProbeKeepsRawPacketsAndAnswersExactOnEveryInterface) {
    if (!std::ifstream(defaultDevdbPath()).good()) GTEST_SKIP() << "no device database";
    wire bulk(true, 0);
    auto& dap = bulk.fw().dap();
    bulk.fw().dap().scriptInfoLength(0x03, 0xFF);
    bytes a = bulk.exchange({0x00, 0x03}, false);
    EXPECT_EQ(a, (bytes{0x00, 0xFF, 'V', 'C', 'D', '0', '0', '0', '1', 0}));  // no padding on bulk
    ASSERT_EQ(dap.packets().size(), 1u);
    EXPECT_EQ(dap.packets()[0], (bytes{0x00, 0x03}));
    EXPECT_EQ(bulk.fw().commandCount(0x00), 1u);

    // The vendor commands answer on the CMSIS-DAP interface too, and DAP ones on the bridge.
    EXPECT_EQ(bulk.exchange({0x90}, false)[0], 0x90);
    wire hid(false, 1);
    bytes h = hid.exchange({0x02, 0x00});
    EXPECT_EQ(h.size(), 64u);
    EXPECT_EQ(head(h, 2), (bytes{0x02, 0x01}));
    EXPECT_EQ(hid.fw().dap().packets()[0].size(), 64u);  // the report as received
}

// ---------------------------------------------------------------- hook-up

TEST(Tallvex3Model, FamilyProbesAndScenarioFilesGetIt) {
    if (!std::ifstream(defaultDevdbPath()).good()) GTEST_SKIP() << "no device database";
    auto fams = families();
    EXPECT_NE(dynamic_cast<tallvex3_model*>(familyModel(familyProbe(fams, "Nimbrel4")).get()), nullptr);
    EXPECT_EQ(dynamic_cast<tallvex3_model*>(familyModel(familyProbe(fams, "DAPLink")).get()), nullptr);
    auto tl2 = familyModel(familyProbe(fams, "Tallvex2", 0xF156));
    ASSERT_NE(dynamic_cast<cmsisdap_model*>(tl2.get()), nullptr);
    EXPECT_EQ(tl2->onHidReport(0, {0x03})[0].payload, (bytes{0x03, 0x00}));
    scenario sc = parseScenario("probe tl3 family=Tallvex3 pid=F152\n"
                                "caps tl3 flags=01 i2c=05 spi1=1000 spi2=2000 ss=04 voltage=01\n"
                                "version tl3 major=1 minor=0 hw=3 build=77\n"
                                "spi tl3 loopback=04\n"
                                "probe dl family=DAPLink\n",
                                fams);
    auto* fw = dynamic_cast<tallvex3_model*>(sc.probes.at(0).model.get());
    ASSERT_NE(fw, nullptr);
    EXPECT_EQ(fw->capabilities().flags, 0x01);
    EXPECT_EQ(fw->capabilities().i2c_clocks, 0x05);
    EXPECT_EQ(fw->capabilities().spi_figure2, 2000u);
    EXPECT_EQ(fw->capabilities().select_lines, 0x04);
    EXPECT_EQ(fw->version().major, 1);
    EXPECT_EQ(fw->version().minor, 0);
    EXPECT_EQ(fw->version().hw_id, 3);
    EXPECT_EQ(fw->version().build, 77);
    EXPECT_THROW(parseScenario("probe dl family=DAPLink\ncaps dl flags=01\n", fams), scenario_error);
    EXPECT_THROW(parseScenario("probe tl3 family=Tallvex3\nspi tl3 loopback=100\n", fams), scenario_error);
}
