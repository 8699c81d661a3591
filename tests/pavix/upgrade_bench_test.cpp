// upgradeFw and modeSwitch of a client that knows only the public header, on virtual probes
// seen through the real hidapi, libusb and libudev, with the library's own hot-plug thread.
#include "Pavix/Pavix.h"
#include "umockdev/bench_fixture.h"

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

using clock_type = std::chrono::steady_clock;
namespace gen = pavix_test::vxapp;

struct client_log {
    std::mutex mutex;
    std::vector<std::string> lines;
    static void onLine(const char* line, PavixLogLevel, void* u) {
        auto* self = static_cast<client_log*>(u);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.emplace_back(line);
    }
    bool has(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::string notDebug() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string out;
        for (const auto& l : lines)
            if (l.rfind("Debug", 0) != 0 || l.find("switch") != std::string::npos ||
                l.find("attempt") != std::string::npos)
                out += l;
        return out;
    }
};

// A probe of its own serial (with a "-"), so no other test of the host contends for its lock.
pavix_bench::probe_desc ownProbe(const std::string& family, uint16_t pid, const char* tag) {
    auto d = pavix_bench::familyProbe(pavix_bench::readFamilies(pavix_bench::defaultDevdbPath()), family, pid);
    d.serial = std::string(tag) + "-" + std::to_string(::getpid());
    return d;
}

double secondsSince(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

class UpgradeBench : public pavix_bench::bench_fixture {
protected:
    void TearDown() override {
        if (api) api->exit();
        api = nullptr;
        bench_fixture::TearDown();
    }
    void start() {
        api = createPavix();
        api->setLogCallback(client_log::onLine, &log, PavixLogDebug);
        PavixProps props{folder.path().c_str(), false};
        ASSERT_EQ(api->initialize(PavixDevCmsisDap | PavixDevTallvex3, &props), PavixOk);
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        PavixDevice** raw = nullptr;
        const int n = api->getDeviceList(&raw);
        for (int i = 0; i < n; ++i) out.emplace_back(raw[i]->name);
        api->releaseDeviceList(raw);
        return out;
    }
    bool listed(const std::string& name, std::chrono::milliseconds within) {
        const auto end = clock_type::now() + within;
        do {
            for (const auto& n : names())
                if (n == name) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (clock_type::now() < end);
        return false;
    }
    std::string findName(const std::string& part, std::chrono::milliseconds within) {
        const auto end = clock_type::now() + within;
        do {
            for (const auto& n : names())
                if (n.find(part) != std::string::npos) return n;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (clock_type::now() < end);
        return std::string();
    }

    gen::firmware_folder folder;
    client_log log;
    Pavix* api = nullptr;
};

struct UpgradeCase {
    const char* label;
    uint16_t pid;
    size_t rows;
    const char* back;  // the name the probe returns under, before its serial
};

class UpgradeBenchTable : public UpgradeBench, public ::testing::WithParamInterface<UpgradeCase> {};

TEST_P(UpgradeBenchTable, ProbeReturnsWithTheNewVersionAndTheFlashHoldsTheImage) {
    const UpgradeCase c = GetParam();
    gen::tallvex_options opt = gen::appWithRows(c.rows);
    opt.major = 3;
    opt.minor = 4;
    opt.build = 567;
    const auto img = gen::tallvexImage(opt);
    folder.store(img);
    auto probe = plug(ownProbe("Tallvex3", c.pid, c.label));
    start();
    const std::string name = "Tallvex3-" + probe->desc().serial;
    ASSERT_TRUE(listed(name, std::chrono::seconds(10))) << log.notDebug();
    ASSERT_GE(api->openDevice(name.c_str()), 0) << log.notDebug();

    const auto t0 = clock_type::now();
    EXPECT_EQ(api->upgradeFw(nullptr), PavixOk) << log.notDebug();
    std::printf("[ measure ] upgradeFw %s, %zu rows: %.3f s\n", c.label, c.rows, secondsSince(t0));

    const auto flash = probe->state()->flashRows();
    size_t differ = 0;
    for (const auto& r : img.goodRows()) {
        auto expected = r.data;
        expected.resize(pavix_bench::boot::RowSize, 0);
        auto it = flash.find((uint64_t{r.arrayId} << 32) | (uint64_t{r.rowNumber} << 16));
        differ += it == flash.end() || it->second != expected;
    }
    EXPECT_EQ(differ, 0u);
    EXPECT_FALSE(log.has("Wait for upgraded device is timed out")) << log.notDebug();

    // Listed and opened again at once, with the version of the image.
    const std::string backName = std::string(c.back) + "-" + probe->desc().serial;
    ASSERT_TRUE(listed(backName, std::chrono::seconds(3))) << log.notDebug();
    ASSERT_GE(api->openDevice(backName.c_str()), 0) << log.notDebug();
    PavixDeviceProps* props = nullptr;
    ASSERT_EQ(api->getDeviceProps(&props), PavixOk);
    EXPECT_EQ(props->fwMajor, 3u);
    EXPECT_EQ(props->fwMinor, 4u);
    api->releaseDeviceProps(props);
}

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
    EXPECT_TRUE(listed("Tallvex3 CMSIS-DAP BULK-" + probe->desc().serial, std::chrono::milliseconds(0)))
        << log.notDebug();
}

// Out of the bootloader the probe first comes back in its remembered bulk mode and is switched
// once more; both of its bulk interfaces arrive, and the second is already leaving.
TEST_F(UpgradeBench, BootloaderToHidThroughASecondSwitch) {
    auto probe = plug(ownProbe("Tallvex Bootloader", 0xF150, "BS"));
    probe->state()->setAppMode(1);
    start();
    const std::string name = findName("Bootloader-" + probe->desc().serial, std::chrono::seconds(10));
    ASSERT_FALSE(name.empty()) << log.notDebug();
    ASSERT_EQ(api->openDevice(name.c_str()), PavixErrFwUpgradeRequired) << log.notDebug();
    const auto t0 = clock_type::now();
    EXPECT_EQ(api->modeSwitch(PavixModeHid), PavixOk) << log.notDebug();
    std::printf("[ measure ] modeSwitch bootloader to HID (second switch): %.3f s\n", secondsSince(t0));
    EXPECT_TRUE(log.has("Performing second switch for a device ")) << log.notDebug();
    EXPECT_TRUE(listed("Tallvex3 CMSIS-DAP HID-" + probe->desc().serial, std::chrono::seconds(2))) << log.notDebug();
}

}  // namespace
