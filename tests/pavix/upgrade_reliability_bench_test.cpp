// upgradeFw of a client that knows only the public header when the probe is unplugged, or
// stops answering, at each step of the upgrade, on a HID and on a bulk probe, through the real
// hidapi, libusb and libudev. Each case checks the status code, prints its wall time next to
// the bound the library's waits give for that step, then plugs the probe in again (holding
// its button where something other than its own application would start) and upgrades again.
//
// The whole table takes about 20 minutes (a silent bootloader is retried eight times); CI
// runs a few representative rows, PAVIX_LONG_SOAK=1 runs every row.
#include "Pavix/Pavix.h"
#include "umockdev/bench_fixture.h"
#include "upgrade_rig.h"

#include "model/bootloader_model.h"
#include "model/probe_state.h"
#include "model/virtual_probe.h"
#include "vxapp_gen/vxapp_gen.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using upgrade_rig::clock_type;
using namespace std::chrono_literals;
using pavix_bench::boot_step;
namespace gen = pavix_test::vxapp;

bool longSoak() {
    const char* v = std::getenv("PAVIX_LONG_SOAK");
    return v && std::strcmp(v, "1") == 0;
}

// Waits and pauses of the library and the bench, in seconds, from which each row's bound
// is summed.
constexpr double Pre = 0.2;         // the probe's firmware gets this long before it is sent away
constexpr double Event = 0.35;      // one hot-plug event: HID 50 ms + libusb 200 ms rescans, 100 ms loop
constexpr double Gap = 0.3;         // off the bus: the model's 100 ms, at least 0.2 s under umockdev
constexpr double Quick = 0.2;       // bootloader object built in quick start
constexpr double DeviceWait = 10;   // bootloader arrival; the upgraded probe's return
constexpr double Attempts = 8;
constexpr double Pause = 1;         // after a failed attempt
constexpr double BootRead = 2;      // one bootloader report read
constexpr double ApiWait = 4;       // upgradeFw's wait for an arrival
constexpr double Program = 0.5;     // the packets of a 3-row image, with room
constexpr double Arrival = Pre + Event + Gap + Event + Quick;  // until the bootloader object exists
// A bootloader that answers nothing costs two reads an attempt (open's version, then the
// upgrade's version), and the attempt pause; the first attempt only what is left of it. The
// client's arrival event reads the new bootloader's version once more on the hot-plug thread
// (its public name depends on it), which can hold the bootloader for one more read.
constexpr double SilentAttempts = Attempts * (2 * BootRead + Pause) + BootRead;
constexpr double GoneAttempts = Attempts * Pause;

enum class where { before_switch, step };

struct ReliabilityCase {
    const char* label;
    uint16_t pid;          // 0xF151 HID, 0xF152 bulk
    where at;
    boot_step step;
    bool unplug;           // false: silence
    uint8_t code;          // boot_step::command: the bootloader command code
    int result;            // status code of upgradeFw
    double bound;          // seconds, see the sums above
    bool ci;               // in the subset that runs without PAVIX_LONG_SOAK
};

class UpgradeReliability : public upgrade_rig::bench_rig {
protected:
    UpgradeReliability() { log.keepDebug = {"attempt", "Error"}; }
    bool anyListed(const std::string& part) {
        for (const auto& n : names())
            if (n.find(part) != std::string::npos) return true;
        return false;
    }
    pavix_bench::probe_desc ownProbe(uint16_t pid, const std::string& tag) {
        return upgrade_rig::ownProbe("Tallvex3", pid, tag);
    }
    // Opens the device listed under a name containing `part`, as soon as one opens (the
    // bootloader answers -23 and stays open); returns the open's result, or the last failure.
    int openWhenThere(const std::string& part, std::chrono::milliseconds within) {
        const auto end = clock_type::now() + within;
        int r = PavixErrDeviceNotFound;
        do {
            const std::string name = findName(part, 100ms);
            if (!name.empty()) {
                r = api->openDevice(name.c_str());
                if (r >= 0 || r == PavixErrFwUpgradeRequired) return r;
            }
            std::this_thread::sleep_for(100ms);
        } while (clock_type::now() < end);
        return r;
    }
    size_t rowsDiffering(const pavix_bench::probe_state& state) { return upgrade_rig::rowsDiffering(state, img); }
    // Pulled out and plugged in again, holding the button when what would start is not the
    // probe's own application (the bootloader, or DAPLink after a half-done upgrade), opened
    // and upgraded again: 0, and the flash holds the image.
    void replugAndUpgradeAgain(const std::shared_ptr<pavix_bench::virtual_probe>& probe, uint16_t pid) {
        const std::string serial = probe->desc().serial;
        api->closeDevice();
        const bool hold = probe->state()->startIdentity(false).pid != pid;
        pavix_bench::virtual_probe::latest(probe)->replug(600ms, hold);
        // The identity that was there leaves first; then the new one is opened.
        const auto until = clock_type::now() + 5s;
        while (anyListed(serial) && clock_type::now() < until) std::this_thread::sleep_for(10ms);
        const int opened = openWhenThere((hold ? "Bootloader-" : "Tallvex3-") + serial, 15s);
        ASSERT_EQ(opened, hold ? PavixErrFwUpgradeRequired : 0) << log.notDebug();
        EXPECT_EQ(api->upgradeFw(nullptr), PavixOk) << log.notDebug();
        EXPECT_EQ(rowsDiffering(*probe->state()), 0u);
    }
    void storeImage() {
        img = gen::tallvexImage(gen::appWithRows(3));
        folder.store(img);
    }

    gen::image img;
};

class ReliabilityTable : public UpgradeReliability, public ::testing::WithParamInterface<ReliabilityCase> {
protected:
    // Skipped before the testbed is built: a skipped row costs only its process start.
    void SetUp() override {
        if (!GetParam().ci && !longSoak()) GTEST_SKIP() << "whole table with PAVIX_LONG_SOAK=1";
        UpgradeReliability::SetUp();
    }
};

TEST_P(ReliabilityTable, CodeThenReplugAndUpgradeAgain) {
    const ReliabilityCase c = GetParam();
    storeImage();
    auto probe = plug(ownProbe(c.pid, "RL"));
    if (c.at == where::step) probe->state()->inject(pavix_bench::step_fault{c.step, c.unplug, c.code, 0});
    start();
    const std::string name = "Tallvex3-" + probe->desc().serial;
    ASSERT_EQ(openWhenThere(name, 10s), 0) << log.notDebug();

    if (c.at == where::before_switch) {
        if (c.unplug) {
            probe->disconnect();
            const auto until = clock_type::now() + 5s;
            while (anyListed(probe->desc().serial) && clock_type::now() < until) std::this_thread::sleep_for(10ms);
        } else {
            probe->setSilent(true);
        }
    }
    const auto t0 = clock_type::now();
    const int result = api->upgradeFw(nullptr);
    const double took = std::chrono::duration<double>(clock_type::now() - t0).count();
    std::printf("[ measure ] %-22s %-4s %-7s: %d in %6.3f s (bound %6.2f s)\n", c.label,
                c.pid == 0xF151 ? "HID" : "bulk", c.unplug ? "unplug" : "silence", result, took, c.bound);
    RecordProperty("result", result);
    RecordProperty("seconds", std::to_string(took));
    RecordProperty("bound", std::to_string(c.bound));
    EXPECT_EQ(result, c.result) << log.notDebug();
    if (c.result == PavixErrFwUpdateForbidden) {
        EXPECT_EQ(log.count("Bootload without success for 8 attempts "), 1u) << log.notDebug();
    }

    replugAndUpgradeAgain(probe, c.pid);
}

constexpr uint16_t Hid = 0xF151;
constexpr uint16_t Bulk = 0xF152;

// One row per step and kind for each transport.
std::vector<ReliabilityCase> table() {
    struct row {
        const char* label;
        where at;
        boot_step step;
        uint8_t code;
        int unplugResult;
        double unplugBound;
        int silenceResult;
        double silenceBoundHid;
        double silenceBoundBulk;
    };
    const double programmedThenNoReturn = Arrival + Program + DeviceWait + ApiWait;
    const double goneInTheBootloader = Arrival + Program + GoneAttempts + ApiWait;
    // The first attempt waits one read, every later one two.
    const double silentFromAStep = Arrival + Program + BootRead + SilentAttempts - 2 * BootRead + ApiWait;
    const std::vector<row> rows = {
        // Before the call. Unplugged: the library closed the opened probe when it saw it
        // leave, so nothing is open (-7), at once. Hung: the probe was queried when the client
        // opened it, so the orchestration's open sends nothing and the switch goes out
        // unanswered; no bootloader comes within the wait.
        {"before_switch", where::before_switch, boot_step::mode_switch, 0, PavixErrDeviceNotOpened, 0,
         PavixErrTimeout, Pre + DeviceWait, Pre + DeviceWait},
        // The 0x82 is taken, and the probe is gone or hung: no bootloader within the wait.
        {"mode_switch", where::step, boot_step::mode_switch, 0, PavixErrTimeout, Pre + DeviceWait, PavixErrTimeout,
         Pre + DeviceWait, Pre + DeviceWait},
        {"bootloader_arrival", where::step, boot_step::bootloader_arrival, 0, PavixErrTimeout, Pre + DeviceWait,
         PavixErrFwUpdateForbidden, Arrival + SilentAttempts + ApiWait, Arrival + SilentAttempts + ApiWait},
        {"bootloader_open", where::step, boot_step::bootloader_open, 0, PavixErrFwUpdateForbidden,
         Arrival + GoneAttempts + ApiWait, PavixErrFwUpdateForbidden, Arrival + SilentAttempts + ApiWait,
         Arrival + SilentAttempts + ApiWait},
        {"metadata_3C", where::step, boot_step::command, 0x3C, PavixErrFwUpdateForbidden,
         Arrival + GoneAttempts + ApiWait, PavixErrFwUpdateForbidden, Arrival + SilentAttempts + ApiWait,
         Arrival + SilentAttempts + ApiWait},
        {"app_query_33", where::step, boot_step::command, 0x33, PavixErrFwUpdateForbidden, goneInTheBootloader,
         PavixErrFwUpdateForbidden, silentFromAStep, silentFromAStep},
        {"set_active_36", where::step, boot_step::command, 0x36, PavixErrFwUpdateForbidden, goneInTheBootloader,
         PavixErrFwUpdateForbidden, silentFromAStep, silentFromAStep},
        {"erase_34", where::step, boot_step::command, 0x34, PavixErrFwUpdateForbidden, goneInTheBootloader,
         PavixErrFwUpdateForbidden, silentFromAStep, silentFromAStep},
        {"send_data_37", where::step, boot_step::command, 0x37, PavixErrFwUpdateForbidden, goneInTheBootloader,
         PavixErrFwUpdateForbidden, silentFromAStep, silentFromAStep},
        {"program_row_39", where::step, boot_step::command, 0x39, PavixErrFwUpdateForbidden, goneInTheBootloader,
         PavixErrFwUpdateForbidden, silentFromAStep, silentFromAStep},
        {"row_checksum_3A", where::step, boot_step::command, 0x3A, PavixErrFwUpdateForbidden, goneInTheBootloader,
         PavixErrFwUpdateForbidden, silentFromAStep, silentFromAStep},
        {"mid_row", where::step, boot_step::mid_row, 0, PavixErrFwUpdateForbidden, goneInTheBootloader,
         PavixErrFwUpdateForbidden, silentFromAStep, silentFromAStep},
        {"verify_pass", where::step, boot_step::verify, 0, PavixErrFwUpdateForbidden, goneInTheBootloader,
         PavixErrFwUpdateForbidden, silentFromAStep, silentFromAStep},
        // The stop (no answer is read) is lost: programmed; the probe does not come back.
        {"before_stop", where::step, boot_step::before_stop, 0, PavixOk, programmedThenNoReturn, PavixOk,
         programmedThenNoReturn, programmedThenNoReturn},
        // The application comes up and is gone at once, or comes up hung: programmed; a hung
        // one is seen arriving, so no wait runs out.
        {"after_stop", where::step, boot_step::after_stop, 0, PavixOk, programmedThenNoReturn, PavixOk,
         Arrival + Program + Gap + 2 * Event, Arrival + Program + Gap + 2 * Event},
    };
    std::vector<ReliabilityCase> out;
    for (const row& r : rows)
        for (uint16_t pid : {Hid, Bulk}) {
            out.push_back({r.label, pid, r.at, r.step, true, r.code, r.unplugResult, r.unplugBound, false});
            out.push_back({r.label, pid, r.at, r.step, false, r.code, r.silenceResult,
                           pid == Hid ? r.silenceBoundHid : r.silenceBoundBulk, false});
        }
    // Without PAVIX_LONG_SOAK: an unplug before the call, one in the bootloader, a hung
    // application after the stop, on both transports, about 30 s. (The time-outs of the
    // other rows are covered with short waits in process.)
    for (auto& c : out) {
        const std::string l = c.label;
        c.ci = (l == "before_switch" && c.pid == Bulk && c.unplug) || (l == "mid_row" && c.pid == Hid && c.unplug) ||
               (l == "after_stop" && c.pid == Bulk && !c.unplug);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Steps, ReliabilityTable, ::testing::ValuesIn(table()), [](const auto& info) {
    const ReliabilityCase& c = info.param;
    return std::string(c.label) + (c.pid == Hid ? "_hid" : "_bulk") + (c.unplug ? "_unplug" : "_silence");
});

// Unplugged in the middle of a row, and plugged in again holding the button while the
// attempts still run: the next attempt finds the bootloader under the same name and the
// upgrade ends well. The first attempt had made application 1 (DAPLink) active to program
// application 0; the probe still comes back as the application it ran before.
class ReplugWithinTheAttempts : public UpgradeReliability, public ::testing::WithParamInterface<uint16_t> {
protected:
    void SetUp() override {
        if (GetParam() != Hid && !longSoak()) GTEST_SKIP() << "bulk with PAVIX_LONG_SOAK=1";
        UpgradeReliability::SetUp();
    }
};

TEST_P(ReplugWithinTheAttempts, UpgradeEndsWell) {
    const uint16_t pid = GetParam();
    storeImage();
    auto probe = plug(ownProbe(pid, "RW"));
    probe->state()->inject(pavix_bench::step_fault{boot_step::mid_row, true, 0, 0});
    start();
    const std::string name = "Tallvex3-" + probe->desc().serial;
    ASSERT_EQ(openWhenThere(name, 10s), 0) << log.notDebug();

    std::atomic<bool> stop{false};
    std::atomic<bool> replugged{false};
    std::thread hand([&] {
        // Once the bootloader has dropped off the bus, wait a moment and plug it in again.
        while (!stop) {
            auto last = pavix_bench::virtual_probe::latest(probe);
            if (last->desc().pid == 0xF150 && !last->connected()) {
                std::this_thread::sleep_for(300ms);
                last->replug(500ms, true);
                replugged = true;
                return;
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto t0 = clock_type::now();
    const int result = api->upgradeFw(nullptr);
    const double took = std::chrono::duration<double>(clock_type::now() - t0).count();
    stop = true;
    hand.join();
    std::printf("[ measure ] mid_row unplug, re-plugged held within the attempts (%s): %d in %.3f s\n",
                pid == Hid ? "HID" : "bulk", result, took);
    RecordProperty("seconds", std::to_string(took));
    ASSERT_TRUE(replugged);
    EXPECT_EQ(result, PavixOk) << log.notDebug();
    EXPECT_GE(log.count("Bootloader attempt 1 failed "), 1u) << log.notDebug();
    EXPECT_EQ(log.count("Bootload without success"), 0u) << log.notDebug();
    EXPECT_EQ(log.count("Wait for upgraded device is timed out"), 0u) << log.notDebug();
    EXPECT_EQ(rowsDiffering(*probe->state()), 0u);
    EXPECT_EQ(probe->state()->activeApp(), 0);
    const auto back = pavix_bench::virtual_probe::latest(probe);
    EXPECT_EQ(back->desc().pid, pid);
}

INSTANTIATE_TEST_SUITE_P(HidAndBulk, ReplugWithinTheAttempts, ::testing::Values(Hid, Bulk),
                         [](const auto& info) { return std::string(info.param == Hid ? "hid" : "bulk"); });

}  // namespace
