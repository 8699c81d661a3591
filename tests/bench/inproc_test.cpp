// The in-process attachment: a virtual probe behind the library's device-object seam.
#include "inproc/inproc_device.h"
#include "model/generic_probes.h"

#include "DeviceMgr/api/devmgr_exception.h"

#include <gtest/gtest.h>

using morvane::devicemgrapi::devmgr_exception;
using namespace pavix_bench;

namespace {

// Byte 1 is filled with 0xAA so an echo can be told apart: command(0x84, {1, 2, 3}) is {0x84,
// 0xAA, 1, 2, 3}, and the answer overwrites 0xAA with its status.
bytes command(uint8_t code, std::initializer_list<uint8_t> rest = {}) {
    bytes b{code, 0xAA};
    for (uint8_t r : rest) b.push_back(r);
    return b;
}

// Only devmgr_exception is caught; any other exception propagates. When fn throws nothing, a
// non-fatal failure is recorded and code 0 is returned, so the caller's comparison fails as well.
devmgr_exception::ErrorCode codeOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const devmgr_exception& e) {
        return e.getErrorCode();
    }
    ADD_FAILURE() << "no devmgr_exception";
    return devmgr_exception::ErrorCode(0);
}

// The members are initialised in declaration order: model refers into probe's model and hid comes
// from dev, so moving probe below them would break the fixture. SetUp opens the HID channel, so
// every test starts with it open.
struct hid_fixture : ::testing::Test {
    std::shared_ptr<virtual_probe> probe = makeProbe(genericHidProbe());
    generic_model& model = probe->modelAs<generic_model>();
    inproc_usbdevice dev{probe, 0, "Generic"};
    std::shared_ptr<morvane::devices::hiddevice> hid = dev.getHIDDevice();
    void SetUp() override { hid->open(); }
    // readReport's result is ignored, so a time-out comes back as whatever report the channel
    // hands back (all zeros, as tested below) rather than as a failure.
    bytes roundTrip(const bytes& cmd, unsigned timeout = 200) {
        hid->writeReport(cmd, 1000);
        bytes r;
        hid->readReport(r, timeout);
        return r;
    }
};

struct bulk_fixture : ::testing::Test {
    std::shared_ptr<virtual_probe> probe = makeProbe(genericBulkProbe());
    generic_model& model = probe->modelAs<generic_model>();
    inproc_usbdevice dev{probe, 0, "Generic"};
    // The device is opened and configuration 1 is selected before any test runs, so every bulk
    // transfer on 0x02 out and 0x82 in starts from a configured device.
    void SetUp() override {
        dev.open();
        dev.setConfiguration(1);
    }
    bytes roundTrip(const bytes& cmd, unsigned timeout = 200) {
        dev.sendBulkPacket(0x02, cmd, 1000);
        bytes r;
        dev.receiveBulkPacket(0x82, r, timeout);
        return r;
    }
};

}  // namespace

// The same description gives the identity fields; the HID object reports its backend name as
// "hidapi" and keeps the database name it was given.
TEST(InprocIdentity, HidAndBulkObjectsReportTheDescription) {
    auto hidp = makeProbe(genericHidProbe(0x1209, 0xBEEF, "SN-42"));
    inproc_usbdevice h(hidp, 0, "Rec");
    EXPECT_EQ(h.getVID(), 0x1209);
    EXPECT_EQ(h.getPID(), 0xBEEF);
    EXPECT_EQ(h.getSerial(), "SN-42");
    EXPECT_EQ(h.getManufacturerStr(), "Virtual Probe Works");
    EXPECT_EQ(h.getProductStr(), "Generic HID Probe");
    EXPECT_EQ(h.getName(), "hidapi");
    EXPECT_EQ(h.getDbName(), "Rec");
    EXPECT_EQ(h.getEndpointMaxPacketSize(0x81), 64);
    // A HID object rejects interface queries as unsupported and fails bulk transfers with ERR_IO.
    EXPECT_EQ(codeOf([&] { h.getCurrentInterface(); }), devmgr_exception::ERR_NOT_SUPPORTED);
    EXPECT_EQ(codeOf([&] { bytes d; h.sendBulkPacket(2, d, 10); }), devmgr_exception::ERR_IO);

    probe_desc bd = genericBulkProbe();
    bd.bus = 3;
    bd.ports = {2, 4};
    inproc_usbdevice b(makeProbe(bd), 0);
    // The location is the bus, a colon and the port chain joined by commas: bus 3, ports {2, 4}
    // give "3:2,4".
    EXPECT_EQ(b.getLocation(), "3:2,4");
    EXPECT_EQ(b.getCurrentInterface(), 0);
    EXPECT_EQ(b.getProductStr(), "Generic Bulk Channel");
    EXPECT_TRUE(b.hasEndpoint(0x82));
    EXPECT_FALSE(b.hasEndpoint(0x85));
    // The reverse holds too: a bulk-only probe offers no HID object.
    EXPECT_EQ(codeOf([&] { b.getHIDDevice(); }), devmgr_exception::ERR_NOT_SUPPORTED);
}

TEST_F(hid_fixture, EchoesTheCommandWithStatusZeroPaddedTo64) {
    bytes r = roundTrip(command(0x84, {1, 2, 3}));
    ASSERT_EQ(r.size(), 64u);
    EXPECT_EQ(r[0], 0x84);
    EXPECT_EQ(r[1], 0x00);
    EXPECT_EQ(r[2], 1);
    EXPECT_EQ(r[4], 3);
    ASSERT_EQ(model.receivedCount(), 1u);
    EXPECT_EQ(model.received()[0].size(), 64u);  // the model sees the whole report
}

// With no answer scripted, a 20 ms read gives 64 zero bytes instead of throwing.
TEST_F(hid_fixture, ReadTimesOutAsZeroReport) {
    model.script(fault::noAnswer());
    EXPECT_EQ(roundTrip(command(0x86), 20), bytes(64, 0));
}

TEST_F(hid_fixture, WriteLimitIs64Bytes) {
    EXPECT_NO_THROW(hid->writeReport(bytes(64, 1), 100));
    // One byte over the limit is refused with ERR_NOT_OPEN.
    EXPECT_EQ(codeOf([&] { hid->writeReport(bytes(65, 1), 100); }), devmgr_exception::ERR_NOT_OPEN);
}

TEST_F(hid_fixture, CloseTwiceFails) {
    hid->close();
    // The second close reports ERR_OPEN_STATE because the channel is already closed.
    EXPECT_EQ(codeOf([&] { hid->close(); }), devmgr_exception::ERR_OPEN_STATE);
}

// Each scripted fault, as the host sees it through a HID channel.
struct fault_case {
    const char* name;
    fault f;
    std::vector<std::pair<uint8_t, uint8_t>> reads;  // expected (byte 0, byte 1) per read
    // Only the name is printed, so a failing case is named in the test output instead of appearing
    // as a byte dump.
    friend void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }
};

// Each parameter gets a fresh hid_fixture, so no fault carries over from one case to the next.
class HidFaults : public hid_fixture, public ::testing::WithParamInterface<fault_case> {};

TEST_P(HidFaults, AnswersAsScripted) {
    model.script(GetParam().f);
    hid->writeReport(command(0x88), 100);
    for (auto [b0, b1] : GetParam().reads) {
        bytes r;
        hid->readReport(r, 300);
        ASSERT_EQ(r.size(), 64u);
        EXPECT_EQ(r[0], b0);
        EXPECT_EQ(r[1], b1);
    }
    // Zero pending faults shows that the single 0x88 command used up the scripted fault.
    EXPECT_EQ(model.pendingFaults(), 0u);
    // The next exchange is undisturbed.
    bytes r = roundTrip(command(0x90));
    EXPECT_EQ(r[0], 0x90);
}

INSTANTIATE_TEST_SUITE_P(
    Script, HidFaults,
    ::testing::Values(fault_case{"delay", fault::delayMs(30), {{0x88, 0}}},
                      fault_case{"wait3", fault::waits(3), {{0x88, 1}, {0x88, 1}, {0x88, 1}, {0x88, 0}}},
                      fault_case{"wrong_code", fault::wrongCode(), {{0x77, 0}}},
                      fault_case{"short", fault::shortAnswer(1), {{0x88, 0}}},
                      fault_case{"no_answer", fault::noAnswer(), {{0, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(hid_fixture, DelayedAnswerArrivesAfterAnEarlierTimeout) {
    model.script(fault::delayMs(80));
    hid->writeReport(command(0x89), 100);
    bytes r;
    // The channel reports the time-out, and still hands back an all-zero report.
    EXPECT_FALSE(hid->readReport(r, 5));
    EXPECT_EQ(r, bytes(64, 0));
    // The later 2000 ms read still gets the delayed answer to 0x89.
    EXPECT_TRUE(hid->readReport(r, 2000));
    EXPECT_EQ(r[0], 0x89);
}

TEST_F(hid_fixture, DisconnectMidExchangeFailsTheRead) {
    model.script(fault::disconnect());
    hid->writeReport(command(0x88), 100);
    bytes r;
    // Over HID the lost device shows as ERR_NOT_OPEN, while the bulk path reports ERR_NO_DEVICE
    // for the same fault.
    EXPECT_EQ(codeOf([&] { hid->readReport(r, 2000); }), devmgr_exception::ERR_NOT_OPEN);
    EXPECT_FALSE(probe->connected());
    EXPECT_EQ(codeOf([&] { hid->writeReport(command(0x88), 100); }), devmgr_exception::ERR_NOT_OPEN);
}

TEST_F(hid_fixture, FaultScriptedOnACodeWaitsForThatCode) {
    // A fault scripted on 0x90 stays pending until a 0x90 command arrives; the plain queue applies
    // to the next command of any code.
    model.scriptOn(0x90, fault::noAnswer());
    model.script(fault::wrongCode());
    // Other codes pass the coded fault by; the plain queue still takes the next packet.
    EXPECT_NE(roundTrip(command(0x80))[0], 0x80);
    EXPECT_EQ(roundTrip(command(0x86))[0], 0x86);
    // The one remaining fault is the one kept for 0x90.
    EXPECT_EQ(model.pendingFaults(), 1u);
    // 0x90 finally takes its no-answer fault, and the 20 ms read gives the zero report.
    EXPECT_EQ(roundTrip(command(0x90), 20), bytes(64, 0));
    EXPECT_EQ(model.pendingFaults(), 0u);
    EXPECT_EQ(roundTrip(command(0x90))[0], 0x90);
}

TEST_F(bulk_fixture, AnswerKeepsTheSizeItArrivedWith) {
    // As over libusb: a short packet is not padded to the endpoint's size, so a cut answer
    // can never pass for one carrying zeros.
    bytes r = roundTrip(command(0x84, {9}));
    // command(0x84, {9}) is 3 bytes, so the answer has 3 bytes too.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], 0x84);
    EXPECT_EQ(r[2], 9);
}

TEST_F(bulk_fixture, TimeoutStallAndClearHalt) {
    // The queue applies one fault per command: the first gets no answer and times out; the second
    // stalls the IN endpoint.
    model.script({fault::noAnswer(), fault::stall()});
    dev.sendBulkPacket(0x02, command(0x84), 100);
    bytes r;
    EXPECT_EQ(codeOf([&] { dev.receiveBulkPacket(0x82, r, 20); }), devmgr_exception::ERR_TIMEOUT);
    dev.sendBulkPacket(0x02, command(0x84), 100);
    EXPECT_EQ(codeOf([&] { dev.receiveBulkPacket(0x82, r, 200); }), devmgr_exception::ERR_PIPE);
    // Halted until the host clears it.
    EXPECT_EQ(codeOf([&] { dev.receiveBulkPacket(0x82, r, 20); }), devmgr_exception::ERR_PIPE);
    // Clearing the halt on 0x82 lets the next exchange through.
    dev.resetEndpoint(0x82);
    EXPECT_EQ(roundTrip(command(0x86))[0], 0x86);
}

TEST_F(bulk_fixture, OversizedPacketFailsBeforeAnyTransfer) {
    // The 65-byte packet is refused before the model sees anything.
    EXPECT_EQ(codeOf([&] { dev.sendBulkPacket(0x02, bytes(65, 0), 100); }), devmgr_exception::ERR_BUFFER_SIZE);
    EXPECT_EQ(model.receivedCount(), 0u);
}

TEST_F(bulk_fixture, UnplugDuringTransferGivesNoDevice) {
    model.script(fault::disconnect());
    dev.sendBulkPacket(0x02, command(0x84), 100);
    bytes r;
    // On the bulk path an unplug shows as ERR_NO_DEVICE for both directions.
    EXPECT_EQ(codeOf([&] { dev.receiveBulkPacket(0x82, r, 2000); }), devmgr_exception::ERR_NO_DEVICE);
    EXPECT_EQ(codeOf([&] { dev.sendBulkPacket(0x02, command(0x84), 100); }), devmgr_exception::ERR_NO_DEVICE);
}

TEST_F(bulk_fixture, ControlInAndOut) {
    // Sets the canned answer the model gives to IN request 0x21.
    model.controlIn(0x21, {1, 2, 3, 4});
    bytes in;  // empty: up to 64 bytes come back
    // 0xC0 is a vendor device-to-host request; the empty buffer lets up to 64 bytes come back, and
    // it is resized to the 4 bytes given.
    dev.controlPacket(0xC0, 0x21, 0, 0, in, 100);
    EXPECT_EQ(in, (bytes{1, 2, 3, 4}));
    bytes out{7, 8};
    // 0x40 is a vendor host-to-device request; its data lands in the model's received list like a
    // bulk packet.
    dev.controlPacket(0x40, 0x22, 0, 0, out, 100);
    EXPECT_EQ(model.received().back(), (bytes{7, 8}));
    bytes desc(18);
    // A standard GET_DESCRIPTOR request (0x06) for the device descriptor (0x0100) fills the
    // 18-byte buffer from the probe's description.
    dev.controlPacket(0x80, 0x06, 0x0100, 0, desc, 100);
    EXPECT_EQ(desc, deviceDescriptor(probe->desc()));
    model.script(fault::stall());
    bytes s;
    EXPECT_EQ(codeOf([&] { dev.controlPacket(0xC0, 0x21, 0, 0, s, 100); }), devmgr_exception::ERR_PIPE);
}
