// The second-generation firmware model at the wire, in process: the probe's own commands,
// I2C packets against its slaves, SPI packets, the protocol mode, the bootloader start, and
// the violations it records for host wire faults.
#include "inproc/inproc_bus.h"
#include "model/bootloader_model.h"
#include "model/cmsisdap_model.h"
#include "model/families.h"
#include "model/generic_probes.h"
#include "model/tallvex2_model.h"

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>

using namespace pavix_bench;

namespace {

// Tests that need the family database skip when its file cannot be opened.
bool haveDevdb() { return std::ifstream(defaultDevdbPath()).good(); }

// Uses the F11A product of Tallvex2 from the database, with a fixed serial and port path {2, 5}.
// The bootloader test expects both to survive re-enumeration.
probe_desc tl2Desc(const std::string& serial = "TL2-0001") {
    probe_desc d = familyProbe(readFamilies(defaultDevdbPath()), "Tallvex2", 0xF11A);
    d.serial = serial;
    d.ports = {2, 5};
    return d;
}

// Clamps n to the answer's size, so a short or empty answer compares as itself instead of reading
// past its end.
bytes head(const bytes& a, size_t n) { return bytes(a.begin(), a.begin() + long(std::min(n, a.size()))); }

// Zero-pads a command to a full 64-byte report. The model reads that padding too, as the power
// command with no sub-command byte shows.
bytes report(bytes b) {
    b.resize(64, 0);
    return b;
}

class Tallvex2Model : public ::testing::Test {
protected:
    // A skip leaves probe null, and TearDown checks for that before touching the model.
    void SetUp() override {
        if (!haveDevdb()) GTEST_SKIP() << "no device database";
        probe = makeProbe(tl2Desc());
    }
    void TearDown() override {
        // Each test must leave no recorded violations, unless it cleared expect_clean because it
        // provokes them.
        if (probe && expect_clean) {
            EXPECT_EQ(fw().violations(), std::vector<std::string>{});
        }
    }
    tallvex2_model& fw() { return probe->modelAs<tallvex2_model>(); }
    // One 64-byte report out and the answer report (empty when none came in `wait`).
    bytes exchange(const bytes& cmd, std::chrono::milliseconds wait = std::chrono::seconds(2)) {
        // Uses EXPECT rather than ASSERT, since gtest's ASSERT cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(probe->hidWrite(0, report(cmd)));
        bytes out;
        // Any result other than data before the deadline, such as nothing arriving or the probe
        // being gone, yields an empty answer, which the fault tests compare against.
        if (probe->take(channel::hid(0), out, virtual_probe::clock::now() + wait) != virtual_probe::result::data)
            return {};
        return out;
    }
    // Byte 0 (acknowledge) and the first n answer bytes after it.
    bytes answer(const bytes& cmd, size_t n) { return head(exchange(cmd), 1 + n); }

    std::shared_ptr<virtual_probe> probe;
    bool expect_clean = true;
};

}  // namespace

TEST_F(Tallvex2Model, FamilyProbeRunsItOnAHidInterface) {
    ASSERT_EQ(probe->desc().interfaces.size(), 1u);
    EXPECT_TRUE(probe->desc().interfaces[0].hid());
    EXPECT_EQ(probe->desc().interfaces[0].number, 0);
    // The same hardware on CMSIS-DAP firmware keeps its own model.
    auto dap = familyModel(familyProbe(readFamilies(defaultDevdbPath()), "Tallvex2", 0xF156));
    EXPECT_NE(dynamic_cast<cmsisdap_model*>(dap.get()), nullptr);
    // Answers are whole reports.
    EXPECT_EQ(exchange({0x02, 0x00, 0x81}).size(), 64u);
    // reports() keeps each request as received, padded to 64 bytes.
    EXPECT_EQ(fw().reports(), std::vector<bytes>{report({0x02, 0x00, 0x81})});
}

TEST_F(Tallvex2Model, OwnCommandsAnswerAsTheWireSays) {
    fw().setVersion({0x07, 0x04, 0x02});
    fw().setPower({true, 3300, -20, 0, true, 0x01});
    // Voltages are little-endian 16-bit: 88 13 is 5000, the set_mv checked afterwards. In the
    // status, bytes 3-4 follow the set value shifted by the -20 given to setPower (D0 0C = 3280
    // against E4 0C = 3300) and read 00 00 while off. Byte 9 is the control value 01.
    const struct {
        const char* what;
        bytes request;
        bytes answer;  // from byte 0
    } rows[] = {
        {"version", {0x02, 0x00, 0x81}, {0x01, 0x07, 0x04, 0x02}},
        {"power status", {0x03, 0x00, 0x80}, {0x01, 0x01, 0x00, 0xD0, 0x0C, 0x00, 0x00, 0xE4, 0x0C, 0x01}},
        {"set voltage", {0x02, 0x00, 0x80, 0x02, 0x88, 0x13}, {0x01, 0x01}},
        {"status after", {0x03, 0x00, 0x80}, {0x01, 0x01, 0x00, 0x74, 0x13, 0x00, 0x00, 0x88, 0x13, 0x01}},
        {"off", {0x02, 0x00, 0x80, 0x00}, {0x01, 0x01}},
        {"status off", {0x03, 0x00, 0x80}, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x88, 0x13, 0x01}},
        {"on", {0x02, 0x00, 0x80, 0x01}, {0x01, 0x01}},
        {"set protocol SPI", {0x02, 0x00, 0x8F, 0x01, 0x80, 0x00, 0x00}, {0x01, 0x01}},
        {"set protocol I2C", {0x02, 0x00, 0x8F, 0x00, 0x80, 0x00, 0x00}, {0x01, 0x00}},
        {"restart", {0x10}, {0x01, 0x00}},
        {"400 kHz", {0x24}, {0x01, 0x00}},
        {"unknown own command", {0x02, 0x00, 0x85}, {0x00, 0x00}},
    };
    // Rows run in order, so each later status row sees the state the earlier rows left.
    for (const auto& r : rows) EXPECT_EQ(head(exchange(r.request), r.answer.size()), r.answer) << r.what;
    EXPECT_TRUE(fw().power().on);
    EXPECT_EQ(fw().power().set_mv, 5000);
    EXPECT_EQ(fw().i2cClock(), 400000u);
    EXPECT_EQ(fw().restarts(), 1u);
    // The switch to I2C is recorded even though it answered 00.
    EXPECT_EQ(fw().protocolSwitches(), (std::vector<uint8_t>{1, 0}));
    // Only the bytes after 02 00 80 are kept, and the status requests 03 00 80 add nothing.
    EXPECT_EQ(fw().powerCommands(), (std::vector<bytes>{{0x02, 0x88, 0x13}, {0x00}, {0x01}}));
}

TEST_F(Tallvex2Model, I2cSpeedBytesSetTheClock) {
    // Each speed byte is a bare command acknowledged with 01. The clock follows the last byte
    // sent, so the list ends back at 400 kHz.
    const std::pair<uint8_t, unsigned> speeds[] = {{0x28, 50000}, {0x2C, 1000000}, {0x20, 100000}, {0x24, 400000}};
    for (const auto& [b, hz] : speeds) {
        EXPECT_EQ(answer({b}, 0), bytes{0x01});
        EXPECT_EQ(fw().i2cClock(), hz);
    }
}

namespace {
// request is appended after 02 00 80, result is answer byte 1, and on_after and set_after are the
// model's power state afterwards.
struct power_case {
    const char* name;
    bool potentiometer;
    uint8_t control;
    bytes request;  // bytes 3.. of 02 00 80
    uint8_t result;
    bool on_after;
    uint16_t set_after;
};
// Each case starts from a default tallvex2_power with only potentiometer and control set. With
// control other than 01, nothing changes and byte 1 is 00. Without the potentiometer, on and
// voltage answer 08 while off answers 01. Voltage 08 07 (1800) is taken, but 1799 and 5001 are
// refused.
const power_case kPowerCases[] = {
    {"OnWithoutControl", true, 0x02, {0x01}, 0x00, false, 3300},
    {"OffWithoutControl", true, 0x00, {0x00}, 0x00, false, 3300},
    {"VoltageWithoutControl", true, 0x02, {0x02, 0x88, 0x13}, 0x00, false, 3300},
    {"OnWithoutPotentiometer", false, 0x01, {0x01}, 0x08, false, 3300},
    {"VoltageWithoutPotentiometer", false, 0x01, {0x02, 0x88, 0x13}, 0x08, false, 3300},
    {"OffWithoutPotentiometer", false, 0x01, {0x00}, 0x01, false, 3300},
    {"Voltage1799", true, 0x01, {0x02, 0x07, 0x07}, 0x00, false, 3300},
    {"Voltage5001", true, 0x01, {0x02, 0x89, 0x13}, 0x00, false, 3300},
    {"Voltage1800", true, 0x01, {0x02, 0x08, 0x07}, 0x01, false, 1800},
    {"On", true, 0x01, {0x01}, 0x01, true, 3300},
};
// Reuses the fixture's probe and teardown check, with one instance per case.
class Tallvex2Power : public Tallvex2Model, public ::testing::WithParamInterface<power_case> {};
}  // namespace

TEST_P(Tallvex2Power, ResultByteAndState) {
    const power_case& c = GetParam();
    tallvex2_power p;
    p.potentiometer = c.potentiometer;
    p.control = c.control;
    fw().setPower(p);
    bytes cmd{0x02, 0x00, 0x80};
    cmd.insert(cmd.end(), c.request.begin(), c.request.end());
    // The answer is the acknowledge followed by the result byte.
    EXPECT_EQ(answer(cmd, 1), (bytes{0x01, c.result}));
    EXPECT_EQ(fw().power().on, c.on_after);
    EXPECT_EQ(fw().power().set_mv, c.set_after);
    // Status byte 9 echoes control unchanged, whatever the command did.
    EXPECT_EQ(answer({0x03, 0x00, 0x80}, 9)[9], c.control);
}

// Names each instance after its case's name field.
INSTANTIATE_TEST_SUITE_P(Cases, Tallvex2Power, ::testing::ValuesIn(kPowerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tallvex2Model, EepromWriteAndReadAcrossPackets) {
    // Write: pointer 0x10, then 3 bytes, stop.
    EXPECT_EQ(answer({0x0A, 0x04, 0x50, 0x10, 0xA1, 0xA2, 0xA3}, 4), (bytes{0x01, 0x01, 0x01, 0x01, 0x01}));
    // The count, 4, covers the pointer and three data bytes, and each of the four gets an
    // acknowledge. The stop closes the transaction.
    EXPECT_FALSE(fw().i2cTransactionOpen());
    bytes e = fw().eeprom();
    EXPECT_EQ(bytes(e.begin() + 0x10, e.begin() + 0x13), (bytes{0xA1, 0xA2, 0xA3}));

    // A 130-byte read in packets of 61, 61 and 8, the stop on the last.
    bytes content(256);
    // content[i] = i, so each byte read back equals its own address.
    std::iota(content.begin(), content.end(), uint8_t(0));
    fw().setEeprom(content);
    // The pointer write leaves the transaction open for the reads that follow.
    EXPECT_EQ(answer({0x02, 0x01, 0x50, 0x20}, 1), (bytes{0x01, 0x01}));  // pointer, no stop
    EXPECT_TRUE(fw().i2cTransactionOpen());
    bytes got;
    // 61 + 61 + 8 = 130 bytes from pointer 0x20, so the result must equal content[0x20, 0xA2). 61
    // is the most a packet may carry, as the violation test shows.
    for (const auto& [flags, count] : {std::pair<uint8_t, uint8_t>{0x05, 61}, {0x01, 61}, {0x09, 8}}) {
        const bytes a = exchange({flags, count, 0x50});
        ASSERT_EQ(a[0], 0x01);
        // Read data follows the acknowledge, starting at byte 1.
        got.insert(got.end(), a.begin() + 1, a.begin() + 1 + count);
    }
    EXPECT_EQ(got, bytes(content.begin() + 0x20, content.begin() + 0x20 + 130));
    EXPECT_FALSE(fw().i2cTransactionOpen());

    // A write continued over two packets: data of the next packet starts at byte 2.
    exchange({0x02, 0x02, 0x50, 0x40, 0x11});
    EXPECT_EQ(answer({0x08, 0x02, 0x22, 0x33}, 2), (bytes{0x01, 0x01, 0x01}));
    e = fw().eeprom();
    // 0x11 went to 0x40 in the first packet. 22 and 33 follow at 0x41 and 0x42, and the stop in
    // that packet closes the transaction.
    EXPECT_EQ(bytes(e.begin() + 0x40, e.begin() + 0x43), (bytes{0x11, 0x22, 0x33}));
}

TEST_F(Tallvex2Model, NacksEndTheTransaction) {
    // Nobody at 0x21: the address is not acknowledged, on a read and on an address probe.
    EXPECT_EQ(answer({0x03, 0x04, 0x21}, 4), (bytes{0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(answer({0x0A, 0x00, 0x21}, 0), bytes{0x00});
    EXPECT_FALSE(fw().i2cTransactionOpen());
    // 0x3C takes 4 bytes and NACKs the fifth; the probe ends the transaction itself.
    EXPECT_EQ(answer({0x02, 0x06, 0x3C, 1, 2, 3, 4, 5, 6}, 6), (bytes{0x01, 1, 1, 1, 1, 0, 0}));
    EXPECT_FALSE(fw().i2cTransactionOpen());
    // After setPartialAck(70), the same device takes a two-byte write, and with no stop in the
    // packet the transaction stays open.
    fw().setPartialAck(70);
    EXPECT_EQ(answer({0x02, 0x02, 0x3C, 1, 2}, 2), (bytes{0x01, 1, 1}));
    EXPECT_TRUE(fw().i2cTransactionOpen());
    EXPECT_EQ(answer({0x10}, 0), bytes{0x01});  // restart ends it
    EXPECT_FALSE(fw().i2cTransactionOpen());
}

TEST_F(Tallvex2Model, HostWireFaultsAreViolations) {
    // Cleared because every row records a violation on purpose.
    expect_clean = false;
    const struct {
        bytes request;
        const char* violation;
    } rows[] = {
        {{0x01, 0x04}, "I2C continuation 0x01 with no transaction open"},
        {{0x03, 62, 0x50}, "I2C packet with count 62 over 61"},
        {{0x40}, "unknown control byte 0x40"},
        {{0x02, 0x00, 0x8F, 0x02, 0x80, 0x00, 0x00}, "set protocol with mode 0x02"},
        {{0x02, 0x02, 0x83, 0x02, 0x01, 0x02}, "SPI packet while the bridge is in I2C mode"},
        {{0x02, 0x00, 0x80, 0x05}, "power command with sub-command 0x05"},
    };
    // Records are cleared for each row, so each request must produce exactly its one message.
    // Start packets carry data from byte 3, so 64 - 3 = 61 is the largest count and 62 is refused.
    for (const auto& r : rows) {
        fw().clearRecords();
        exchange(r.request);
        EXPECT_EQ(fw().violations(), std::vector<std::string>{r.violation}) << ::testing::PrintToString(r.request);
    }
    // A read transaction continued as a write, and a continuation after the stop.
    fw().clearRecords();
    // A read is opened and then continued as a write, which is refused with acknowledge 00. The
    // read continuation with the stop then closes it, so the next continuation finds nothing open.
    exchange({0x03, 0x01, 0x50});
    EXPECT_EQ(answer({0x00, 0x01, 0x55}, 0), bytes{0x00});
    exchange({0x09, 0x01});
    EXPECT_EQ(answer({0x01, 0x01}, 0), bytes{0x00});
    EXPECT_EQ(fw().violations(), (std::vector<std::string>{"I2C write continuation of a read transaction",
                                                           "I2C continuation 0x01 with no transaction open"}));
}

TEST_F(Tallvex2Model, AddressProbesAbove0x7FAreTheProbesOwnCommands) {
    // What an unmasked zero-byte write with start looks like to the probe.
    fw().setPower({true, 3300, 0, 0, true, 0x01});
    // report() pads with zeros, so 80 in the address position arrives as the power command with
    // sub-command 00, which turns the supply off.
    EXPECT_EQ(answer({0x02, 0x00, 0x80}, 1), (bytes{0x01, 0x01}));
    EXPECT_FALSE(fw().power().on);  // the target lost its supply
    EXPECT_EQ(fw().powerCommands(), std::vector<bytes>{{0x00}});
    // A0 starts the bootloader, and nothing answers within 300 ms.
    EXPECT_EQ(exchange({0x02, 0x00, 0xA0}, std::chrono::milliseconds(300)), bytes{});
    EXPECT_EQ(fw().bootloaderStarts(), 1u);
}

TEST_F(Tallvex2Model, SpiPacketsClockTheLoopBackInItsMode) {
    EXPECT_EQ(answer({0x02, 0x00, 0x8F, 0x01, 0x80, 0x00, 0x00}, 1), (bytes{0x01, 0x01}));
    // Count 60 fills the report: 4 header bytes plus 60 data bytes make 64. Flag 02 in byte 3
    // opens the select, 08 ends it, and 0A does both.
    bytes first{0x02, 60, 0x83, 0x02};
    for (int i = 0; i < 60; ++i) first.push_back(uint8_t(i));
    const bytes a = exchange(first);
    ASSERT_EQ(a.size(), 64u);
    // The loop-back answers each byte complemented: i comes back as ~i, and 55 comes back as AA.
    for (int i = 0; i < 60; ++i) EXPECT_EQ(a[1 + i], uint8_t(~i)) << i;
    EXPECT_TRUE(fw().spiSelected());
    EXPECT_EQ(answer({0x02, 0x02, 0x83, 0x08, 0xF0, 0x0F}, 2), (bytes{0x01, 0x0F, 0xF0}));
    EXPECT_FALSE(fw().spiSelected());
    ASSERT_EQ(fw().spiLog().size(), 1u);
    // One transfer from select to deselect is one log entry: 60 + 2 = 62 bytes over two packets.
    EXPECT_EQ(fw().spiLog()[0].size(), 62u);
    // One packet carrying both flags is a whole transaction.
    EXPECT_EQ(answer({0x02, 0x01, 0x83, 0x0A, 0x55}, 1), (bytes{0x01, 0xAA}));
    EXPECT_EQ(fw().spiLog().size(), 2u);
    // I2C waits for the mode to come back.
    EXPECT_EQ(answer({0x03, 0x01, 0x50}, 0), bytes{0x00});
    EXPECT_EQ(fw().violations(), std::vector<std::string>{"I2C packet 0x03 while the bridge is in SPI mode"});
    // Cleared after the expected violation, since TearDown reads it only once the test ends.
    expect_clean = false;
}

TEST_F(Tallvex2Model, SpiCountBeyondTheReportAndUnselectedPacketsAreViolations) {
    expect_clean = false;
    fw().setProtocol(tallvex2_model::spi);
    bytes over{0x02, 61, 0x83, 0x0A};
    over.resize(64, 0x11);
    // Count 61 asks for one byte past the 60 a report carries. The data are all 0x11.
    const bytes a = exchange(over);
    EXPECT_EQ(a[60], 0xEE);  // 60 bytes clocked, nothing more
    // a[60] is the 60th clocked byte, ~0x11 = 0xEE. a[61] was never clocked, so it stays 00.
    EXPECT_EQ(a[61], 0x00);
    EXPECT_EQ(fw().spiLog().at(0).size(), 60u);
    // The previous packet closed its own select, so a packet without flag 02 finds nothing
    // selected.
    exchange({0x02, 0x01, 0x83, 0x00, 0x01});
    EXPECT_EQ(fw().violations(),
              (std::vector<std::string>{"SPI packet with count 61 over the 60 bytes a report carries",
                                        "SPI packet without flag 0x02 while nothing is selected"}));
}

TEST_F(Tallvex2Model, ScriptedFaults) {
    // Faults are used one per request, in order: the first request gets no answer, and the second
    // is answered 50 ms late.
    fw().script({fault::noAnswer(), fault::delayMs(50)});
    EXPECT_EQ(exchange({0x02, 0x00, 0x81}, std::chrono::milliseconds(100)), bytes{});
    // The 5 ms wait gives up before the late answer, which stays queued for the take below.
    EXPECT_EQ(exchange({0x02, 0x00, 0x81}, std::chrono::milliseconds(5)), bytes{});  // comes late
    bytes late;
    EXPECT_EQ(probe->take(channel::hid(0), late, virtual_probe::clock::now() + std::chrono::seconds(2)),
              virtual_probe::result::data);
    EXPECT_EQ(late[0], 0x01);
    // disconnect answers nothing and drops the probe.
    fw().script(fault::disconnect());
    EXPECT_EQ(exchange({0x02, 0x00, 0x81}, std::chrono::milliseconds(200)), bytes{});
    EXPECT_FALSE(probe->connected());
    // All three requests are recorded, whether answered or not.
    EXPECT_EQ(fw().reports().size(), 3u);
}

TEST(Tallvex2Bootloader, StartLeavesAndReturnsAsTheBootloader) {
    if (!haveDevdb()) GTEST_SKIP() << "no device database";
    // No fixture here: the probe is plugged into an inproc_bus, and the bootloader start replaces
    // it there with a new probe.
    auto probe = makeProbe(tl2Desc("TL2-BOOT"));
    auto& fw = probe->modelAs<tallvex2_model>();
    // A short re-enumeration delay keeps the wait below quick.
    fw.setReenumerationDelay(std::chrono::milliseconds(10));
    inproc_bus bus;
    bus.plug(probe);
    ASSERT_TRUE(probe->hidWrite(0, report({0x02, 0x00, 0xA0})));
    // Waits up to 5 s for a probe with the same serial and product F150 to arrive on the bus.
    auto next = bus.waitFor("TL2-BOOT", 0xF150, std::chrono::seconds(5));
    ASSERT_NE(next, nullptr);
    bytes out;
    // With a deadline of now, the old probe reports gone at once.
    EXPECT_EQ(probe->take(channel::hid(0), out, virtual_probe::clock::now()), virtual_probe::result::gone);
    EXPECT_EQ(next->desc().family, "Tallvex Bootloader");
    EXPECT_EQ(next->desc().serial, "TL2-BOOT");
    EXPECT_EQ(next->desc().ports, (std::vector<uint8_t>{2, 5}));
    EXPECT_NE(dynamic_cast<bootloader_model*>(&next->model()), nullptr);
    // The bootloader probe replaces the old one on the bus rather than joining it.
    EXPECT_EQ(bus.probes().size(), 1u);
    // Checked by hand, because no fixture TearDown runs for this test.
    EXPECT_TRUE(fw.violations().empty());
}
