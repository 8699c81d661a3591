// Target power and mode switches of the third-generation firmware, at the wire, and
// re-enumeration on the in-process bus: the old device objects fail, the new identity
// arrives with the same serial number at the same port.
#include "DeviceMgr/api/devmgr_exception.h"
#include "inproc/inproc_bus.h"
#include "model/cmsisdap_model.h"
#include "model/families.h"
#include "model/generic_probes.h"
#include "model/tallvex3_model.h"
#include "runner/scenario.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

using namespace pavix_bench;
using morvane::devicemgrapi::devmgr_exception;

namespace {

// Reads the family list from the default device database again on each call; every test that uses
// it first checks haveDevdb and skips when the file cannot be opened.
std::vector<family_config> families() { return readFamilies(defaultDevdbPath()); }

bool haveDevdb() { return std::ifstream(defaultDevdbPath()).good(); }

// A probe's bridge interface (1) as the host's channel sees it: 64-byte HID reports, or bulk
// packets zero-filled to 64 bytes unless `full` is false.
struct wire {
    // Shared ownership keeps the probe alive as long as the wire, even after the test drops its
    // own handle.
    std::shared_ptr<virtual_probe> probe;
    uint8_t iface;

    wire(std::shared_ptr<virtual_probe> p, uint8_t interface_number = 1) : probe(std::move(p)), iface(interface_number) {}
    // Decides HID or bulk from the descriptor of this wire's interface, so the same test body runs
    // against either identity without knowing it.
    bool bulk() const { return !probe->desc().findInterface(iface)->hid(); }
    // Takes the first OUT endpoint of the interface; 0 is returned only if the interface lists
    // none.
    uint8_t outEndpoint() const {
        for (const auto& e : probe->desc().findInterface(iface)->endpoints)
            if (!e.in()) return e.address;
        return 0;
    }
    // Bulk answers arrive on the endpoint the descriptor pairs with the OUT endpoint, while HID
    // answers come back on the interface itself.
    channel answers() const {
        return bulk() ? channel::bulk(probe->desc().answerEndpointFor(outEndpoint())) : channel::hid(iface);
    }
    void send(bytes cmd, bool full = true) {
        // HID is always padded to 64 bytes, so `full` only affects bulk; a short bulk packet is
        // how tests reach the model's length checks. For example, {0x84, 0x11} becomes 64 bytes
        // with 62 trailing zeros.
        if (!bulk() || full) cmd.resize(std::max<size_t>(cmd.size(), 64), 0);
        // ASSERT here only returns from send, so a failed write still lets the calling test carry
        // on.
        if (bulk()) ASSERT_EQ(probe->bulkOut(outEndpoint(), cmd), virtual_probe::result::data);
        else ASSERT_TRUE(probe->hidWrite(iface, cmd));
    }
    // Waits up to two seconds for the answer; on timeout the EXPECT fails and an empty buffer is
    // returned, which then fails the caller's comparison.
    bytes exchange(const bytes& cmd, bool full = true) {
        send(cmd, full);
        bytes out;
        EXPECT_EQ(probe->take(answers(), out, virtual_probe::clock::now() + std::chrono::seconds(2)),
                  virtual_probe::result::data);
        return out;
    }
};

// Clamps n to the answer's length, so a short or empty answer yields fewer bytes rather than
// reading past the end.
bytes head(const bytes& a, size_t n) { return bytes(a.begin(), a.begin() + long(std::min(n, a.size()))); }

tallvex3_model& tl3(const std::shared_ptr<virtual_probe>& p) { return p->modelAs<tallvex3_model>(); }

// Starts from the model's current capabilities so that only flags and the voltage mask change.
void setCaps(tallvex3_model& fw, uint8_t flags, uint8_t voltage) {
    tallvex3_capabilities c = fw.capabilities();
    c.flags = flags;
    c.voltage = voltage;
    fw.setCapabilities(c);
}

class Tallvex3Power : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!haveDevdb()) GTEST_SKIP() << "no device database";
        // The parameter picks the identity: true gives 0xF152, which the instantiation names Bulk,
        // and false gives 0xF151 (Hid).
        probe = makeProbe(familyProbe(families(), "Tallvex3", GetParam() ? 0xF152 : 0xF151));
    }
    void TearDown() override {
        if (probe) {
            // The streamed front() is only evaluated when the expectation fails, that is when the
            // list is not empty.
            EXPECT_TRUE(tl3(probe).violations().empty()) << tl3(probe).violations().front();
        }
    }
    std::shared_ptr<virtual_probe> probe;
};

}  // namespace

// ---------------------------------------------------------------- power

TEST_P(Tallvex3Power, OneSupplyServesEveryInterface) {
    auto& fw = tl3(probe);
    // Each answer below stores millivolts as low byte then high byte, so 0xD2 0x04 is 1234 (the
    // external supply), 0xE4 0x0C is 3300 (the default set voltage) and 0x88 0x13 is 5000.
    setCaps(fw, 0x33, 0x0F);
    tallvex3_power pw;
    pw.offset_mv = -25;
    pw.external_mv = 1234;
    fw.setPower(pw);
    wire bridge(probe, 1), dap(probe, 0);

    // Off: the target's own supply is measured; the last set voltage is the default.
    EXPECT_EQ(head(dap.exchange({0x84, 0x11}), 7), (bytes{0x84, 0x00, 0x00, 0xD2, 0x04, 0xE4, 0x0C}));
    // Switched on at 5000 mV through one interface, seen through the other.
    EXPECT_EQ(head(bridge.exchange({0x84, 0x10, 0x02, 0x88, 0x13}), 3), (bytes{0x84, 0x00, 0x00}));
    // Measured voltage is the set voltage plus the offset: 5000 + (-25) = 4975, sent as 0x6F 0x13.
    EXPECT_EQ(head(dap.exchange({0x84, 0x11}), 7), (bytes{0x84, 0x00, 0x01, 0x6F, 0x13, 0x88, 0x13}));
    EXPECT_EQ(fw.measuredVoltage(), 4975);
    // Off through the other one: the set voltage is kept.
    EXPECT_EQ(head(dap.exchange({0x84, 0x10, 0x00, 0x00, 0x00}), 3), (bytes{0x84, 0x00, 0x00}));
    // Once switched off, the measured value goes back to the external 1234 mV, while the set value
    // stays at 5000.
    EXPECT_EQ(head(bridge.exchange({0x84, 0x11}), 7), (bytes{0x84, 0x00, 0x00, 0xD2, 0x04, 0x88, 0x13}));
    // Five power commands in all reached the model, counting those made through both interfaces,
    // so both feed one counter.
    EXPECT_EQ(fw.commandCount(0x84), 5u);
}

namespace {
struct set_case {
    const char* name;
    uint8_t flags, voltage_mask;
    bool potentiometer, on_before;
    uint8_t mode;
    uint16_t mv;
    // Compared with the first three bytes of the Set Power answer: command echo, status and a
    // third byte.
    bytes answer;          // first three bytes
    bool on_after;
    // Every case starts from a set voltage of 3300, so any other value here means the request took
    // effect.
    uint16_t set_after;    // set voltage before: 3300
};

const set_case kSetCases[] = {
    {"OnWithoutSwitch", 0x03, 0x0F, true, false, 1, 0, {0x84, 0x04, 0x00}, false, 3300},
    {"OffWithoutSwitch", 0x23, 0x0F, true, true, 0, 0, {0x84, 0x04, 0x00}, true, 3300},
    {"VoltageOutsideMask", 0x13, 0x05, true, true, 2, 2500, {0x84, 0x04, 0x80}, true, 3300},
    {"VoltageNotInTheList", 0x13, 0x0F, true, true, 2, 3000, {0x84, 0x04, 0x80}, true, 3300},
    {"NoPotentiometer", 0x13, 0x0F, false, false, 2, 1800, {0x84, 0x04, 0xFF}, false, 3300},
    {"NoPotentiometerBeforeMask", 0x13, 0x01, false, true, 2, 5000, {0x84, 0x04, 0xFF}, true, 3300},
    {"VoltageSwitchesOn", 0x13, 0x05, true, false, 2, 1800, {0x84, 0x00, 0x00}, true, 1800},
    {"VoltageWhileOffWithoutSwitch", 0x03, 0x0F, true, false, 2, 1800, {0x84, 0x04, 0x00}, false, 3300},
    {"VoltageWhileOnWithoutSwitch", 0x03, 0x0F, true, true, 2, 5000, {0x84, 0x00, 0x00}, true, 5000},
    {"OnKeepsTheSetVoltage", 0x10, 0x00, false, false, 1, 5000, {0x84, 0x00, 0x00}, true, 3300},
    {"Off", 0x10, 0x0F, true, true, 0, 1800, {0x84, 0x00, 0x00}, false, 3300},
};

class Tallvex3SetPower : public ::testing::TestWithParam<std::tuple<set_case, bool>> {};
}  // namespace

TEST_P(Tallvex3SetPower, RefusalsChangeNothing) {
    if (!haveDevdb()) GTEST_SKIP() << "no device database";
    const set_case& c = std::get<0>(GetParam());
    auto probe = makeProbe(familyProbe(families(), "Tallvex3", std::get<1>(GetParam()) ? 0xF152 : 0xF151));
    auto& fw = tl3(probe);
    setCaps(fw, c.flags, c.voltage_mask);
    tallvex3_power pw;
    pw.potentiometer = c.potentiometer;
    pw.on = c.on_before;
    pw.external_mv = 700;
    fw.setPower(pw);
    wire w(probe);
    // The requested millivolts go out low byte first, after the mode byte.
    EXPECT_EQ(head(w.exchange({0x84, 0x10, c.mode, uint8_t(c.mv), uint8_t(c.mv >> 8)}), 3), c.answer);
    EXPECT_EQ(fw.power().on, c.on_after);
    EXPECT_EQ(fw.power().set_mv, c.set_after);
    // Get Power tells the same story.
    const uint16_t measured = c.on_after ? c.set_after : 700;
    EXPECT_EQ(head(w.exchange({0x84, 0x11}), 7),
              (bytes{0x84, 0x00, uint8_t(c.on_after), uint8_t(measured), uint8_t(measured >> 8), uint8_t(c.set_after),
                     uint8_t(c.set_after >> 8)}));
    // A refusal is a valid answer, not a protocol violation, so no case may record one.
    EXPECT_TRUE(fw.violations().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, Tallvex3SetPower, ::testing::Combine(::testing::ValuesIn(kSetCases), ::testing::Bool()),
                         [](const auto& info) {
                             // Names combine the case and the transport, for example
                             // OnWithoutSwitchBulk.
                             return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Bulk" : "Hid");
                         });

TEST_P(Tallvex3Power, MalformedAndForcedRequestsChangeNothing) {
    auto& fw = tl3(probe);
    setCaps(fw, 0x33, 0x0F);
    wire w(probe);
    // Both a power subcommand the model does not know and mode 0x03 are answered with status 0x02.
    EXPECT_EQ(head(w.exchange({0x84, 0x12}), 2), (bytes{0x84, 0x02}));
    EXPECT_EQ(head(w.exchange({0x84, 0x10, 0x03, 0xE4, 0x0C}), 2), (bytes{0x84, 0x02}));
    // Only bulk can send a three-byte packet; HID pads it to 64 bytes, which is why the expected
    // violation count drops from 3 to 2.
    if (w.bulk()) {
        EXPECT_EQ(head(w.exchange({0x84, 0x10, 0x02}, false), 2), (bytes{0x84, 0x02}));
    }
    EXPECT_EQ(fw.violations().size(), w.bulk() ? 3u : 2u);
    fw.clearRecords();
    // With a forced status the model answers 0x07 and must not apply the request: power stays off
    // at 3300 mV even though 1800 mV (0x0708) was asked for.
    fw.forceStatus(0x84, 0x07);
    EXPECT_EQ(head(w.exchange({0x84, 0x10, 0x02, 0x08, 0x07}), 3), (bytes{0x84, 0x07, 0x00}));
    EXPECT_FALSE(fw.power().on);
    EXPECT_EQ(fw.power().set_mv, 3300);
}

INSTANTIATE_TEST_SUITE_P(HidAndBulk, Tallvex3Power, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Bulk" : "Hid"; });

// ---------------------------------------------------------------- mode switch

namespace {
struct mode_case {
    const char* name;
    const char* family;
    uint16_t pid;
    uint8_t mode;
    uint16_t new_pid;
    const char* new_family;
    bool tl3_firmware;  // the returning probe runs the third-generation firmware
};

const mode_case kModeCases[] = {
    {"Tallvex3HidToBootloader", "Tallvex3", 0xF151, 0, 0xF150, "Tallvex Bootloader", false},
    {"Tallvex3HidToBulk", "Tallvex3", 0xF151, 1, 0xF152, "Tallvex3", true},
    {"Tallvex3BulkToHid", "Tallvex3", 0xF152, 2, 0xF151, "Tallvex3", true},
    {"Tallvex3BulkToDapLink", "Tallvex3", 0xF152, 3, 0xF153, "DAPLink", false},
    {"Tallvex3HidToNimbrel4Hid", "Tallvex3", 0xF151, 4, 0xF154, "Nimbrel4", true},
    {"Tallvex3HidToNimbrel4Bulk", "Tallvex3", 0xF151, 5, 0xF155, "Nimbrel4", true},
    {"Tallvex3BulkToTallvex2", "Tallvex3", 0xF152, 6, 0xF11A, "Tallvex2", false},
    {"Nimbrel4HidToBulk", "Nimbrel4", 0xF154, 1, 0xF155, "Nimbrel4", true},
    {"Nimbrel4BulkToHid", "Nimbrel4", 0xF155, 2, 0xF154, "Nimbrel4", true},
};

class ModeSwitch : public ::testing::TestWithParam<mode_case> {};

// The host's view of the probe's bridge interface through the device-object seam.
void sendThroughDevice(inproc_usbdevice& dev, const bytes& cmd) {
    // Pads to a 64-byte packet; a command longer than 64 bytes would not fit the copy.
    bytes packet(64, 0);
    std::copy(cmd.begin(), cmd.end(), packet.begin());
    if (auto hid = dev.probe().desc().findInterface(1)->hid()) {
        (void)hid;
        dev.getHIDDevice()->writeReport(packet, 1000);
    } else {
        // Bulk always goes to OUT endpoint 0x02 here, not to the endpoint found in the descriptor
        // as wire does.
        dev.sendBulkPacket(0x02, packet, 1000);
    }
}

void openDevice(inproc_usbdevice& dev) {
    dev.open();
    // Only the bulk identity needs a configuration selected before bulk transfers.
    if (!dev.probe().desc().findInterface(1)->hid()) dev.setConfiguration(1);
}
}  // namespace

TEST_P(ModeSwitch, ProbeLeavesAndReturnsAsTheModesIdentity) {
    if (!haveDevdb()) GTEST_SKIP() << "no device database";
    const mode_case& c = GetParam();
    probe_desc d = familyProbe(families(), c.family, c.pid);
    d.serial = "MS-0042";
    d.ports = {3, 2};
    auto probe = makeProbe(d);
    // A short delay keeps the probe absent long enough to be seen as removed while leaving time
    // within the five-second wait.
    tl3(probe).setReenumerationDelay(std::chrono::milliseconds(20));

    // The bus callbacks run on the probe's thread, so the mutex guards events between them and the
    // final check.
    std::mutex m;
    std::vector<std::string> events;
    inproc_bus bus;
    bus.onRemoval([&](const std::shared_ptr<virtual_probe>& p) {
        std::lock_guard<std::mutex> l(m);
        events.push_back("left " + std::to_string(p->desc().pid));
    });
    bus.onArrival([&](const std::shared_ptr<virtual_probe>& p) {
        std::lock_guard<std::mutex> l(m);
        events.push_back("arrived " + std::to_string(p->desc().pid));
    });
    // Plugging records the first arrival; the switch then adds a removal and an arrival for the
    // new product id.
    bus.plug(probe);

    auto dev = inproc_bus::device(probe, 1);
    openDevice(*dev);
    sendThroughDevice(*dev, {0x82, c.mode});
    auto next = bus.waitFor("MS-0042", c.new_pid, std::chrono::seconds(5));
    ASSERT_NE(next, nullptr);

    // The old device object fails: the probe it talks to is gone.
    EXPECT_FALSE(probe->connected());
    EXPECT_FALSE(bus.present(*probe));
    try {
        sendThroughDevice(*dev, {0x80});
        ADD_FAILURE() << "the old device object still sends";
    } catch (const devmgr_exception& e) {
        // The expected error depends on the transport: the HID path reports that the device is not
        // open, the bulk path that no device is present.
        EXPECT_EQ(e.getErrorCode(), dev->probe().desc().findInterface(1)->hid() ? devmgr_exception::ERR_NOT_OPEN
                                                                         : devmgr_exception::ERR_NO_DEVICE);
    }
    // The old probe object links to the probe it returned as, the same object the bus handed back.
    EXPECT_EQ(probe->successor(), next);

    // The new one: the mode's identity, same serial and port, its family's firmware.
    EXPECT_EQ(next->desc().vid, 0x04B4);
    EXPECT_EQ(next->desc().family, c.new_family);
    EXPECT_EQ(next->desc().serial, "MS-0042");
    EXPECT_EQ(next->desc().ports, (std::vector<uint8_t>{3, 2}));
    // Only the returning probe remains on the bus; the old one has been removed.
    EXPECT_EQ(bus.probes().size(), 1u);
    EXPECT_EQ(dynamic_cast<tallvex3_model*>(&next->model()) != nullptr, c.tl3_firmware);
    if (c.tl3_firmware) {
        tl3(next).setVersion({3, 4, 0x0002, 1, 0, 5});
        wire w(next, 1);
        EXPECT_EQ(head(w.exchange({0x80}), 4), (bytes{0x80, 0x00, 0x03, 0x00}));
        // Interface 0 of the CMSIS-DAP identities answers CMSIS-DAP.
        wire dap(next, 0);
        // Sent unpadded so that on bulk the CMSIS-DAP interface sees a two-byte request; on HID it
        // is padded anyway.
        bytes info = dap.exchange({0x00, 0xF0}, false);
        ASSERT_GE(info.size(), 3u);
        EXPECT_EQ(info[0], 0x00);
        // Byte 1 is the reply length, so at least one byte of information must follow.
        EXPECT_GE(info[1], 1);
    }
    std::lock_guard<std::mutex> l(m);
    // Exactly three events in order: the initial plug, the departure and the return.
    EXPECT_EQ(events, (std::vector<std::string>{"arrived " + std::to_string(c.pid), "left " + std::to_string(c.pid),
                                                "arrived " + std::to_string(c.new_pid)}));
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeSwitch, ::testing::ValuesIn(kModeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ModeSwitchBus, RepeatedSwitchesKeepOnlyTheProbePresent) {
    if (!haveDevdb()) GTEST_SKIP() << "no device database";
    probe_desc d = familyProbe(families(), "Tallvex3", 0xF151);
    d.serial = "CYCLE-1";
    auto first = makeProbe(d);
    tl3(first).setReenumerationDelay(std::chrono::milliseconds(5));
    std::vector<std::weak_ptr<virtual_probe>> old;
    {
        inproc_bus bus;
        bus.plug(first);
        std::shared_ptr<virtual_probe> now = first;
        // After the reset only the bus and `now` hold the first probe, so its expiry below depends
        // on the bus and the loop alone.
        first.reset();
        for (int i = 0; i < 6; ++i) {
            // Alternates HID→bulk→HID…; six switches give seven arrivals (the plug plus six
            // returns) and six removals.
            const bool to_bulk = now->desc().pid == 0xF151;
            // The delay set on the first carries over to each returning probe.
            wire(now, 1).send({0x82, uint8_t(to_bulk ? 1 : 2)});
            // Kept as a weak pointer so that storing it does not hold the probe alive.
            old.push_back(now);
            auto next = bus.waitFor("CYCLE-1", to_bulk ? 0xF152 : 0xF151, std::chrono::seconds(5));
            ASSERT_NE(next, nullptr) << "cycle " << i;
            // Each returning probe must answer at once, which shows the firmware is ready on
            // arrival.
            EXPECT_EQ(head(wire(next, 1).exchange({0x80}), 2), (bytes{0x80, 0x00}));
            now = next;
        }
        EXPECT_EQ(bus.probes().size(), 1u);
        EXPECT_EQ(bus.arrivals(), 7u);
        EXPECT_EQ(bus.removals(), 6u);
    }
    // Nobody keeps a probe that left: not the bus, not the probe it came back as.
    for (size_t i = 0; i < old.size(); ++i) EXPECT_TRUE(old[i].expired()) << "probe of cycle " << i;
}

TEST(ModeSwitchBus, BusGoneBeforeTheReturnDropsIt) {
    if (!haveDevdb()) GTEST_SKIP() << "no device database";
    auto probe = makeProbe(familyProbe(families(), "Tallvex3", 0xF151));
    // Thirty seconds keeps the return pending well past the bus's lifetime.
    tl3(probe).setReenumerationDelay(std::chrono::seconds(30));
    std::weak_ptr<virtual_probe> next;
    {
        inproc_bus bus;
        bus.plug(probe);
        wire(probe, 1).send({0x82, 0x01});
        // Wait for the departure, then tear the bus down while the return is pending.
        for (int i = 0; i < 500 && (probe->connected() || !probe->successor()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_FALSE(probe->connected());
        next = probe->successor();
        ASSERT_FALSE(next.expired());
    }
    // The probe keeps what it turns into (a later re-plug reaches it); with the bus gone and
    // the probe dropped, nothing else holds the pending return.
    probe.reset();
    // The successor expires once the probe goes, so the destroyed bus left nothing holding it.
    EXPECT_TRUE(next.expired());
}

TEST(ModeSwitchModel, UnknownModeAndUnknownIdentityStayOnTheBus) {
    if (!haveDevdb()) GTEST_SKIP() << "no device database";
    auto probe = makeProbe(familyProbe(families(), "Tallvex3", 0xF151));
    wire w(probe);
    // Mode 0x07 is outside the mode table and is refused with a violation.
    w.send({0x82, 0x07});
    w.send({0x82});  // a one-byte report still carries a zero mode: HID reports are 64 bytes
    auto bulk = makeProbe(familyProbe(families(), "Tallvex3", 0xF152));
    // Unpadded, the bulk packet is one byte long and has no mode byte, so it is refused as too
    // short.
    wire(bulk).send({0x82}, false);
    // Without an identity the model cannot know what it comes back as.
    auto anonymous = std::make_shared<virtual_probe>(familyProbe(families(), "Tallvex3", 0xF151),
                                                     std::make_shared<tallvex3_model>());
    // The model is built without a family database, so it cannot find a returning identity and
    // stays connected.
    wire(anonymous).send({0x82, 0x01});
    // A model with a database that lacks the mode's identity.
    auto narrow = makeProbe(familyProbe(families(), "Tallvex3", 0xF151));
    // This database holds only the HID identity, so mode 0 (the bootloader) has nothing to return
    // as.
    tl3(narrow).setFamilies({{"Tallvex3", "Tallvex3", 0x04B4, 0xF151, "hid", 1}});
    wire(narrow).send({0x82, 0x00});

    // Refusals happen as the packet is taken; only the real switch leaves, on the probe's thread.
    for (int i = 0; i < 1000 && probe->connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(tl3(probe).violations(), (std::vector<std::string>{"0x82 with unknown mode 0x07"}));
    EXPECT_FALSE(probe->connected());  // the 64-byte report with mode 0 was a real switch
    EXPECT_TRUE(bulk->connected());
    EXPECT_EQ(tl3(bulk).violations(), (std::vector<std::string>{"0x82 packet of 1 bytes"}));
    EXPECT_TRUE(anonymous->connected());
    EXPECT_TRUE(narrow->connected());
    ASSERT_EQ(tl3(narrow).violations().size(), 1u);
    // The violation names the identity that was missing from the narrow database.
    EXPECT_NE(tl3(narrow).violations()[0].find("Tallvex Bootloader"), std::string::npos);
}

TEST(ModeSwitchModel, Tallvex2OnDebugFirmwareAnswersNoVendorCommand) {
    if (!haveDevdb()) GTEST_SKIP() << "no device database";
    auto probe = makeProbe(familyProbe(families(), "Tallvex2", 0xF156));
    ASSERT_NE(dynamic_cast<cmsisdap_model*>(&probe->model()), nullptr);
    // None of these vendor codes, including the mode switch, may produce an answer within 50 ms on
    // CMSIS-DAP firmware.
    for (uint8_t code : {0x80, 0x84, 0x90, 0x82}) {
        ASSERT_TRUE(probe->hidWrite(0, bytes{code, 0x11}));
        bytes out;
        EXPECT_EQ(probe->take(channel::hid(0), out, virtual_probe::clock::now() + std::chrono::milliseconds(50)),
                  virtual_probe::result::empty)
            << "code " << int(code);
    }
    EXPECT_TRUE(probe->connected());
    // The same interface still answers a CMSIS-DAP request, showing the probe is alive and simply
    // ignores vendor codes.
    ASSERT_TRUE(probe->hidWrite(0, bytes{0x00, 0xF0}));
    bytes out;
    ASSERT_EQ(probe->take(channel::hid(0), out, virtual_probe::clock::now() + std::chrono::seconds(2)),
              virtual_probe::result::data);
    EXPECT_EQ(out[0], 0x00);
}

TEST(ModeSwitchModel, ScenarioSetsPowerAndAbsence) {
    // Two entries share product id 0xF152 on interfaces 0 and 1, so a probe returning as that
    // identity has two interfaces.
    const std::vector<family_config> fams = {{"Tallvex3", "Tallvex3", 0x04B4, 0xF151, "hid", 1},
                                             {"Tallvex3", "Tallvex3 CMSIS-DAP BULK", 0x04B4, 0xF152, "bulk", 0},
                                             {"Tallvex3", "Tallvex3", 0x04B4, 0xF152, "bulk", 1}};
    scenario sc = parseScenario("probe t family=Tallvex3 serial=SC-1\n"
                                "power t on=1 set=5000 offset=-40 external=900 potentiometer=0\n"
                                "reenumeration t absent=5\n",
                                fams);
    auto& fw = dynamic_cast<tallvex3_model&>(*sc.probes[0].model);
    EXPECT_TRUE(fw.power().on);
    EXPECT_EQ(fw.power().set_mv, 5000);
    EXPECT_EQ(fw.power().offset_mv, -40);
    EXPECT_EQ(fw.power().external_mv, 900);
    EXPECT_FALSE(fw.power().potentiometer);
    // The measured value is the set voltage plus the offset: 5000 + (-40) = 4960.
    EXPECT_EQ(fw.measuredVoltage(), 4960);
    // Power settings are refused for a probe that does not run this family's model.
    EXPECT_THROW(parseScenario("probe g generic=hid\npower g on=1\n", fams), scenario_error);
    // The reenumeration line needs key=value form; a bare number is a parse error.
    EXPECT_THROW(parseScenario("probe t family=Tallvex3\nreenumeration t 5\n", fams), scenario_error);

    // The returning identity comes from the scenario's database, not the shipped one.
    auto probe = std::make_shared<virtual_probe>(sc.probes[0].desc, sc.probes[0].model);
    inproc_bus bus;
    bus.plug(probe);
    wire(probe, 1).send({0x82, 0x01});
    auto next = bus.waitFor("SC-1", 0xF152, std::chrono::seconds(5));
    ASSERT_NE(next, nullptr);
    // Two interfaces come from the two 0xF152 entries in the scenario's list.
    EXPECT_EQ(next->desc().interfaces.size(), 2u);
}
