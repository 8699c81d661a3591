// Wall time of upgradeFw and modeSwitch next to their floor: what the packets, the fixed
// pauses, the hot-plug events, the image loads and the bench's own delays add up to. Prints
// the figures; asserts only the outcome.
//
//   upgrade floor = R x round trip + 0.2 s before the bootloader starts + 0.2 s bootloader
//                   built in quick start + 0.2 s per third-generation device created on the
//                   return + 4 hot-plug events x 0.35 s + image loads + the bench's delays
//   switch floor  = 0.2 s per device created + 2 events x 0.35 s + the bench's delay
//
// R counts the bootloader's packets, the round trip is measured on the same probe through the
// library (the median of single Get Power exchanges), a hot-plug event costs the HID (50 ms) and libusb (200 ms)
// rescans and the detector loop's 100 ms, and image loads are timed between the log line that
// starts one and the next line (when the log level shows that line).
#include "Pavix/Pavix.h"
#include "umockdev/bench_fixture.h"
#include "upgrade_rig.h"

#include "model/bootloader_model.h"
#include "model/probe_state.h"
#include "model/tallvex3_model.h"
#include "model/virtual_probe.h"
#include "vxapp_gen/vxapp_gen.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using upgrade_rig::clock_type;
using namespace std::chrono_literals;
namespace gen = pavix_test::vxapp;

constexpr double Event = 0.35;
constexpr double PerDevice = 0.2;
constexpr double BeforeBootloader = 0.2;
constexpr double QuickStart = 0.2;
constexpr double Leave = 0.02;  // the bootloader model leaves this long after the stop

class UpgradeFloor : public upgrade_rig::bench_rig {
protected:
    void start() {
        // At the level a client usually asks for: at Debug the library's per-packet trace lines
        // cost about as much again as the packets of a 487-row image.
        bench_rig::start(PavixLogInfo);
    }
    std::shared_ptr<pavix_bench::virtual_probe> plugOwn(uint16_t pid, const char* tag) {
        auto p = plug(upgrade_rig::ownProbe("Tallvex3", pid, tag));
        pavix_bench::tallvex3_capabilities caps;
        caps.flags = 0x33;  // I2C, SPI, switchable supply, voltage meter: Get Power is answered
        caps.voltage = 0x05;
        p->modelAs<pavix_bench::tallvex3_model>().setCapabilities(caps);
        return p;
    }
    // Mean seconds of one HID command exchange, through the library, on a probe of its own
    // (the bootloader speaks HID whatever the probe ran before), which then leaves.
    double hidRoundTrip() {
        auto p = plugOwn(0xF151, "RT");
        const std::string name = "Tallvex3-" + p->desc().serial;
        if (!listed(name, 10s) || api->openDevice(name.c_str()) < 0) return -1;
        const double rt = roundTrip();
        api->closeDevice();
        p->disconnect();
        return rt;
    }
    // Median seconds of one command exchange with the opened probe, through the library (the
    // median, so that a busy host's stalls do not stand for every packet).
    double roundTrip() {
        constexpr int N = 201;
        std::vector<double> took;
        int mv = 0;
        for (int i = 0; i < N; ++i) {
            const auto t0 = clock_type::now();
            if (api->getVoltage(&mv, 0) != PavixOk) return -1;
            took.push_back(std::chrono::duration<double>(clock_type::now() - t0).count());
        }
        std::nth_element(took.begin(), took.begin() + N / 2, took.end());
        return took[N / 2];
    }
};

struct FloorCase {
    const char* label;
    uint16_t pid;
    size_t rows;
};

class UpgradeFloorTable : public UpgradeFloor, public ::testing::WithParamInterface<FloorCase> {
protected:
    // The bulk rows with PAVIX_LONG_SOAK=1 only (CI time): the bootloader speaks HID either way.
    void SetUp() override {
        const char* v = std::getenv("PAVIX_LONG_SOAK");
        if (GetParam().pid != 0xF151 && !(v && std::string(v) == "1")) GTEST_SKIP() << "with PAVIX_LONG_SOAK=1";
        UpgradeFloor::SetUp();
    }
};

TEST_P(UpgradeFloorTable, UpgradeNextToItsFloor) {
    const FloorCase c = GetParam();
    const auto img = gen::tallvexImage(gen::appWithRows(c.rows));
    folder.store(img);
    start();
    const double rt = hidRoundTrip();
    ASSERT_GT(rt, 0) << log.notDebug();
    auto probe = plugOwn(c.pid, c.label);
    const std::string name = "Tallvex3-" + probe->desc().serial;
    ASSERT_TRUE(listed(name, 10s));
    ASSERT_GE(api->openDevice(name.c_str()), 0) << log.notDebug();
    const double delays = 2 * std::chrono::duration<double>(probe->state()->reenumerationDelay()).count() + Leave;

    log.clear();
    const auto t0 = clock_type::now();
    ASSERT_EQ(api->upgradeFw(nullptr), PavixOk) << log.notDebug();
    const double took = std::chrono::duration<double>(clock_type::now() - t0).count();

    auto boot = probe->successor();
    ASSERT_TRUE(boot);
    const size_t packets = boot->modelAs<pavix_bench::bootloader_model>().exchanges().size();
    const double loads = log.spans("Loading FW Upgrade file");
    const size_t loadCount = log.count("Loading FW Upgrade file");
    // Devices built on the return: every connected third-generation identity but the bootloader.
    const size_t created = log.count("Connected - ") - log.count("Connected - Tallvex Bootloader");
    const double floor = packets * rt + BeforeBootloader + QuickStart + PerDevice * created + 4 * Event + loads + delays;
    std::printf("[ measure ] upgradeFw %s %zu rows: %.3f s; floor %.3f s = %zu packets x %.3f ms (HID) + %.1f s pauses + "
                "%zu devices x 0.2 s + 4 events x 0.35 s + %zu image loads %.3f s + bench delays %.2f s; "
                "above the floor %.3f s\n",
                c.label, c.rows, took, floor, packets, rt * 1000, BeforeBootloader + QuickStart, created, loadCount,
                loads, delays, took - floor);
    // The removals of the probe and of its bootloader are rescanned while the next identity
    // is still away, so only the two arrivals lie on the path, each after at least the bus's
    // own 0.2 s absence.
    const double absent = std::max(0.2, std::chrono::duration<double>(probe->state()->reenumerationDelay()).count());
    const double path = packets * rt + BeforeBootloader + QuickStart + PerDevice * created + 2 * (Event + absent) +
                        loads + Leave;
    std::printf("[ measure ] upgradeFw %s %zu rows: critical path %.3f s (2 arrivals x (0.35 + %.2f s away)); "
                "above it %.3f s\n",
                c.label, c.rows, path, absent, took - path);
    {
        // Where the time went: the events and the bootloader's phases, from the call's start.
        std::lock_guard<std::mutex> lock(log.mutex);
        for (const auto& l : log.lines)
            if (l.second.find("Bootloading of") != std::string::npos || l.second.find("Verifying of") != std::string::npos ||
                l.second.find("Verfy of") != std::string::npos || l.second.find("Upgrade completed") != std::string::npos ||
                l.second.find("Connected") != std::string::npos || l.second.find("Disconnected") != std::string::npos ||
                l.second.find("Bootloader device is opened") != std::string::npos || l.second.find("upgradeFirmware enter") != std::string::npos)
                std::printf("  %.3f %s\n", std::chrono::duration<double>(l.first - t0).count(), l.second.c_str());
    }
    RecordProperty("seconds", std::to_string(took));
    RecordProperty("floor", std::to_string(floor));
    RecordProperty("path", std::to_string(path));
}

INSTANTIATE_TEST_SUITE_P(Table, UpgradeFloorTable,
                         ::testing::Values(FloorCase{"Hid3", 0xF151, 3}, FloorCase{"Bulk3", 0xF152, 3},
                                           FloorCase{"Hid487", 0xF151, 487}, FloorCase{"Bulk487", 0xF152, 487}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(UpgradeFloor, ModeSwitchNextToItsFloor) {
    auto probe = plugOwn(0xF151, "MF");
    start();
    const std::string serial = probe->desc().serial;
    const std::string name = "Tallvex3-" + serial;
    ASSERT_TRUE(listed(name, 10s));
    ASSERT_GE(api->openDevice(name.c_str()), 0) << log.notDebug();
    const double rt = roundTrip();
    ASSERT_GT(rt, 0) << log.notDebug();
    const double delays = std::chrono::duration<double>(probe->state()->reenumerationDelay()).count();
    log.clear();
    const auto t0 = clock_type::now();
    ASSERT_EQ(api->modeSwitch(PavixModeBulk), PavixOk) << log.notDebug();
    const double took = std::chrono::duration<double>(clock_type::now() - t0).count();
    EXPECT_TRUE(listed("Tallvex3 CMSIS-DAP BULK-" + serial, 0ms));
    const size_t created = log.count("Connected - ");
    const double floor = PerDevice * created + 2 * Event + delays + rt;
    std::printf("[ measure ] modeSwitch HID to bulk: %.3f s; floor %.3f s = %zu devices x 0.2 s + 2 events x 0.35 s "
                "+ bench delay %.2f s + 1 packet x %.3f ms; above the floor %.3f s\n",
                took, floor, created, delays, rt * 1000, took - floor);
    RecordProperty("seconds", std::to_string(took));
    RecordProperty("floor", std::to_string(floor));
}

}  // namespace
