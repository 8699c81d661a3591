// modeSwitch and upgradeFw of a client that knows only the public header, on probes that come
// back under another family's name or as DAPLink, and on probes whose interfaces all arrive in
// one rescan, through the real hidapi, libusb and libudev.
#include "Pavix/Pavix.h"
#include "umockdev/bench_fixture.h"
#include "upgrade_rig.h"

#include "model/bootloader_model.h"
#include "model/daplink_model.h"
#include "model/probe_state.h"
#include "model/virtual_probe.h"
#include "vxapp_gen/vxapp_gen.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using upgrade_rig::clock_type;
using namespace std::chrono_literals;
namespace gen = pavix_test::vxapp;

using upgrade_rig::rowsDiffering;
using upgrade_rig::secondsSince;

class ModeSwitchBench : public upgrade_rig::bench_rig {
protected:
    ModeSwitchBench() { log.keepDebug = {"switch"}; }
    // A probe of its own serial (with a "-"), so no other test of the host contends for its lock.
    std::shared_ptr<pavix_bench::virtual_probe> plugOwn(const std::string& family, uint16_t pid, const char* tag) {
        return plug(upgrade_rig::ownProbe(family, pid, tag));
    }
    bool anyTimedOut() { return log.has("timed out"); }
    // Opens `name` once it is listed (within 10 s); a fatal failure when either does not happen.
    void openListed(const std::string& name) {
        ASSERT_TRUE(listed(name, 10s)) << log.notDebug();
        ASSERT_GE(api->openDevice(name.c_str()), 0) << log.notDebug();
    }
};

// A Nimbrel4 switched to bulk waits for its own family's bulk identity, and is listed under it
// when the call returns.
TEST_F(ModeSwitchBench, Nimbrel4ToBulkWaitsForTheNimbrel4Identity) {
    auto probe = plugOwn("Nimbrel4", 0xF154, "NB");
    start();
    const std::string serial = probe->desc().serial;
    ASSERT_NO_FATAL_FAILURE(openListed("Nimbrel4-" + serial));
    const auto t0 = clock_type::now();
    EXPECT_EQ(api->modeSwitch(PavixModeBulk), PavixOk) << log.notDebug();
    std::printf("[ measure ] modeSwitch Nimbrel4 HID to bulk: %.3f s\n", secondsSince(t0));
    EXPECT_TRUE(listed("Nimbrel4 CMSIS-DAP BULK-" + serial, 0ms)) << log.notDebug();
    EXPECT_FALSE(anyTimedOut()) << log.notDebug();
    EXPECT_EQ(pavix_bench::virtual_probe::latest(probe)->desc().pid, 0xF155);
}

// Out of the bootloader straight into DAPLink: application 1 is made active, the probe comes
// back as DAPLink and no second switch is tried on it.
TEST_F(ModeSwitchBench, BootloaderToDapLink) {
    auto probe = plugOwn("Tallvex Bootloader", 0xF150, "BD");
    start();
    const std::string serial = probe->desc().serial;
    const std::string name = findName("Bootloader-" + serial, 10s);
    ASSERT_FALSE(name.empty()) << log.notDebug();
    ASSERT_EQ(api->openDevice(name.c_str()), PavixErrFwUpgradeRequired) << log.notDebug();
    const auto t0 = clock_type::now();
    EXPECT_EQ(api->modeSwitch(PavixModeDapLink), PavixOk) << log.notDebug();
    std::printf("[ measure ] modeSwitch bootloader to DAPLink: %.3f s\n", secondsSince(t0));
    EXPECT_TRUE(listed("Tallvex3 DAPLink CMSIS-DAP-" + serial, 2s)) << log.notDebug();
    EXPECT_FALSE(log.has("Performing second switch")) << log.notDebug();
    EXPECT_FALSE(anyTimedOut()) << log.notDebug();
    EXPECT_EQ(probe->state()->activeApp(), 1);
}

// A DAPLink switched to bulk through the public API comes back as the third-generation bulk
// identity, listed when the call returns.
TEST_F(ModeSwitchBench, DapLinkToBulk) {
    auto probe = plugOwn("DAPLink", 0, "DB");
    start();
    const std::string serial = probe->desc().serial;
    const std::string name = "Tallvex3 DAPLink CMSIS-DAP-" + serial;
    ASSERT_NO_FATAL_FAILURE(openListed(name));
    const auto t0 = clock_type::now();
    EXPECT_EQ(api->modeSwitch(PavixModeBulk), PavixOk) << log.notDebug();
    std::printf("[ measure ] modeSwitch DAPLink to bulk: %.3f s\n", secondsSince(t0));
    EXPECT_EQ(probe->modelAs<pavix_bench::daplink_model>().modeSwitches(), std::vector<uint8_t>{1});
    EXPECT_TRUE(listed("Tallvex3 CMSIS-DAP BULK-" + serial, 0ms)) << log.notDebug();
    EXPECT_FALSE(anyTimedOut()) << log.notDebug();
}

// Modes the public enumeration lacks are refused before the probe sees anything.
TEST_F(ModeSwitchBench, DapLinkRefusesModesOutsideThePublicOnes) {
    auto probe = plugOwn("DAPLink", 0, "DR");
    start();
    const std::string name = "Tallvex3 DAPLink CMSIS-DAP-" + probe->desc().serial;
    ASSERT_NO_FATAL_FAILURE(openListed(name));
    for (int mode : {4, 5, 6})
        EXPECT_EQ(api->modeSwitch(static_cast<PavixTallvexModeSwitch>(mode)), PavixErrInvalidArgument) << mode;
    EXPECT_TRUE(probe->modelAs<pavix_bench::daplink_model>().modeSwitches().empty());
    EXPECT_TRUE(probe->connected());
}

// Upgrading a DAPLink goes through its bootloader and programs the image; DAPLink was the
// active application, so it is what comes back.
TEST_F(ModeSwitchBench, DapLinkUpgradeGoesThroughTheBootloader) {
    const auto img = gen::tallvexImage(gen::appWithRows(3));
    folder.store(img);
    auto probe = plugOwn("DAPLink", 0, "DU");
    start();
    const std::string serial = probe->desc().serial;
    const std::string name = "Tallvex3 DAPLink CMSIS-DAP-" + serial;
    ASSERT_NO_FATAL_FAILURE(openListed(name));
    const auto t0 = clock_type::now();
    EXPECT_EQ(api->upgradeFw(nullptr), PavixOk) << log.notDebug();
    std::printf("[ measure ] upgradeFw DAPLink, 3 rows: %.3f s\n", secondsSince(t0));
    EXPECT_EQ(probe->modelAs<pavix_bench::daplink_model>().modeSwitches(), std::vector<uint8_t>{0});
    const auto arrivals = probe->state()->arrivalLog();
    std::string seen;
    for (const auto& a : arrivals) seen += a + "; ";
    ASSERT_EQ(arrivals.size(), 2u) << seen << "\n" << log.all();
    EXPECT_EQ(arrivals[0], "Tallvex Bootloader");
    EXPECT_EQ(arrivals.back(), "CMSIS-DAP v2");
    EXPECT_EQ(rowsDiffering(*probe->state(), img), 0u);
    EXPECT_FALSE(anyTimedOut()) << log.notDebug();
    EXPECT_TRUE(listed(name, 2s)) << log.notDebug();
}

// The probe returns at once (no time away beyond the bus's own) and every interface of its new
// identity arrives in the same rescan: the awaited one is not hidden behind its siblings.
struct DelayCase {
    const char* label;
    uint16_t pid;
    bool upgrade;  // else a mode switch to the other transport
};

class NoDelay : public ModeSwitchBench, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(NoDelay, NoFalseTimeOut) {
    const DelayCase c = GetParam();
    const auto img = gen::tallvexImage(gen::appWithRows(3));
    folder.store(img);
    auto probe = plugOwn("Tallvex3", c.pid, "ND");
    probe->state()->setReenumerationDelay(0ms);
    start();
    const std::string serial = probe->desc().serial;
    const std::string name = "Tallvex3-" + serial;
    ASSERT_NO_FATAL_FAILURE(openListed(name));
    const auto t0 = clock_type::now();
    if (c.upgrade) {
        EXPECT_EQ(api->upgradeFw(nullptr), PavixOk) << log.notDebug();
        EXPECT_EQ(rowsDiffering(*probe->state(), img), 0u);
    } else {
        EXPECT_EQ(api->modeSwitch(c.pid == 0xF151 ? PavixModeBulk : PavixModeHid), PavixOk) << log.notDebug();
        const char* now = c.pid == 0xF151 ? "Tallvex3 CMSIS-DAP BULK-" : "Tallvex3 CMSIS-DAP HID-";
        EXPECT_TRUE(listed(now + serial, 0ms)) << log.notDebug();
    }
    std::printf("[ measure ] %s with no re-enumeration delay: %.3f s\n", c.label, secondsSince(t0));
    EXPECT_FALSE(anyTimedOut()) << log.notDebug();
}

INSTANTIATE_TEST_SUITE_P(Table, NoDelay,
                         ::testing::Values(DelayCase{"upgrade_hid", 0xF151, true},
                                           DelayCase{"upgrade_bulk", 0xF152, true},
                                           DelayCase{"switch_hid_to_bulk", 0xF151, false},
                                           DelayCase{"switch_bulk_to_hid", 0xF152, false}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
