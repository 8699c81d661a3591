// Repeated open/close and initialize/exit cycles of the public API on a third-generation virtual
// probe (real hidapi, libusb and libudev under the umockdev bench) must not accumulate
// descriptors, threads or memory. About 100 cycles each; PAVIX_LONG_SOAK=1 runs 1,000.
#include "Pavix/Pavix.h"
#include "support/client_fixture.h"
#include "umockdev/bench_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// GCC marks an AddressSanitizer build with __SANITIZE_ADDRESS__; the branch below covers compilers
// that report it through __has_feature.
#define PAVIX_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PAVIX_SOAK_ASAN 1
#endif
#endif
#ifdef PAVIX_SOAK_ASAN
// Part of the sanitizer runtime linked into this test.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

// Only the exact value "1" selects the long run; any other value, such as "true", gives 100.
int cycles() {
    const char* v = std::getenv("PAVIX_LONG_SOAK");
    return v && std::strcmp(v, "1") == 0 ? 1000 : 100;
}

// An error opening or reading the directory stops the count and returns what was counted so far, 0
// if it never opened. Entries such as "." and ".." are not listed by the iterator.
size_t countEntries(const char* dir) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

// strtol skips the spaces after "VmRSS:" and stops at " kB"; -1 when no such line exists.
long vmRssKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// heapBytes stays -1 without the sanitizer runtime, and expectFlat then skips the heap check.
struct usage {
    size_t fds = 0;
    size_t threads = 0;
    long rssKb = 0;
    long long heapBytes = -1;  // live heap, when the allocator can tell

    static usage now() {
        usage u;
        u.fds = countEntries("/proc/self/fd");
        u.threads = countEntries("/proc/self/task");
        u.rssKb = vmRssKb();
#ifdef PAVIX_SOAK_ASAN
        u.heapBytes = static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#endif
        return u;
    }
};

// Threads a cycle started may still be on their way out when it returns.
usage settled(const usage& before) {
    // Polls up to 100 times, 10 ms apart (about 1 s), until neither threads nor descriptors exceed
    // the baseline; it returns the last sample even if they still do, so the growth is reported.
    usage u = usage::now();
    for (int i = 0; i < 100 && (u.threads > before.threads || u.fds > before.fds); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        u = usage::now();
    }
    return u;
}

// Descriptors and threads may not grow at all, while memory gets a margin. For example, 700 bytes
// leaked in each of 100 cycles is 70,000 bytes, above the 65,536 allowed.
void expectFlat(const char* what, const usage& before, const usage& after, int n) {
    std::printf("%s, %d cycles: fds %zu -> %zu, threads %zu -> %zu, VmRSS %ld -> %ld kB, live heap %lld -> %lld bytes\n",
                what, n, before.fds, after.fds, before.threads, after.threads, before.rssKb, after.rssKb,
                before.heapBytes, after.heapBytes);
    EXPECT_LE(after.fds, before.fds) << what;
    EXPECT_LE(after.threads, before.threads) << what;
    if (before.heapBytes >= 0) {
        // A leak of a few hundred bytes per cycle already exceeds this.
        EXPECT_LE(after.heapBytes - before.heapBytes, 64 * 1024) << what;
    }
#ifndef PAVIX_SOAK_ASAN
    // The sanitizer's quarantine keeps freed memory resident, so RSS only speaks without it.
    EXPECT_LE(after.rssKb - before.rssKb, 2048) << what;
#endif
}

class SoakBench : public bench_probes::client_fixture {
protected:
    // The serial is tag plus process id, so separate test processes on one host get distinct
    // probes; "Tallvex3-" plus serial is the name openDevice is given.
    std::string plugProbe(const char* tag) {
        auto d = pavix_bench::familyProbe(pavix_bench::readFamilies(pavix_bench::defaultDevdbPath()), "Tallvex3",
                                          0xF151);
        d.serial = std::string(tag) + std::to_string(::getpid());
        probe = plug(d);
        return "Tallvex3-" + d.serial;
    }
    std::shared_ptr<pavix_bench::virtual_probe> probe;
};

// openDevice may answer 0 or 1, the code whose text recommends a firmware upgrade. Once the device
// is closed, getDeviceProps must report it not opened.
TEST_F(SoakBench, OpenCloseCyclesKeepResourcesFlat) {
    const std::string name = plugProbe("SOAKOC");
    api = createPavix();
    ASSERT_EQ(api->initialize(PavixDevTallvex3, nullptr), PavixOk);
    auto cycle = [&](int i) {
        const int rc = api->openDevice(name.c_str());
        ASSERT_TRUE(rc == 0 || rc == 1) << "cycle " << i << ": " << rc;
        PavixDeviceProps* props = nullptr;
        ASSERT_EQ(api->getDeviceProps(&props), PavixOk) << "cycle " << i;
        EXPECT_EQ(api->releaseDeviceProps(props), PavixOk);
        api->closeDevice();
        props = nullptr;
        EXPECT_EQ(api->getDeviceProps(&props), PavixErrDeviceNotOpened) << "cycle " << i;
    };
    // Ten warm-up cycles run before the baseline, so one-time allocations, threads and descriptors
    // do not count as growth.
    for (int i = 0; i < 10; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
    const usage before = usage::now();
    const int n = cycles();
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    // Integer division, so the per-cycle time is truncated.
    std::printf("open/close: %lld us per cycle\n", static_cast<long long>(us.count() / n));
    expectFlat("open/close", before, settled(before), n);
}

// Each cycle makes a new Pavix and expects getDeviceList to report exactly the one plugged probe;
// the list is released only when one came back.
TEST_F(SoakBench, InitializeExitCyclesKeepResourcesFlat) {
    plugProbe("SOAKIE");
    auto cycle = [&](int i) {
        Pavix* p = createPavix();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->initialize(PavixDevTallvex3, nullptr), PavixOk) << "cycle " << i;
        PavixDevice** raw = nullptr;
        EXPECT_EQ(p->getDeviceList(&raw), 1) << "cycle " << i;
        if (raw) {
            EXPECT_EQ(p->releaseDeviceList(raw), PavixOk);
        }
        EXPECT_EQ(p->exit(), PavixOk) << "cycle " << i;
    };
    for (int i = 0; i < 10; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
    const usage before = usage::now();
    const int n = cycles();
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::printf("initialize/exit: %lld ms per cycle\n", static_cast<long long>(ms.count() / n));
    expectFlat("initialize/exit", before, settled(before), n);
}

}  // namespace
