// The DAPLink firmware model at the wire, in process: its identity, the CMSIS-DAP and vendor
// answers byte for byte, and the mode switch that sends it away as another identity.
#include "inproc/inproc_bus.h"
#include "model/bootloader_model.h"
#include "model/daplink_model.h"
#include "model/families.h"
#include "model/generic_probes.h"
#include "model/tallvex2_model.h"
#include "model/tallvex3_model.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace pavix_bench;

namespace {

// Tests skip when the device database file cannot be opened, because the probe descriptions are
// read from it.
bool haveDevdb() { return std::ifstream(defaultDevdbPath()).good(); }

// The DAPLink description from the database, with a test serial and ports {4, 1}; the mode-switch
// test expects the returning probe to keep these ports.
probe_desc dapLinkDesc(const std::string& serial = "DL-0001") {
    probe_desc d = familyProbe(readFamilies(defaultDevdbPath()), "DAPLink");
    d.serial = serial;
    d.ports = {4, 1};
    return d;
}

// Access to the probe's firmware model as a daplink_model.
daplink_model& fw(const std::shared_ptr<virtual_probe>& p) { return p->modelAs<daplink_model>(); }

// One bulk packet out on 0x01 and the answer on 0x82 (empty when none came in `wait`).
bytes roundTrip(const std::shared_ptr<virtual_probe>& p, const bytes& cmd,
               std::chrono::milliseconds wait = std::chrono::seconds(2)) {
    // The out packet must be accepted. The answer is then awaited on bulk endpoint 0x82 until now
    // + wait, and any result but data counts as no answer; a wait of zero only sends.
    EXPECT_EQ(p->bulkOut(0x01, cmd), virtual_probe::result::data);
    bytes out;
    if (p->take(channel::bulk(0x82), out, virtual_probe::clock::now() + wait) != virtual_probe::result::data) return {};
    return out;
}

class DapLinkModel : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveDevdb()) GTEST_SKIP() << "no device database";
        probe = makeProbe(dapLinkDesc());
    }
    // Every test ends by checking that the model recorded no protocol violations.
    void TearDown() override {
        if (probe) {
            EXPECT_EQ(fw(probe).violations(), std::vector<std::string>{});
        }
    }
    std::shared_ptr<virtual_probe> probe;
};

}  // namespace

TEST_F(DapLinkModel, IdentityIsTheCmsisDapV2ConfigurationOnItsOwnEndpoints) {
    const probe_desc& d = probe->desc();
    EXPECT_EQ(d.vid, 0x04B4);
    EXPECT_EQ(d.pid, 0xF153);
    EXPECT_EQ(d.product, "DAPLink CMSIS-DAP");
    EXPECT_EQ(d.family, "DAPLink");
    ASSERT_EQ(d.interfaces.size(), 1u);
    const interface_desc& i = d.interfaces[0];
    EXPECT_EQ(i.number, 0);
    EXPECT_FALSE(i.hid());
    ASSERT_NE(d.findEndpoint(0x01), nullptr);
    ASSERT_NE(d.findEndpoint(0x82), nullptr);
    EXPECT_EQ(d.findEndpoint(0x81), nullptr);
    // Commands sent on 0x01 are answered on 0x82; the probe has no 0x81 endpoint.
    EXPECT_EQ(d.answerEndpointFor(0x01), 0x82);
    // The other families keep the generator's numbering.
    probe_desc tl3 = familyProbe(readFamilies(defaultDevdbPath()), "Tallvex3", 0xF152);
    EXPECT_NE(tl3.findEndpoint(0x81), nullptr);
    EXPECT_EQ(tl3.product, "Tallvex3");
}

TEST_F(DapLinkModel, AnswersEveryCommandByteForByte) {
    // Version fields 2, 5, 0x1234, 7. The 0xA1 answer below carries them as 0x02, 0x05, then 0x34,
    // 0x12 (low byte first), then 0x07.
    fw(probe).setVersion({2, 5, 0x1234, 7});
    const struct {
        bytes request;
        bytes answer;
    } rows[] = {
        {{0x00, 0x04}, {0x00, 0x05, '0', '2', '5', '4', 0x00}},  // firmware version, NUL counted
        {{0x00, 0xF0}, {0x00, 0x01, 0x01}},                      // capabilities: SWD
        {{0x00, 0x03}, {0x00, 0x08, 'D', 'L', '-', '0', '0', '0', '1', 0x00}},
        {{0x00, 0x02}, {0x00, 0x12, 'D', 'A', 'P', 'L', 'i', 'n', 'k', ' ', 'C', 'M', 'S', 'I', 'S', '-', 'D', 'A', 'P', 0x00}},
        {{0x00, 0x07}, {0x00, 0x00}},                            // an id without a value
        {{0x01, 0x00, 0x00}, {0x01, 0x00}},                      // DAP_HostStatus
        {{0xA1}, {0xA1, 0x02, 0x05, 0x34, 0x12, 0x07}},          // Get version
        {{0x42, 0x01}, {0xFF}},                                  // a CMSIS-DAP code it lacks
        {{0x80}, {0xFF}},                                        // another firmware's vendor code
        {{0x7F, 0x00}, {0xFF}},
    };
    // Every second request (the 2nd, 4th and so on) is padded to 64 bytes, and answers keep their
    // own length either way. packets() must log each request exactly as sent, padding included.
    std::vector<bytes> sent;
    for (const auto& r : rows) {
        // Padded to a full packet as a host may send it: the answer stays as long as it is.
        bytes packet = r.request;
        if (sent.size() % 2) packet.resize(64, 0);
        sent.push_back(packet);
        // In the string answers the second byte counts the NUL: the 7 serial characters plus 1
        // give 0x08, and the 17 product characters plus 1 give 0x12.
        EXPECT_EQ(roundTrip(probe, packet), r.answer) << ::testing::PrintToString(r.request);
    }
    EXPECT_EQ(fw(probe).packets(), sent);  // raw, lengths kept
    // Five of the requests start with 0x00.
    EXPECT_EQ(fw(probe).commandCount(0x00), 5u);
    // The single HostStatus request is logged and leaves indicator 0 at 0x00.
    ASSERT_EQ(fw(probe).dap().hostStatusLog().size(), 1u);
    EXPECT_EQ(fw(probe).dap().indicator(0), 0x00);
    EXPECT_TRUE(probe->connected());
}

TEST_F(DapLinkModel, ScriptedFaultsShapeTheAnswers) {
    // Scripted faults apply one per command, in order: a 5-byte cut of the 6-byte version answer,
    // then no answer to HostStatus, then a wrong first byte.
    fw(probe).script({fault::shortAnswer(5), fault::noAnswer(), fault::wrongCode()});
    EXPECT_EQ(roundTrip(probe, {0xA1}).size(), 5u);
    EXPECT_EQ(roundTrip(probe, {0x01, 0x00, 0x00}, std::chrono::milliseconds(100)), bytes{});
    EXPECT_EQ(roundTrip(probe, {0xA1})[0], 0x5E);
    // HostStatus unanswered whenever it comes (a probe already leaving).
    fw(probe).dap().scriptSilence(0x01);
    EXPECT_EQ(roundTrip(probe, {0xA1})[0], 0xA1);
    EXPECT_EQ(roundTrip(probe, {0x01, 0x00, 0x00}, std::chrono::milliseconds(100)), bytes{});
    // A hung firmware answers nothing at all until it is told otherwise.
    fw(probe).setSilent(true);
    EXPECT_EQ(roundTrip(probe, {0xA1}, std::chrono::milliseconds(50)), bytes{});
    EXPECT_EQ(roundTrip(probe, {0xA0, 0x00}, std::chrono::milliseconds(50)), bytes{});
    EXPECT_TRUE(probe->connected());
    fw(probe).setSilent(false);
    EXPECT_EQ(roundTrip(probe, {0xA1}).size(), 6u);
    // A scripted disconnect drops the probe instead of answering.
    fw(probe).script(fault::disconnect());
    EXPECT_EQ(roundTrip(probe, {0x00, 0x04}, std::chrono::milliseconds(200)), bytes{});
    EXPECT_FALSE(probe->connected());
}

namespace {
struct dl_mode {
    uint8_t mode;
    uint16_t pid;
    const char* family;
};
// Mode byte, the PID the probe returns with, and its expected family. Mode 3 comes back under the
// same PID 0xF153 as the DAPLink it leaves.
const dl_mode kDlModes[] = {{0, 0xF150, "Tallvex Bootloader"}, {1, 0xF152, "Tallvex3"}, {2, 0xF151, "Tallvex3"},
                            {3, 0xF153, "DAPLink"},            {4, 0xF154, "Nimbrel4"}, {5, 0xF155, "Nimbrel4"},
                            {6, 0xF11A, "Tallvex2"}};
class DapLinkModeSwitch : public ::testing::TestWithParam<dl_mode> {};
}  // namespace

TEST_P(DapLinkModeSwitch, LeavesUnansweredAndReturnsAsTheModesIdentity) {
    if (!haveDevdb()) GTEST_SKIP() << "no device database";
    const dl_mode& c = GetParam();
    // A short re-enumeration delay keeps each case fast, and the probe is plugged into a bus so
    // that its successor can appear there.
    auto probe = makeProbe(dapLinkDesc("DL-MODE"));
    fw(probe).setReenumerationDelay(std::chrono::milliseconds(10));
    inproc_bus bus;
    bus.plug(probe);
    // The mode switch gets no answer within 100 ms.
    EXPECT_EQ(roundTrip(probe, {0xA0, c.mode}, std::chrono::milliseconds(100)), bytes{});
    // Mode 3 returns with the identity it leaves with: until the old probe is off the bus the
    // lookup may still find it, so wait for the one that comes back.
    std::shared_ptr<virtual_probe> next;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls for up to 5 s until the lookup returns a probe other than the old one, pausing 1 ms
    // while it still finds the old one.
    do {
        next = bus.waitFor("DL-MODE", c.pid, std::chrono::milliseconds(100));
        if (next == probe) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while ((next == nullptr || next == probe) && std::chrono::steady_clock::now() < end);
    ASSERT_NE(next, nullptr);
    ASSERT_NE(next, probe);
    EXPECT_FALSE(probe->connected());
    EXPECT_EQ(fw(probe).modeSwitches(), std::vector<uint8_t>{c.mode});
    EXPECT_EQ(next->desc().family, c.family);
    EXPECT_EQ(next->desc().serial, "DL-MODE");
    EXPECT_EQ(next->desc().ports, (std::vector<uint8_t>{4, 1}));
    // The old probe is gone from the bus, leaving only its successor.
    EXPECT_EQ(bus.probes().size(), 1u);
    firmware_model* m = &next->model();
    // Modes 0, 3 and 6 each come back with their own model type; modes 1, 2, 4 and 5 all come back
    // with a tallvex3_model.
    switch (c.mode) {
    case 0: EXPECT_NE(dynamic_cast<bootloader_model*>(m), nullptr); break;
    case 3: EXPECT_NE(dynamic_cast<daplink_model*>(m), nullptr); break;
    case 6: EXPECT_NE(dynamic_cast<tallvex2_model*>(m), nullptr); break;
    default: EXPECT_NE(dynamic_cast<tallvex3_model*>(m), nullptr); break;
    }
    EXPECT_EQ(fw(probe).violations(), std::vector<std::string>{});
}

// Cases are named Mode0 to Mode6 by their mode byte.
INSTANTIATE_TEST_SUITE_P(Modes, DapLinkModeSwitch, ::testing::ValuesIn(kDlModes),
                         [](const auto& info) { return "Mode" + std::to_string(info.param.mode); });

TEST(DapLinkModeSwitchModel, ReturningDapLinkSwitchesAgain) {
    if (!haveDevdb()) GTEST_SKIP() << "no device database";
    auto probe = makeProbe(dapLinkDesc("DL-TWICE"));
    fw(probe).setReenumerationDelay(std::chrono::milliseconds(5));
    inproc_bus bus;
    bus.plug(probe);
    // The zero wait only sends the switch to mode 3.
    roundTrip(probe, {0xA0, 0x03}, std::chrono::milliseconds(0));
    // Same serial and PID: wait for the probe that came back, not the one leaving.
    std::shared_ptr<virtual_probe> again;
    // Up to 2500 polls of 2 ms, about 5 s.
    for (int i = 0; i < 2500 && (!again || again == probe); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        again = bus.find("DL-TWICE", 0xF153);
    }
    ASSERT_NE(again, nullptr);
    ASSERT_NE(again, probe);
    // The leaving probe points at its replacement, and the replacement answers and can switch
    // again, here to mode 1 under PID 0xF152.
    EXPECT_EQ(probe->successor(), again);
    EXPECT_EQ(roundTrip(again, {0x00, 0x04}).size(), 7u);
    roundTrip(again, {0xA0, 0x01}, std::chrono::milliseconds(0));
    EXPECT_NE(bus.waitFor("DL-TWICE", 0xF152, std::chrono::seconds(5)), nullptr);
}

TEST(DapLinkModeSwitchModel, UnknownModeShortPacketOrUnknownIdentityStay) {
    if (!haveDevdb()) GTEST_SKIP() << "no device database";
    auto probe = makeProbe(dapLinkDesc());
    // Mode 0x07 and a 1-byte 0xA0 packet are not switches: each gets no answer and a violation,
    // and no mode switch is recorded.
    EXPECT_EQ(roundTrip(probe, {0xA0, 0x07}, std::chrono::milliseconds(50)), bytes{});
    EXPECT_EQ(roundTrip(probe, {0xA0}, std::chrono::milliseconds(50)), bytes{});
    // A probe built directly rather than through makeProbe: its switch request is refused with one
    // violation and it stays connected.
    auto anonymous = std::make_shared<virtual_probe>(dapLinkDesc(), std::make_shared<daplink_model>());
    EXPECT_EQ(roundTrip(anonymous, {0xA0, 0x00}, std::chrono::milliseconds(50)), bytes{});
    // The pause lets any disconnect caused by these requests happen before connected() is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(probe->connected());
    EXPECT_TRUE(anonymous->connected());
    EXPECT_EQ(fw(probe).violations(),
              (std::vector<std::string>{"0xA0 with unknown mode 0x07", "0xA0 packet of 1 bytes"}));
    EXPECT_EQ(fw(anonymous).violations().size(), 1u);
    EXPECT_TRUE(fw(probe).modeSwitches().empty());
    // Still answering.
    EXPECT_EQ(roundTrip(probe, {0xA1})[0], 0xA1);
}
