// Hot-plug storm: probes of every kind of attachment (third-generation probes on HID and on
// bulk, each with its tty, and plain USB-UARTs) are plugged and unplugged at random moments,
// from a fixed seed, while a client process lists, opens, reads, changes power, talks to the
// UART and closes from several threads through the public header. At the end the client's
// list holds exactly what is plugged, its connect and disconnect callbacks alternate per name
// and end on the right side, every status it got is a documented one, its descriptors and
// threads are back to their count before the storm, and LeakSanitizer finds nothing at its exit.
//
// The client runs in a child of the process hosting the probes: the host keeps a few
// descriptors per re-enumeration, and each failed open of a /dev path spends one of the
// preload's slots of the process making it. CI runs a few dozen events; PAVIX_LONG_SOAK=1
// runs 500.
#include "reliability_rig.h"
#include "umockdev/bench_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace reliability;

// A child driven by lines, whose exit status is kept.
class client_process {
public:
    explicit client_process(const std::string& program) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        const int rc = ::posix_spawn(&m_pid, argv[0], &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
        if (rc != 0) {
            m_pid = -1;
            throw std::runtime_error("posix_spawn " + program);
        }
    }
    ~client_process() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            wait();
        }
        ::close(m_in);
        ::close(m_out);
    }
    void send(const std::string& line) {
        const std::string l = line + "\n";
        if (::write(m_in, l.data(), l.size()) != static_cast<ssize_t>(l.size())) throw std::runtime_error("gone");
    }
    std::string readLine(int timeoutMs) {
        const auto deadline = clock_type::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto nl = m_buf.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_buf.substr(0, nl);
                m_buf.erase(0, nl + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
            if (left <= 0) return "<timeout>";
            pollfd p{m_out, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left));
            if (r <= 0) continue;
            char chunk[512];
            const ssize_t n = ::read(m_out, chunk, sizeof chunk);
            if (n <= 0) return "<eof>";
            m_buf.append(chunk, static_cast<size_t>(n));
        }
    }
    // The exit status (-1 when killed by a signal).
    int wait() {
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buf;
};

enum class kind { hid, bulk, uart };

struct slot {
    kind what;
    std::string serial;
    uint8_t port;  // each slot its own port of the root hub
    std::shared_ptr<pavix_bench::virtual_probe> probe;  // null while unplugged
};

class HotPlugStorm : public pavix_bench::bench_fixture {
protected:
    void SetUp() override {
        bench_fixture::SetUp();
        setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1", 1);
        // The host keeps a few descriptors per removal.
        rlimit r{};
        if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
            r.rlim_cur = r.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &r);
        }
    }
    // Every plug is a probe fresh from the box; its tty gets a name never used on this host,
    // which is also the port's host-wide lock key.
    std::shared_ptr<pavix_bench::virtual_probe> plugSlot(const slot& s) {
        pavix_bench::probe_desc d;
        if (s.what == kind::uart) {
            d = pavix_bench::genericSerialProbe(0x1209, 0x0003, s.serial);
        } else {
            d = pavix_bench::familyProbe(pavix_bench::readFamilies(pavix_bench::defaultDevdbPath()), "Tallvex3",
                                         s.what == kind::hid ? 0xF151 : 0xF152);
            d.serial = s.serial;
        }
        d.ports = {s.port};
        if (d.tty) d.tty->name = "ttyACM" + std::to_string(static_cast<long long>(::getpid()) * 1000 + m_ttys++);
        return plug(d);
    }
    std::string pluggedSerials(const std::vector<slot>& slots) {
        std::string out;
        for (const auto& s : slots)
            if (s.probe) out += " " + s.serial;
        return out;
    }
    void round(std::vector<slot>& slots, std::mt19937& rng, int events);
    int m_ttys = 0;
};

// One client process for `events` events: starts it on what is plugged, storms, checks.
void HotPlugStorm::round(std::vector<slot>& slots, std::mt19937& rng, int events) {
    client_process client(STORM_CLIENT);
    ASSERT_EQ(client.readLine(30000), "init 0");
    client.send("start" + pluggedSerials(slots));
    const std::string start = client.readLine(30000);
    ASSERT_EQ(start.rfind("started ", 0), 0u) << start;

    const auto t0 = clock_type::now();
    int plugs = 0, unplugs = 0;
    for (int e = 0; e < events; ++e) {
        slot& s = slots[rng() % slots.size()];
        if (s.probe) {
            bench().unplug(*s.probe);
            s.probe.reset();
            ++unplugs;
        } else {
            s.probe = plugSlot(s);
            ++plugs;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10 + rng() % 140));
    }
    const double stormSeconds = secondsSince(t0);

    client.send("check" + pluggedSerials(slots));
    std::vector<std::string> report;
    for (;;) {
        const std::string line = client.readLine(60000);
        report.push_back(line);
        if (line == "end" || line == "<eof>" || line == "<timeout>") break;
    }
    const int exitStatus = client.wait();
    std::string all;
    for (const auto& l : report) all += l + "\n";
    std::printf("[ measure ] %d events (%d plugs, %d unplugs) in %.1f s; plugged at the end:%s\n%s", events, plugs,
                unplugs, stormSeconds, pluggedSerials(slots).c_str(), all.c_str());

    ASSERT_EQ(report.back(), "end") << all;
    auto has = [&](const std::string& l) {
        for (const auto& r : report)
            if (r == l) return true;
        return false;
    };
    EXPECT_TRUE(has("list ok")) << all;
    EXPECT_TRUE(has("pairs ok")) << all;
    bool statusesOk = false;
    for (const auto& r : report) {
        if (r.rfind("statuses ok", 0) == 0) statusesOk = true;
        if (r.rfind("usage ", 0) == 0) {
            std::istringstream in(r.substr(6));
            size_t fdsBefore = 0, fdsAfter = 0, threadsBefore = 0, threadsAfter = 0;
            in >> fdsBefore >> fdsAfter >> threadsBefore >> threadsAfter;
            EXPECT_LE(fdsAfter, fdsBefore) << r;
            EXPECT_LE(threadsAfter, threadsBefore) << r;
        }
    }
    EXPECT_TRUE(statusesOk) << all;
    // LeakSanitizer (and any other sanitizer report) ends the client with a non-zero status.
    EXPECT_EQ(exitStatus, 0) << all;
}

TEST_F(HotPlugStorm, ListConvergesCallbacksPairAndNothingLeaks) {
    // The long run gives each hundred events a client of its own: every failed open of a /dev
    // path spends one of the preload's 50 slots of the client's process for good, and opens
    // of probes that left between listing and opening fail by design.
    const int rounds = longSoak() ? 5 : 1;
    const int events = longSoak() ? 100 : 30;
    std::vector<slot> slots;
    const std::string tag = std::to_string(::getpid());
    for (kind k : {kind::hid, kind::hid, kind::bulk, kind::bulk, kind::uart, kind::uart}) {
        const char* prefix = k == kind::hid ? "SH" : k == kind::bulk ? "SB" : "SU";
        slots.push_back({k, std::string(prefix) + std::to_string(slots.size()) + "-" + tag,
                         static_cast<uint8_t>(slots.size() + 1), nullptr});
    }
    for (auto& s : slots) s.probe = plugSlot(s);
    std::mt19937 rng(27);
    for (int r = 0; r < rounds && !HasFailure(); ++r) round(slots, rng, events);
}

}  // namespace
