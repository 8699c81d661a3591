// upgradeFw and modeSwitch of the library object on virtual probes of the in-process bus,
// with the real device classes behind the directory and its hot-plug thread.
#include "Pavix/pavix.h"
#include "devicemgr/inproc_backend.h"
#include "devices/boot_rig.h"
#include "model/tallvex3_model.h"
#include "support/device_names.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using morvane::devices::device_manager_dir;
using pavix_bench::bootloader_model;
using pavix_bench::tallvex3_model;
using namespace std::chrono_literals;
namespace gen = pavix_test::vxapp;

namespace {

// Every probe is plugged with this serial unless a test passes another, so a listed name is the
// family or mode, "-", then this serial.
const std::string Serial = "TL3-0001";

// Reads the device database again on each call, from the default path.
std::vector<pavix_bench::family_config> families() {
    return pavix_bench::readFamilies(pavix_bench::defaultDevdbPath());
}

// The bench's probe description for `family` with USB product id `pid`, with only the serial
// replaced.
pavix_bench::probe_desc familyDesc(const std::string& family, uint16_t pid, const std::string& serial = Serial) {
    auto d = pavix_bench::familyProbe(families(), family, pid);
    d.serial = serial;
    return d;
}

// Records the names of arriving devices from an event callback; departures (arrived false) are
// ignored.
struct names_seen {
    std::mutex mutex;
    std::vector<std::string> arrivals;
    static void onEvent(PavixDevice* d, bool arrived, void* user) {
        auto* self = static_cast<names_seen*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (arrived) self->arrivals.emplace_back(d->name);
    }
};

// Members are built in declaration order. busOwner must come before the `bus` reference and before
// keepListener, which registers on it in the constructor.
struct UpgradeApi : ::testing::Test {
    boot_test::test_env env;
    std::shared_ptr<pavix_bench::inproc_bus> busOwner = std::make_shared<pavix_bench::inproc_bus>();
    pavix_bench::inproc_bus& bus = *busOwner;
    // Every probe that arrived, kept to the end of the test: a probe the bus drops on its own
    // thread (leaving by itself) must not be destroyed there.
    std::mutex keptMutex;
    std::vector<std::shared_ptr<pavix_bench::virtual_probe>> kept;
    // Registered at construction, so probes plugged before start() and probes that re-enumerate
    // during an upgrade are all kept.
    int keepListener = busOwner->onArrival([this](const std::shared_ptr<pavix_bench::virtual_probe>& p) {
        std::lock_guard<std::mutex> lock(keptMutex);
        kept.push_back(p);
    });
    Pavix* pavix = nullptr;
    std::vector<std::string> lines;
    std::mutex linesMutex;

    // Points the device directory at the in-process bus before start() creates the library, so the
    // library enumerates the virtual probes.
    void SetUp() override {
        device_manager_dir::setBackendFactory(pavix_orch::inprocBackends(busOwner));
    }
    // The listener is removed first, so nothing is added to `kept` while the library exits. The
    // library exits before the backend factory it was built with is reset.
    void TearDown() override {
        busOwner->removeListener(keepListener);
        if (HasFailure()) {
            std::lock_guard<std::mutex> lock(linesMutex);
            // On failure, prints every non-Debug line plus the Debug lines that mention "attempt".
            for (const auto& l : lines)
                if (l.rfind("Debug", 0) != 0 || l.find("attempt") != std::string::npos) std::fprintf(stderr, "%s", l.c_str());
        }
        if (pavix) pavix->exit();
        device_manager_dir::resetBackendFactory();
    }
    // Called from library threads; the mutex guards `lines` against the test thread reading it.
    static void onLine(const char* line, PavixLogLevel, void* user) {
        auto* self = static_cast<UpgradeApi*>(user);
        std::lock_guard<std::mutex> lock(self->linesMutex);
        self->lines.emplace_back(line);
    }
    bool logged(const std::string& text) {
        std::lock_guard<std::mutex> lock(linesMutex);
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    void start() {
        pavix = createPavix();
        pavix->setLogCallback(&UpgradeApi::onLine, this, PavixLogDebug);
        ASSERT_EQ(pavix->initialize(0x9, nullptr), PavixOk);  // CMSIS-DAP and third generation
    }
    std::vector<std::string> listed() { return pavix_test::deviceNames(pavix); }
    // Looks at the list at least once, so within 0ms asks whether the name is listed right now.
    bool waitListed(const std::string& name, std::chrono::milliseconds within = 3000ms) {
        const auto until = std::chrono::steady_clock::now() + within;
        do {
            for (const auto& n : listed())
                if (n == name) return true;
            std::this_thread::sleep_for(10ms);
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }
    static double seconds(std::chrono::steady_clock::duration d) {
        return std::chrono::duration<double>(d).count();
    }
};

// The device check comes before the path and before the out-of-range mode 9 are looked at.
TEST_F(UpgradeApi, NothingOpenIsMinusSevenBeforeAnyCheck) {
    start();
    EXPECT_EQ(pavix->upgradeFw("no/such/file.vxapp"), PavixErrDeviceNotOpened);
    EXPECT_EQ(pavix->modeSwitch(static_cast<PavixTallvexModeSwitch>(9)), PavixErrDeviceNotOpened);
}

// The product id the probe is plugged with and the name prefix it must come back with after the
// upgrade.
struct UpgradeCase {
    uint16_t pid;
    const char* returnsAs;
};

class UpgradeApiModes : public UpgradeApi, public ::testing::WithParamInterface<UpgradeCase> {};

TEST_P(UpgradeApiModes, ProbeIsUpgradedAndListedAgainWhenTheCallReturns) {
    const UpgradeCase c = GetParam();
    const auto img = gen::tallvexImage(gen::appWithRows(3));
    // The stored image is what upgradeFw(nullptr) writes; without it the call is refused (see
    // MissingImageIsForbiddenAndTheProbeStays).
    env.fw.store(img);
    auto probe = pavix_bench::makeProbe(familyDesc("Tallvex3", c.pid));
    bus.plug(probe);
    start();
    const std::string name = "Tallvex3-" + Serial;
    ASSERT_TRUE(waitListed(name));
    ASSERT_GE(pavix->openDevice(name.c_str()), 0);

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(pavix->upgradeFw(nullptr), PavixOk);
    const auto took = std::chrono::steady_clock::now() - t0;
    std::printf("[ measure ] upgradeFw, 3 rows, in process: %.3f s\n", seconds(took));
    // Back at once: listed right after the call, and the wait ended on its arrival.
    EXPECT_TRUE(waitListed(std::string(c.returnsAs) + "-" + Serial, 0ms));
    EXPECT_FALSE(logged("Wait for upgraded device is timed out"));
    // 0xF150 is the product id the bootloader probe uses in
    // OpenedBootloaderIsUpgradedWithoutSwitchOrFinalWait.
    EXPECT_EQ(bus.find(Serial, 0xF150), nullptr) << "the bootloader stayed";
    pavix_orch::expectProbeFlashHolds(*probe->state(), img);
}

// An HID probe and a BULK probe each return in the mode they started in.
INSTANTIATE_TEST_SUITE_P(HidAndBulk, UpgradeApiModes,
                         ::testing::Values(UpgradeCase{0xF151, "Tallvex3 CMSIS-DAP HID"},
                                           UpgradeCase{0xF152, "Tallvex3 CMSIS-DAP BULK"}));

// No image is stored in env.fw here, so upgradeFw(nullptr) has nothing to write.
TEST_F(UpgradeApi, MissingImageIsForbiddenAndTheProbeStays) {
    auto probe = pavix_bench::makeProbe(familyDesc("Tallvex3", 0xF151));
    bus.plug(probe);
    start();
    const std::string name = "Tallvex3-" + Serial;
    ASSERT_TRUE(waitListed(name));
    ASSERT_GE(pavix->openDevice(name.c_str()), 0);
    EXPECT_EQ(pavix->upgradeFw(nullptr), PavixErrFwUpdateForbidden);
    EXPECT_EQ(probe->modelAs<tallvex3_model>().commandCount(0x82), 0u);
    EXPECT_TRUE(bus.present(*probe));
    // Still open: its properties can be read.
    PavixDeviceProps* props = nullptr;
    EXPECT_EQ(pavix->getDeviceProps(&props), PavixOk);
    pavix->releaseDeviceProps(props);
}

// A probe plugged as the bootloader opens with PavixErrFwUpgradeRequired, and the upgrade then
// writes it directly.
TEST_F(UpgradeApi, OpenedBootloaderIsUpgradedWithoutSwitchOrFinalWait) {
    const auto img = gen::tallvexImage(gen::appWithRows(2));
    env.fw.store(img);
    auto probe = pavix_bench::makeProbe(familyDesc("Tallvex Bootloader", 0xF150, "BL-1"));
    bus.plug(probe);
    start();
    std::string name;
    // Polls up to 300 times 10 ms, about 3 s, matching by substring because the full listed name
    // is not built by the test.
    for (int i = 0; i < 300 && name.empty(); ++i) {
        for (const auto& n : listed())
            if (n.find("Bootloader-BL-1") != std::string::npos) name = n;
        if (name.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(name.empty());
    ASSERT_EQ(pavix->openDevice(name.c_str()), PavixErrFwUpgradeRequired);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(pavix->upgradeFw(nullptr), PavixOk);
    std::printf("[ measure ] upgradeFw of an opened bootloader, 2 rows: %.3f s\n",
                seconds(std::chrono::steady_clock::now() - t0));
    pavix_orch::expectProbeFlashHolds(*probe->state(), img);
    // Neither this message nor its timeout variant may appear, because no wait for a re-listed
    // device takes place.
    EXPECT_FALSE(logged("Wait for upgraded device"));
}

// Mode 4 is rejected as invalid. Switching to the mode the probe is already in returns in under a
// second.
TEST_F(UpgradeApi, ModeOutOfRangeAndModeAlreadyThere) {
    auto probe = pavix_bench::makeProbe(familyDesc("Tallvex3", 0xF151));
    bus.plug(probe);
    start();
    const std::string name = "Tallvex3 CMSIS-DAP HID-" + Serial;
    ASSERT_TRUE(waitListed(name));
    ASSERT_GE(pavix->openDevice(name.c_str()), 0);
    EXPECT_EQ(pavix->modeSwitch(static_cast<PavixTallvexModeSwitch>(4)), PavixErrInvalidArgument);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(pavix->modeSwitch(PavixModeHid), PavixOk);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
    EXPECT_EQ(probe->modelAs<tallvex3_model>().commandCount(0x82), 0u);
    EXPECT_TRUE(bus.present(*probe));
}

// The family the probe starts as, the mode requested, and the name prefix it must be listed under
// afterwards.
struct SwitchCase {
    const char* family;
    uint16_t pid;
    PavixTallvexModeSwitch mode;
    const char* arrives;
};

class ModeSwitchApi : public UpgradeApi, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(ModeSwitchApi, ProbeIsListedInTheNewModeWhenTheCallReturns) {
    const SwitchCase c = GetParam();
    bus.plug(pavix_bench::makeProbe(familyDesc(c.family, c.pid)));
    start();
    const std::string name = std::string(c.family) + "-" + Serial;
    ASSERT_TRUE(waitListed(name));
    ASSERT_GE(pavix->openDevice(name.c_str()), 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(pavix->modeSwitch(c.mode), PavixOk);
    std::printf("[ measure ] modeSwitch %s -> %s, in process: %.3f s\n", c.family, c.arrives,
                seconds(std::chrono::steady_clock::now() - t0));
    // 0ms: the new name must already be listed when modeSwitch returns.
    EXPECT_TRUE(waitListed(std::string(c.arrives) + "-" + Serial, 0ms));
}

// A Tallvex3 and a Nimbrel4 probe plugged in HID mode each switch to BULK.
INSTANTIATE_TEST_SUITE_P(Modes, ModeSwitchApi,
                         ::testing::Values(SwitchCase{"Tallvex3", 0xF151, PavixModeBulk, "Tallvex3 CMSIS-DAP BULK"},
                                           SwitchCase{"Nimbrel4", 0xF154, PavixModeBulk, "Nimbrel4 CMSIS-DAP BULK"}));

}  // namespace
