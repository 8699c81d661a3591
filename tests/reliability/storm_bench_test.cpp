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
#include "platform/helper_process.h"
#include "reliability_rig.h"
#include "umockdev/bench_fixture.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace reliability;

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
    pavix_test::helper_process client({STORM_CLIENT});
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
