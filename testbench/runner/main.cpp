// pavix-vprobe: starts virtual probes from a scenario file and runs a command under them.
//
//   pavix-vprobe [--devdb FILE] [--quiet] SCENARIO [-- COMMAND [ARGS...]]
//
// Without a command it lists the probes it started and exits. The command runs with the
// umockdev preload, so its hidapi, libusb and libudev calls see the virtual probes; its exit
// status is returned. Started outside the preload, the program re-executes itself under
// umockdev-wrapper.
#include "model/families.h"
#include "runner/scenario.h"
#include "umockdev/mock_env.h"
#include "umockdev/testbed.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace pavix_bench;

namespace {

// Exit status 2 marks a usage error; `--help` prints the same text but the caller turns it into
// status 0 with the comma operator.
int usage() {
    std::cerr << "usage: pavix-vprobe [--devdb FILE] [--quiet] SCENARIO [-- COMMAND [ARGS...]]\n";
    return 2;
}

// The signal handler reads this, so it is atomic; 0 means no child is running and signals are then
// ignored.
std::atomic<pid_t> g_child{0};

// Passes SIGINT or SIGTERM on to the command, so the command decides how to stop and its exit
// status is still collected.
void forward(int sig) {
    pid_t c = g_child.load();
    if (c > 0) kill(c, sig);
}

}  // namespace

int main(int argc, char** argv) {
    std::string devdb = defaultDevdbPath(), file;
    bool quiet = false;
    int cmd_at = -1;
    // Everything after `--` is the command; only one non-option word is taken as the scenario, and
    // any other word is a usage error.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            cmd_at = i + 1;
            break;
        }
        if (a == "--devdb" && i + 1 < argc) devdb = argv[++i];
        else if (a == "--quiet") quiet = true;
        else if (a == "--help" || a == "-h") return usage(), 0;
        else if (file.empty() && a[0] != '-') file = a;
        else return usage();
    }
    // A `--` with nothing after it is rejected, since there would be no command to exec.
    if (file.empty() || (cmd_at >= 0 && cmd_at >= argc)) return usage();

    if (!inMockEnvironment()) {
        // The marker set before re-executing catches a preload that did not take effect, so the
        // program stops with status 3 instead of re-executing itself forever.
        if (getenv("PAVIX_VPROBE_REEXEC")) {
            std::cerr << "pavix-vprobe: the umockdev preload did not load\n";
            return 3;
        }
        setenv("PAVIX_VPROBE_REEXEC", "1", 1);
        prepareChildEnvironment();
        // The wrapper is argv[0], followed by the full original argv, so this program runs again
        // under the wrapper with the same arguments.
        std::vector<char*> args{const_cast<char*>("umockdev-wrapper")};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("umockdev-wrapper", args.data());
        std::cerr << "pavix-vprobe: cannot run umockdev-wrapper: " << strerror(errno) << "\n";
        return 3;
    }
    // Cleared so the command started later does not inherit the marker.
    unsetenv("PAVIX_VPROBE_REEXEC");

    scenario sc;
    try {
        std::ifstream in(file);
        if (!in) throw std::runtime_error("cannot read " + file);
        std::stringstream text;
        text << in.rdbuf();
        std::vector<family_config> families;
        // A device database that cannot be opened is not an error; the scenario is then parsed
        // with no families.
        if (std::ifstream(devdb).good()) families = readFamilies(devdb);
        sc = parseScenario(text.str(), families);
    } catch (const std::exception& e) {
        std::cerr << "pavix-vprobe: " << file << ": " << e.what() << "\n";
        return 2;
    }

    int status = 0;
    {
        testbed bench;
        std::vector<std::shared_ptr<virtual_probe>> probes;
        std::vector<std::thread> timers;
        std::atomic<bool> stop{false};
        // Polls every 5 ms so that setting `stop` ends a timer's wait quickly; it returns false
        // when stopped, and the timer then does nothing more.
        auto sleepFor = [&](std::chrono::milliseconds ms) {
            auto until = std::chrono::steady_clock::now() + ms;
            while (!stop && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return !stop;
        };
        try {
            for (auto& p : sc.probes) {
                auto vp = std::make_shared<virtual_probe>(p.desc, p.firmware(), p.state);
                probes.push_back(vp);
                for (const auto& r : p.replugs) {
                    // Replug times count from the start, not from the plug; for example, after=200
                    // and a replug after=1000 fire 1200 ms after the timers start.
                    const auto after = p.plug_after + r.after;
                    const bool hold = r.hold;
                    timers.emplace_back([&, vp, after, hold] {
                        if (!sleepFor(after)) return;
                        // Whatever identity the probe has now leaves and comes back.
                        try {
                            auto now = virtual_probe::latest(vp);
                            // The current identity's `reenumerationDelay` gives the time it stays
                            // off the bus.
                            now->replug(now->state()->reenumerationDelay(), hold);
                        } catch (const std::exception& e) {
                            std::cerr << "pavix-vprobe: replug: " << e.what() << "\n";
                        }
                    });
                }
                // A probe without a delay is plugged on this thread, before the listing below, so
                // its device paths exist when they are printed.
                if (p.plug_after.count() == 0) bench.plug(vp);
                // A negative `unplug_after` schedules no unplug; the unplug delay counts from the
                // plug, so after=100 and unplug after=50 unplug at 150 ms.
                if (p.plug_after.count() > 0 || p.unplug_after.count() >= 0) {
                    auto plug_after = p.plug_after;
                    auto unplug_after = p.unplug_after;
                    timers.emplace_back([&, vp, plug_after, unplug_after] {
                        if (plug_after.count() > 0) {
                            if (!sleepFor(plug_after)) return;
                            bench.plug(vp);
                        }
                        if (unplug_after.count() >= 0 && sleepFor(unplug_after)) bench.unplug(*vp);
                    });
                }
            }
        } catch (const std::exception& e) {
            // Timers already started hold references to locals of this block, so they are stopped
            // and joined before returning.
            std::cerr << "pavix-vprobe: " << e.what() << "\n";
            stop = true;
            for (auto& t : timers) t.join();
            return 2;
        }
        // The listing is always printed when there is no command, since printing it is then the
        // program's only output.
        if (!quiet || cmd_at < 0) {
            for (size_t i = 0; i < sc.probes.size(); ++i) {
                const auto& p = sc.probes[i];
                char id[16];
                std::snprintf(id, sizeof id, "%04x:%04x", p.desc.vid, p.desc.pid);
                std::cerr << "virtual probe " << p.name << ": " << id << " serial " << p.desc.serial << " at "
                          << p.desc.sysName();
                // Paths are known only for probes already plugged; delayed ones print their delay
                // instead.
                if (p.plug_after.count() == 0) {
                    std::cerr << " " << bench.usbfsPath(*probes[i]);
                    for (const auto& itf : p.desc.interfaces)
                        if (itf.hid()) std::cerr << " " << bench.hidrawPath(*probes[i], itf.number);
                    if (p.desc.tty) std::cerr << " " << bench.ttyPath(*probes[i]);
                } else {
                    std::cerr << " (arrives after " << p.plug_after.count() << " ms)";
                }
                std::cerr << "\n";
            }
        }
        if (!quiet) {
            // Later arrivals: delayed probes and probes back from a mode switch.
            bench.onArrival([](const std::shared_ptr<virtual_probe>& p) {
                char id[16];
                std::snprintf(id, sizeof id, "%04x:%04x", p->desc().vid, p->desc().pid);
                std::cerr << "virtual probe arrived: " << id << " " << p->desc().family << " serial "
                          << p->desc().serial << " at " << p->desc().sysName() << "\n";
            });
        }
        if (cmd_at >= 0) {
            prepareChildEnvironment();
            // Installed before the fork so a signal arriving between fork and the store of
            // `g_child` is not lost to the default action; it is simply dropped until the child's
            // pid is known.
            signal(SIGINT, forward);
            signal(SIGTERM, forward);
            pid_t child = fork();
            if (child == 0) {
                // The command's argv is the tail of this program's argv, which already ends with
                // the null pointer the language guarantees at argv[argc].
                execvp(argv[cmd_at], argv + cmd_at);
                std::fprintf(stderr, "pavix-vprobe: cannot run %s: %s\n", argv[cmd_at], strerror(errno));
                // `_exit` keeps the failed child from running the parent's exit handlers and
                // destructors; 127 is the shell's status for a command that could not run.
                _exit(127);
            }
            g_child = child;
            int ws = 0;
            // Retries when a forwarded signal interrupts the wait.
            while (waitpid(child, &ws, 0) < 0 && errno == EINTR) {
            }
            g_child = 0;
            // A command killed by a signal reports 128 plus the signal number, as shells do; for
            // example, SIGTERM (15) gives 143.
            status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        }
        // Ends the pending timers before the test bed and probes go out of scope.
        stop = true;
        for (auto& t : timers) t.join();
    }
    return status;
}
