// More of renovo's update and mode commands as a user runs them, under pavix-vprobe: a batch
// that skips a Nimbrel4 for second-generation firmware, a batch whose second update fails, a
// probe that never comes back from a mode switch, a probe another program holds, and the
// progress line a person sees at a terminal. renovo's own lines are compared in full and in order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "renovo_rig.h"
#include "renovo_scenario.h"
#include "vxapp_gen/vxapp_gen.h"

namespace {

using namespace renovo_test;
namespace vx = pavix_test::vxapp;

// A firmware folder with the shipped database and an image of version 4.05.6, and a copy of
// renovo that uses it.
struct update_rig {
    update_rig() {
        vx::tallvex_options o = vx::appWithRows(3);
        o.major = 4;
        o.minor = 5;
        o.build = 6;
        folder.store(vx::tallvexImage(o));
    }
    split_result run(const char* scen, const std::vector<std::string>& args, bool errOnTerminal = false) {
        split_result r = runSplit(underProbes(scen, copy.program(), args), errOnTerminal);
        std::printf("wall time %.2f s\n", r.seconds);
        return r;
    }
    vx::firmware_folder folder;
    renovo_copy copy{folder.path()};
};

const std::string N4 = "Nimbrel4 CMSIS-DAP HID-NB4-UPD8";

// In the batch the Nimbrel4 is skipped, which leaves the verdict a success.
TEST(RenovoUpdateMore, BatchSkipsTheNimbrel4ForSecondGenerationFirmware) {
    update_rig rig;
    ASSERT_TRUE(rig.copy.ok());
    const split_result r = rig.run("upd_nimbrel4", {"--update-tl2", "all"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(commandLines(r.out), std::string(Title) +
                                       "Nimbrel4 devices does not support Tallvex2 FW, skipping\n\n"
                                       "FW update operation has been completed successfully.\nUpdated device list:\n"
                                       "Connected supported devices:\n\t1: " +
                                       N4 + "\tFW Version 1.02.3\n\n")
        << r.out;
}

// A, B, C with B failing: the batch takes every listed name, the hidden second-generation
// CMSIS-DAP probe included, and that one cannot take the image. C is not tried: the listing
// shows A at the image's version and C still at its own.
TEST(RenovoUpdateMore, BatchStopsAtTheFirstFailedUpdate) {
    update_rig rig;
    ASSERT_TRUE(rig.copy.ok());
    const std::string A = "Tallvex3 CMSIS-DAP HID-TL3-UPDA", B = "Tallvex2 CMSIS-DAP HID-TL2-UPDB",
                      C = "Tallvex3 CMSIS-DAP HID-TL3-UPDC";
    const split_result r = rig.run("upd_abc", {"--update-tl3", "all"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(commandLines(r.out), std::string(Title) + "\nUpdating FW on '" + A + "'\nFW update on " + A +
                                       " completed successfully\n\nUpdating FW on '" + B + "'\nError: FW update on '" +
                                       B +
                                       "' device failed. Upcoming updates are aborted\n\nFW update operation has "
                                       "been failed.\nConnected supported devices:\n\t1: " +
                                       A + "\tFW Version 4.05.6\n\t2: " + C + "\tFW Version 1.02.3\n\n")
        << r.out;
    EXPECT_EQ(r.out.find("Updating FW on '" + C + "'"), std::string::npos) << r.out;
}

// The probe takes the switch and leaves for good: the library gives up after its wait for the
// new identity (15 s) and the command says so. Standard error is a terminal here: through the
// silent wait the status line goes on counting the seconds (it is redrawn each second, not
// only when a line is written), and standard output is as a pipe gets it.
TEST(RenovoUpdateMore, ModeSwitchOnAProbeThatNeverReturnsFails) {
    update_rig rig;
    ASSERT_TRUE(rig.copy.ok());
    const std::string T = "Tallvex3 CMSIS-DAP HID-TL3-GONE";
    const split_result r = rig.run("mode_gone", {"--mode", "tl3-bulk"}, true);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(commandLines(r.out), std::string(Title) + "Mode switch on '" + T + "' device failed.\n") << r.out;
    // The wait alone lasts 15 s: most of its seconds are shown (a count drawn only when a line
    // is written shows two or three).
    int shown = 0;
    for (int second = 0; second <= 14; ++second)
        shown += r.err.find(" (" + std::to_string(second) + " s)") != std::string::npos;
    EXPECT_GE(shown, 10) << r.err;
}

// Another program holds the probe: this process takes the probe's host-wide lock the way the
// library does (an exclusive flock on its name in /tmp) while renovo runs.
class held_probe {
public:
    explicit held_probe(const std::string& name) : m_path("/tmp/pavix_interprocess_" + name + ".lock") {
        m_fd = ::open(m_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        m_held = m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) == 0;
    }
    ~held_probe() {
        if (m_fd < 0) return;
        ::unlink(m_path.c_str());
        ::close(m_fd);
    }
    bool held() const { return m_held; }

private:
    std::string m_path;
    int m_fd = -1;
    bool m_held = false;
};

TEST(RenovoUpdateMore, ProbeHeldByAnotherProgramIsNotOpened) {
    update_rig rig;
    ASSERT_TRUE(rig.copy.ok());
    const std::string T = "Tallvex3 CMSIS-DAP HID-TL3-HELD2";
    const held_probe hold(T);
    ASSERT_TRUE(hold.held()) << "the probe's lock is taken already";
    const std::string cannot = "Cannot open device '" + T + "'\n";
    struct row {
        std::vector<std::string> args;
        std::string lines;
    } rows[] = {
        {{"--update-tl3"}, cannot},
        {{"--mode", "tl3-bulk"}, cannot},
        // The open failure ends the batch; the listing cannot read the held probe's version.
        {{"--update-tl3", "all"},
         cannot + "\nFW update operation has been failed.\nConnected supported devices:\n\t1: " + T + "\t\n\n"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const split_result r = rig.run("upd_held", c.args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(commandLines(r.out), std::string(Title) + c.lines) << r.out;
    }
}

// The library's lines sorted: hot-plug lines come from another thread, so their place among
// the others may differ from run to run; renovo's own lines are compared in order apart. The
// bootloader's arrival is named "Tallvex3 Bootloader-..." only when the hot-plug thread reads
// its version before the upgrade takes the device (a try-lock), so both spellings count as one.
std::string librarySorted(const std::string& out) {
    const std::string bootloader3 = "Tallvex3 Bootloader-";
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end + 1;
        const std::string line = out.substr(at, end - at);
        if (line.size() >= 2 && line[line.size() - 2] == '\r') {
            const size_t at3 = line.find(bootloader3);
            lines.push_back(at3 == std::string::npos ? line : line.substr(0, at3) + "Tallvex " + line.substr(at3 + 9));
        }
        at = end;
    }
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const std::string& l : lines) all += l;
    return all;
}

// At a terminal, standard error carries one status line (device, the library's latest phase,
// seconds), erased at the end; standard output is what a pipe gets. Piped, standard error
// stays empty.
TEST(RenovoUpdateMore, ProgressLineOnlyOnATerminal) {
    update_rig rig;
    ASSERT_TRUE(rig.copy.ok());
    const std::string T = "Tallvex3 CMSIS-DAP HID-TL3-PROG";
    const split_result piped = rig.run("upd_progress", {"--update-tl3"}, false);
    const split_result tty = rig.run("upd_progress", {"--update-tl3"}, true);
    EXPECT_EQ(piped.status, 0) << piped.out;
    EXPECT_EQ(tty.status, 0) << tty.out;
    const std::string lines =
        std::string(Title) + "Device '" + T + "' opened successfully\nFW update completed successfully\n";
    EXPECT_EQ(commandLines(piped.out), lines) << piped.out;
    EXPECT_EQ(commandLines(tty.out), lines) << tty.out;
    EXPECT_EQ(librarySorted(maskTimes(tty.out)), librarySorted(maskTimes(piped.out)));
    EXPECT_EQ(piped.err, "");

    const std::string erase = "\r\x1b[K";
    const std::string first = erase + T + ": opening (0 s)";
    EXPECT_EQ(tty.err.compare(0, first.size(), first), 0) << tty.err;
    // The phase follows the library's Info lines.
    EXPECT_NE(tty.err.find(erase + T + ": Upgrade completed ("), std::string::npos) << tty.err;
    ASSERT_GE(tty.err.size(), erase.size());
    EXPECT_EQ(tty.err.substr(tty.err.size() - erase.size()), erase) << "the line is left on the terminal";
    // Nothing but the status line reaches the terminal.
    EXPECT_EQ(tty.err.find('\n'), std::string::npos) << tty.err;
}

}  // namespace
