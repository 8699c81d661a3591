// Upgrade and mode switch with the real device classes on virtual probes of the in-process
// bus: the third-generation firmware leaves on 0x82 and returns as the mode's identity, the
// bootloader model takes the packets, and the directory follows through its own rescans.
#include "DeviceMgr/device_manager_dir.h"
#include "devicemgr/inproc_backend.h"
#include "devicemgr/orchestration_fixture.h"
#include "devices/boot_rig.h"
#include "model/tallvex3_model.h"

#include <gtest/gtest.h>

#include <chrono>

using morvane::devicemgrapi::devmgr_exception;
using morvane::devices::device_manager_dir;
using morvane::logger::logmgr;
using pavix_bench::bootloader_model;
using pavix_bench::boot_fault;
using namespace std::chrono_literals;
namespace gen = pavix_test::vxapp;

namespace {

const std::string Serial = "TL3-0001";  // a "-" in the serial, as the bench's serials have

pavix_bench::probe_desc familyDesc(const std::string& family, uint16_t pid, const std::string& serial = Serial) {
    auto d = pavix_bench::familyProbe(pavix_bench::readFamilies(pavix_bench::defaultDevdbPath()), family, pid);
    d.serial = serial;
    return d;
}

// Without a wait given, the directory waits 1.5 s for a device to come back.
struct OrchestrationInproc : orchestration_test::inproc_fixture {
    void start(std::chrono::milliseconds deviceWait = 1500ms) { inproc_fixture::start(deviceWait); }
};

class UpgradeInproc : public OrchestrationInproc, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(UpgradeInproc, ProbeGoesThroughItsBootloaderAndTheFlashHoldsTheImage) {
    const auto img = gen::tallvexImage(gen::appWithRows(3));
    env.fw.store(img);
    auto probe = pavix_bench::makeProbe(familyDesc("Tallvex3", GetParam()));
    bus.plug(probe);
    start(3000ms);
    const std::string id = "Tallvex3-" + Serial;
    ASSERT_TRUE(listed(id));

    EXPECT_TRUE(dir->upgradeFirmware(id, ""));
    pavix_orch::expectProbeFlashHolds(*probe->state(), img);
    EXPECT_EQ(probe->state()->activeApp(), 0);
    // Back under its serial (with its "-") in the mode it had, before the wait ran out.
    EXPECT_FALSE(sink->contains("Wait for upgraded device is timed out"));
    EXPECT_TRUE(listed(id, 2000ms));
    EXPECT_FALSE(dir->params()->has("quick_start"));
    EXPECT_FALSE(sink->contains("Wait for Bootloader connect is timed out"));
    EXPECT_FALSE(sink->contains("Bootloader attempt"));
}

INSTANTIATE_TEST_SUITE_P(HidAndBulk, UpgradeInproc, ::testing::Values(0xF151, 0xF152));

TEST_F(OrchestrationInproc, BootloaderIsUpgradedAsItIsWithoutSwitchOrFinalWait) {
    const auto img = gen::tallvexImage(gen::appWithRows(2));
    env.fw.store(img);
    auto probe = pavix_bench::makeProbe(familyDesc("Tallvex Bootloader", 0xF150, "BL-7"));
    bus.plug(probe);
    start(3000ms);
    const std::string id = "Tallvex Bootloader-BL-7";
    ASSERT_TRUE(listed(id));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(dir->upgradeFirmware(id, ""));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3000ms) << "waited for a return";
    pavix_orch::expectProbeFlashHolds(*probe->state(), img);
    EXPECT_FALSE(sink->contains("Wait for upgraded device"));
}

// The first attempt activates application 1 to program application 0 and then fails; the
// second finds application 1 active. The call still ends with the application that was
// active before it began.
TEST_F(OrchestrationInproc, FailedAttemptDoesNotChangeTheApplicationThatStarts) {
    const auto img = gen::tallvexImage(gen::appWithRows(3));
    env.fw.store(img);
    auto probe = pavix_bench::makeProbe(familyDesc("Tallvex Bootloader", 0xF150, "BL-8"));
    auto& boot = probe->modelAs<bootloader_model>();
    ASSERT_EQ(boot.activeApp(), 0);
    boot.inject(boot_fault::badChecksumAt(2, 0x37));  // the second send-data packet: mid-row
    bus.plug(probe);
    start();
    const std::string id = "Tallvex Bootloader-BL-8";
    ASSERT_TRUE(listed(id));
    EXPECT_TRUE(dir->upgradeFirmware(id, ""));
    EXPECT_TRUE(sink->contains("Bootloader attempt 1 failed "));
    // (A refused send-data packet leaves the bootloader's row buffer partly filled, so the
    // next attempt may fail once more; the result and the started application are the point.)
    EXPECT_FALSE(sink->contains("Bootload without success"));
    EXPECT_EQ(boot.startedApp(), std::optional<uint8_t>(0));
    EXPECT_EQ(probe->state()->activeApp(), 0);
    pavix_orch::expectProbeFlashHolds(*probe->state(), img);
}

TEST_F(OrchestrationInproc, MissingImageIsRefusedBeforeTheProbeIsTouched) {
    auto probe = pavix_bench::makeProbe(familyDesc("Tallvex3", 0xF151));
    bus.plug(probe);
    start();
    const std::string id = "Tallvex3-" + Serial;
    ASSERT_TRUE(listed(id));
    EXPECT_FALSE(dir->upgradeFirmware(id, ""));
    EXPECT_EQ(probe->modelAs<pavix_bench::tallvex3_model>().commandCount(0x82), 0u);
    EXPECT_TRUE(bus.present(*probe));
}

struct SwitchCase {
    const char* family;
    uint16_t pid;
    uint8_t mode;
    const char* arrives;  // hardware ID prefix of the probe that comes back
};

class ModeSwitchInproc : public OrchestrationInproc, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(ModeSwitchInproc, ProbeComesBackInTheMode) {
    const SwitchCase c = GetParam();
    bus.plug(pavix_bench::makeProbe(familyDesc(c.family, c.pid)));
    start();
    const std::string id = std::string(c.family) + "-" + Serial;
    ASSERT_TRUE(listed(id));
    EXPECT_TRUE(dir->modeSwitch(id, c.mode));
    EXPECT_TRUE(listed(std::string(c.arrives) + "-" + Serial, 1000ms));
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeSwitchInproc,
                         ::testing::Values(SwitchCase{"Tallvex3", 0xF151, 1, "Tallvex3 CMSIS-DAP BULK"},
                                           SwitchCase{"Tallvex3", 0xF152, 2, "Tallvex3 CMSIS-DAP HID"},
                                           SwitchCase{"Nimbrel4", 0xF154, 1, "Nimbrel4 CMSIS-DAP BULK"},
                                           SwitchCase{"Tallvex3", 0xF151, 0, "Tallvex Bootloader"}));

}  // namespace

namespace {

using pavix_bench::boot_step;

// An unplug at each step of an upgrade: the result, and the wall time next to the bound the
// configured waits give for that step; then the probe is plugged in again holding its
// bootloader and the upgrade is repeated.
struct FaultCase {
    const char* label;
    uint16_t pid;
    boot_step step;
    uint8_t code;  // command: the bootloader command code
    int result;    // 1 true, 0 false, -17 ERR_TIMEOUT
    double bound;  // seconds: see the table
};

class UpgradeFaults : public OrchestrationInproc, public ::testing::WithParamInterface<FaultCase> {};

// W = device wait 1 s, P = attempt pause 0.1 s; 0.2 s before the bootloader is started, about
// 0.5 s for the bootloader's arrival and creation, 0.3 s for a row set of this image.
TEST_P(UpgradeFaults, UnplugAtEachStepThenReplugHoldingTheBootloaderAndUpgradeAgain) {
    const FaultCase c = GetParam();
    const auto img = gen::tallvexImage(gen::appWithRows(3));
    env.fw.store(img);
    auto probe = pavix_bench::makeProbe(familyDesc("Tallvex3", c.pid));
    probe->state()->inject(pavix_bench::step_fault{c.step, true, c.code, 0});
    bus.plug(probe);
    device_manager_dir::orchestration_times t;
    start(1000ms);
    t.deviceWait = 1000ms;
    t.attemptPause = 100ms;
    dir->setOrchestrationTimes(t);
    const std::string id = "Tallvex3-" + Serial;
    ASSERT_TRUE(listed(id));

    int result = 0;
    const auto t0 = std::chrono::steady_clock::now();
    try {
        result = dir->upgradeFirmware(id, "") ? 1 : 0;
    } catch (const devmgr_exception& e) {
        result = e.getErrorCode() == devmgr_exception::ERR_TIMEOUT ? -17 : -2;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("[ measure ] %-14s %s: result %d in %.3f s (bound %.2f s)\n", c.label,
                c.pid == 0xF151 ? "HID " : "bulk", result, took, c.bound);
    EXPECT_EQ(result, c.result);
    EXPECT_FALSE(dir->params()->has("quick_start"));

    // Plugged in again holding the button: its bootloader comes, and the upgrade goes through.
    std::this_thread::sleep_for(300ms);
    // (On the in-process bus the returning identity is plugged by hand, on the same state.)
    auto last = pavix_bench::virtual_probe::latest(probe);
    if (bus.present(*last)) bus.unplug(*last);
    std::this_thread::sleep_for(100ms);
    bus.plug(pavix_bench::makeProbe(probe->state()->startIdentity(true), nullptr, probe->state()));
    const std::string boot = "Tallvex Bootloader-" + Serial;
    ASSERT_TRUE(listed(boot, 3000ms));
    EXPECT_TRUE(dir->upgradeFirmware(boot, ""));
    pavix_orch::expectProbeFlashHolds(*probe->state(), img);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, UpgradeFaults,
    ::testing::Values(
        // 0x82 taken, then gone: no bootloader within W.
        FaultCase{"mode_switch", 0xF151, boot_step::mode_switch, 0, -17, 0.2 + 1.0},
        FaultCase{"mode_switch", 0xF152, boot_step::mode_switch, 0, -17, 0.2 + 1.0},
        // The bootloader leaves as it arrives: as above.
        FaultCase{"arrival", 0xF151, boot_step::bootloader_arrival, 0, -17, 0.2 + 1.0},
        FaultCase{"arrival", 0xF152, boot_step::bootloader_arrival, 0, -17, 0.2 + 1.0},
        // Gone at or during programming: eight attempts find no bootloader.
        FaultCase{"open", 0xF151, boot_step::bootloader_open, 0, 0, 0.2 + 0.5 + 8 * 0.1},
        FaultCase{"set active", 0xF151, boot_step::command, 0x36, 0, 0.2 + 0.5 + 8 * 0.1},
        FaultCase{"erase", 0xF151, boot_step::command, 0x34, 0, 0.2 + 0.5 + 8 * 0.1},
        FaultCase{"mid_row", 0xF151, boot_step::mid_row, 0, 0, 0.2 + 0.5 + 8 * 0.1},
        FaultCase{"verify", 0xF151, boot_step::verify, 0, 0, 0.2 + 0.5 + 0.3 + 8 * 0.1},
        // The stop is taken and the probe is gone: programmed; the return is not seen within W.
        FaultCase{"before_stop", 0xF151, boot_step::before_stop, 0, 1, 0.2 + 0.5 + 0.3 + 1.0},
        // The application comes and leaves again: programmed.
        FaultCase{"after_stop", 0xF151, boot_step::after_stop, 0, 1, 0.2 + 0.5 + 0.3 + 1.0}),
    [](const auto& info) {
        std::string n = std::string(info.param.label) + (info.param.pid == 0xF151 ? "_hid" : "_bulk");
        for (auto& ch : n)
            if (ch == ' ') ch = '_';
        return n;
    });

}  // namespace
