// A firmware update interrupted at each of its steps (the mode switch sent, the bootloader
// arrived, each kind of bootloader command, the final switch back): the probe is unplugged
// there, falls silent there, or renovo is killed there (SIGKILL). Then, as a user would, the
// probe is plugged again where it had left or hung, and renovo runs once more: it must finish
// the job, and the flash must then hold the image. renovo runs as a child of the process that
// hosts the probes, from a copy with a firmware folder of its own.
//
// CI runs one case per step kind for SIGKILL and unplug; PAVIX_LONG_SOAK=1 runs the whole
// matrix (silence included: each costs the bootloader's eight attempts of two-second reads).
#include "platform/helper_process.h"
#include "reliability_rig.h"
#include "umockdev/bench_fixture.h"

#include "model/tallvex3_model.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace reliability;
using pavix_bench::boot_step;
using pavix_bench::virtual_probe;
using pavix_test::helper_process;

enum class how { kill, unplug, silence };

struct step_case {
    const char* label;
    how what;
    boot_step step;
    uint8_t code = 0;   // command: the bootloader command code
    unsigned nth = 0;   // command/mid_row/verify: which packet of the kind
    bool ci = false;    // also run without PAVIX_LONG_SOAK
};

const char* howName(how h) { return h == how::kill ? "SIGKILL" : h == how::unplug ? "unplug" : "silence"; }

class InterruptedUpdate : public pavix_bench::bench_fixture, public ::testing::WithParamInterface<step_case> {
protected:
    void SetUp() override {
        bench_fixture::SetUp();
        setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1", 1);
    }

    // Every identity of the probe, in order of arrival.
    void watch(const std::string& serial) {
        bench().onArrival([this, serial](const std::shared_ptr<virtual_probe>& p) {
            if (p->desc().serial != serial) return;
            std::lock_guard<std::mutex> lock(mutex);
            arrivals.push_back(p);
        });
    }
    std::shared_ptr<virtual_probe> lastBootloader() {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = arrivals.rbegin(); it != arrivals.rend(); ++it)
            if ((*it)->desc().pid == 0xF150) return *it;
        return nullptr;
    }

    // True once the first run has reached the step of the case.
    bool lastArrivalIsApplication() {
        std::lock_guard<std::mutex> lock(mutex);
        return !arrivals.empty() && arrivals.back()->desc().pid != 0xF150;
    }
    bool reached(const step_case& c, const std::shared_ptr<virtual_probe>& first) {
        auto boot = lastBootloader();
        auto count = [&](uint8_t code) {
            return boot ? boot->modelAs<pavix_bench::bootloader_model>().count(code) : 0;
        };
        switch (c.step) {
        case boot_step::mode_switch:
            return first->modelAs<pavix_bench::tallvex3_model>().commandCount(0x82) > 0;
        case boot_step::bootloader_arrival:
            return boot != nullptr;
        case boot_step::bootloader_open:
            return boot && boot->modelAs<pavix_bench::bootloader_model>().packets() > 0;
        case boot_step::command:
            return count(c.code) >= (c.nth ? c.nth : 1);
        case boot_step::mid_row:
            return count(0x37) >= (c.nth ? c.nth : 3);
        case boot_step::verify:
            return count(0x3A) >= (c.nth ? c.nth : 2);
        case boot_step::before_stop:
            return count(0x3B) > 0;
        case boot_step::after_stop:
            // The application is back after the stop.
            return boot && count(0x3B) > 0 && lastArrivalIsApplication();
        }
        return false;
    }

    // Runs renovo to its end and returns its standard output.
    static std::string finish(helper_process& renovo, int limitMs) {
        std::string out;
        const auto end = clock_type::now() + std::chrono::milliseconds(limitMs);
        for (;;) {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now()).count());
            if (left <= 0) return out + "<timeout>";
            const std::string line = renovo.readLine(left);
            if (line == "<eof>") return out;
            if (line == "<timeout>") return out + line;
            out += line + "\n";
        }
    }

    std::mutex mutex;
    std::vector<std::shared_ptr<virtual_probe>> arrivals;
};

TEST_P(InterruptedUpdate, NextRunFinishesAndTheFlashHoldsTheImage) {
    const step_case c = GetParam();
    if (!c.ci && !longSoak()) GTEST_SKIP() << "PAVIX_LONG_SOAK=1 runs the whole matrix";
    pavix_test::vxapp::firmware_folder folder;
    const auto img = testImage(4);
    folder.store(img);
    renovo_copy copy(folder.path());
    ASSERT_TRUE(copy.ok());

    auto first = plug(ownProbe("Tallvex3", 0xF151, std::string("INT") + c.label));
    const std::string serial = first->desc().serial;
    watch(serial);
    if (c.what != how::kill)
        first->state()->inject(pavix_bench::step_fault{c.step, c.what == how::unplug, c.code, c.nth});

    const auto t0 = clock_type::now();
    std::string out1;
    bool killed = false;
    {
        helper_process renovo({copy.program(), "--update-tl3"});
        if (c.what == how::kill) {
            const auto end = clock_type::now() + std::chrono::seconds(40);
            while (clock_type::now() < end && !reached(c, first))
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            ASSERT_TRUE(reached(c, first)) << "the update never reached the step";
            renovo.kill9();
            killed = true;
        } else {
            out1 = finish(renovo, 90000);
        }
    }
    const double firstSeconds = secondsSince(t0);
    EXPECT_EQ(out1.find("<timeout>"), std::string::npos) << out1;

    // The user's part: a probe that left or hung is pulled and plugged again; a probe that
    // still answers is left where it is. Then wait until it is on the bus.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a re-enumeration under way settles
    auto now = virtual_probe::latest(first);
    const bool replugged = c.what != how::kill || !bench().plugged(*now);
    if (replugged) now->replug(std::chrono::milliseconds(300));
    auto back = bench().waitFor(serial, 0, std::chrono::seconds(10));
    ASSERT_TRUE(back) << "the probe did not come back";
    const std::string returnedAs = back->desc().product;

    const auto t1 = clock_type::now();
    std::string out2;
    {
        helper_process renovo({copy.program(), "--update-tl3"});
        out2 = finish(renovo, 90000);
    }
    const double secondSeconds = secondsSince(t1);
    const size_t differ = rowsDiffering(*first->state(), img);
    auto finalProbe = bench().waitFor(serial, 0, std::chrono::seconds(5));
    std::printf("[ measure ] %s at %s: first run %.2f s (%s), probe back as '%s'%s, second run %.2f s, "
                "recovered %s, flash = image %s, ends as '%s'\n",
                howName(c.what), c.label, firstSeconds, killed ? "killed" : "ended", returnedAs.c_str(),
                replugged ? " after a re-plug" : "", secondSeconds,
                out2.find("FW update completed successfully") != std::string::npos ? "yes" : "no",
                differ == 0 ? "yes" : "no", finalProbe ? finalProbe->desc().product.c_str() : "(none)");
    EXPECT_NE(out2.find("FW update completed successfully"), std::string::npos) << "first run:\n"
                                                                              << out1 << "second run:\n"
                                                                              << out2;
    EXPECT_EQ(differ, 0u);
}

std::vector<step_case> cases() {
    std::vector<step_case> out;
    struct where {
        const char* label;
        boot_step step;
        uint8_t code;
        unsigned nth;
    };
    const where steps[] = {
        {"ModeSwitch", boot_step::mode_switch, 0, 0},
        {"BootloaderArrival", boot_step::bootloader_arrival, 0, 0},
        {"BootloaderOpen", boot_step::bootloader_open, 0, 0},
        {"Version38", boot_step::command, 0x38, 1},
        {"ValidActive33", boot_step::command, 0x33, 1},
        {"SetActive36", boot_step::command, 0x36, 1},
        {"Erase34", boot_step::command, 0x34, 1},
        {"MidRow", boot_step::mid_row, 0, 3},
        {"Program39", boot_step::command, 0x39, 2},
        {"Verify3A", boot_step::verify, 0, 2},
        {"SetActiveBack36", boot_step::command, 0x36, 2},
        {"BeforeStop", boot_step::before_stop, 0, 0},
        {"AfterStop", boot_step::after_stop, 0, 0},
    };
    // CI: each kind of step once, spread over SIGKILL and unplug.
    const char* ciKill[] = {"ModeSwitch", "BootloaderArrival", "MidRow", "BeforeStop"};
    const char* ciUnplug[] = {"MidRow"};
    auto in = [](const char* label, auto& list) {
        for (const char* l : list)
            if (std::string(l) == label) return true;
        return false;
    };
    for (how h : {how::kill, how::unplug, how::silence})
        for (const where& w : steps) {
            step_case c{w.label, h, w.step, w.code, w.nth, false};
            if (h == how::kill) c.ci = in(w.label, ciKill);
            if (h == how::unplug) c.ci = in(w.label, ciUnplug);
            out.push_back(c);
        }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Steps, InterruptedUpdate, ::testing::ValuesIn(cases()), [](const auto& info) {
    return std::string(howName(info.param.what)) == "SIGKILL"
               ? std::string("Kill") + info.param.label
               : (info.param.what == how::unplug ? std::string("Unplug") : std::string("Silence")) + info.param.label;
});

}  // namespace
