// upgradeFw and modeSwitch of a client that knows only the public header, on virtual probes
// seen through the real hidapi, libusb and libudev, with the library's own hot-plug thread.
#include "Pavix/Pavix.h"
#include "umockdev/bench_fixture.h"
#include "upgrade_rig.h"

#include "model/bootloader_model.h"
#include "model/probe_state.h"
#include "model/tallvex3_model.h"
#include "vxapp_gen/vxapp_gen.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using upgrade_rig::clock_type;
namespace gen = pavix_test::vxapp;

using upgrade_rig::client_log;
using upgrade_rig::ownProbe;
using upgrade_rig::secondsSince;

// The bootloader test below checks for a "Performing second switch" log line, and "switch" is one
// of the keys kept here.
class UpgradeBench : public upgrade_rig::bench_rig {
protected:
    UpgradeBench() {
        log.keepDebug = {"switch", "attempt"};
        log.lineEnd = "";
    }
};

// One row of the upgrade table: label names the instance and tags the probe, pid picks HID
// (0xF151) or bulk (0xF152), and rows sizes the generated application image.
struct UpgradeCase {
    const char* label;
    uint16_t pid;
    size_t rows;
    const char* back;  // the name the probe returns under, before its serial
};

class UpgradeBenchTable : public UpgradeBench, public ::testing::WithParamInterface<UpgradeCase> {};

TEST_P(UpgradeBenchTable, ProbeReturnsWithTheNewVersionAndTheFlashHoldsTheImage) {
    const UpgradeCase c = GetParam();
    // The version set here is what getDeviceProps must report once the probe is back: 3 and 4.
    gen::tallvex_options opt = gen::appWithRows(c.rows);
    opt.major = 3;
    opt.minor = 4;
    opt.build = 567;
    const auto img = gen::tallvexImage(opt);
    folder.store(img);
    // Plugged before start(), so the library finds the probe already present when its hot-plug
    // thread begins.
    auto probe = plug(ownProbe("Tallvex3", c.pid, c.label));
    start();
    const std::string name = "Tallvex3-" + probe->desc().serial;
    ASSERT_TRUE(listed(name, std::chrono::seconds(10))) << log.notDebug();
    ASSERT_GE(api->openDevice(name.c_str()), 0) << log.notDebug();

    const auto t0 = clock_type::now();
    // No path is passed; the flash is then compared against the image stored in folder above.
    EXPECT_EQ(api->upgradeFw(nullptr), PavixOk) << log.notDebug();
    std::printf("[ measure ] upgradeFw %s, %zu rows: %.3f s\n", c.label, c.rows, secondsSince(t0));

    // Counts the rows whose flash content differs from the image, so zero means every row was
    // programmed.
    const size_t differ = upgrade_rig::rowsDiffering(*probe->state(), img);
    EXPECT_EQ(differ, 0u);
    EXPECT_FALSE(log.has("Wait for upgraded device is timed out")) << log.notDebug();

    // Listed and opened again at once, with the version of the image.
    const std::string backName = std::string(c.back) + "-" + probe->desc().serial;
    // A short wait is enough because upgradeFw is expected to return only after the upgraded probe
    // has arrived.
    ASSERT_TRUE(listed(backName, std::chrono::seconds(3))) << log.notDebug();
    ASSERT_GE(api->openDevice(backName.c_str()), 0) << log.notDebug();
    // The props come from the library and are handed back with releaseDeviceProps once read.
    PavixDeviceProps* props = nullptr;
    ASSERT_EQ(api->getDeviceProps(&props), PavixOk);
    EXPECT_EQ(props->fwMajor, 3u);
    EXPECT_EQ(props->fwMinor, 4u);
    api->releaseDeviceProps(props);
}

// The test name is taken from the label; Hid487 drives a long image through the same path as Hid3.
INSTANTIATE_TEST_SUITE_P(Table, UpgradeBenchTable,
                         ::testing::Values(UpgradeCase{"Hid3", 0xF151, 3, "Tallvex3"},
                                           UpgradeCase{"Bulk3", 0xF152, 3, "Tallvex3"},
                                           UpgradeCase{"Hid487", 0xF151, 487, "Tallvex3"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(UpgradeBench, ModeSwitchHidToBulk) {
    auto probe = plug(ownProbe("Tallvex3", 0xF151, "MS"));
    start();
    const std::string name = "Tallvex3 CMSIS-DAP HID-" + probe->desc().serial;
    ASSERT_TRUE(listed(name, std::chrono::seconds(10))) << log.notDebug();
    ASSERT_GE(api->openDevice(name.c_str()), 0) << log.notDebug();
    const auto t0 = clock_type::now();
    EXPECT_EQ(api->modeSwitch(PavixModeBulk), PavixOk) << log.notDebug();
    std::printf("[ measure ] modeSwitch HID to bulk: %.3f s\n", secondsSince(t0));
    // A zero wait means the bulk identity must already be listed when modeSwitch returns.
    EXPECT_TRUE(listed("Tallvex3 CMSIS-DAP BULK-" + probe->desc().serial, std::chrono::milliseconds(0)))
        << log.notDebug();
}

// Out of the bootloader the probe first comes back in its remembered bulk mode and is switched
// once more; both of its bulk interfaces arrive, and the second is already leaving.
TEST_F(UpgradeBench, BootloaderToHidThroughASecondSwitch) {
    auto probe = plug(ownProbe("Tallvex Bootloader", 0xF150, "BS"));
    // Set before start(), so the remembered mode applies when the probe leaves the bootloader.
    probe->state()->setAppMode(1);
    start();
    // Matched by part of the name; an empty result means nothing matched within 10 s.
    const std::string name = findName("Bootloader-" + probe->desc().serial, std::chrono::seconds(10));
    ASSERT_FALSE(name.empty()) << log.notDebug();
    // A bootloader answers the open with PavixErrFwUpgradeRequired, yet modeSwitch is still called
    // on it next.
    ASSERT_EQ(api->openDevice(name.c_str()), PavixErrFwUpgradeRequired) << log.notDebug();
    const auto t0 = clock_type::now();
    EXPECT_EQ(api->modeSwitch(PavixModeHid), PavixOk) << log.notDebug();
    std::printf("[ measure ] modeSwitch bootloader to HID (second switch): %.3f s\n", secondsSince(t0));
    EXPECT_TRUE(log.has("Performing second switch for a device ")) << log.notDebug();
    EXPECT_TRUE(listed("Tallvex3 CMSIS-DAP HID-" + probe->desc().serial, std::chrono::seconds(2))) << log.notDebug();
}

}  // namespace
