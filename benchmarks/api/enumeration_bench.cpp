// Enumeration on the umockdev bench with the real libusb, hidapi and serial managers:
// initialize() of a new directory, and a full rescan with nothing changed, with 0, 1, 8 and
// 16 probes of mixed families (a third-generation probe in HID mode: two HID devices and its
// USB-UART; in bulk mode: two bulk devices and its USB-UART; a second-generation HID probe).
// Counters give the fixed pauses the managers and device classes take (ms) and the string
// descriptor reads the bulk interfaces need at construction; the raw string read is measured
// here, so the floor is pauses + reads x raw read.
// Beside each run (timing paused, half right before and half right after) the benchmarks also
// measure what the floor leaves out: how late the library's sleep wakes at each pause length
// the run takes (counter overshoot_ms: the sum over its pauses) and the raw string read of
// that moment (counter string_rt, seconds), and one listing of the devices as a scan makes it
// (counter listing_s, seconds), so the table can name the gap.
// Run it plainly: it puts itself under the umockdev preload. PAVIX_BENCH_SMOKE=1 keeps the
// 8 and 16 probe arguments out (the brief CI run).
#include "DeviceMgr/device_manager_dir.h"
#include "DeviceMgr/devices/tallvex2.h"
#include "DeviceMgr/devices/tallvex_bulk.h"
#include "DeviceMgr/devices/tallvex_common.h"
#include "Platform/sleep.h"
#include "model/families.h"
#include "model/generic_probes.h"
#include "umockdev/mock_env.h"
#include "umockdev/testbed.h"

#include <benchmark/benchmark.h>
#include <hidapi/hidapi.h>
#include <libusb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace morvane::devices;
using pavix_bench::virtual_probe;

namespace {

bool smoke() {
    const char* s = std::getenv("PAVIX_BENCH_SMOKE");
    return s && *s && std::strcmp(s, "0") != 0;
}

// Pauses every scan takes before listing: libusb 200 ms, HID 50 ms, serial 1 s.
constexpr double kScanPausesMs = 200 + 50 + 1000;
// Pause at the end of constructing a second- or third-generation probe device.
constexpr double kDevicePauseMs = 200;
// String descriptors read per bulk interface: every scan reads its interface string while the
// manager looks at its endpoints (before it knows the interface is already there); one being
// created reads serial number, product (the interface string) and manufacturer as well, at
// the object's first open.
constexpr double kStringReadsPerScan = 1;
constexpr double kStringReadsAtCreation = 3;

pavix_bench::testbed* g_bed = nullptr;
std::vector<std::shared_ptr<virtual_probe>> g_probes;

// Exactly n probes on the bench.
void attach(size_t n) {
    static const auto families = pavix_bench::readFamilies(pavix_bench::defaultDevdbPath());
    while (g_probes.size() > n) {
        g_bed->unplug(*g_probes.back());
        g_probes.pop_back();
    }
    while (g_probes.size() < n) {
        const size_t i = g_probes.size();
        pavix_bench::probe_desc d = i % 3 == 0   ? pavix_bench::familyProbe(families, "Tallvex3", 0xF151)
                                    : i % 3 == 1 ? pavix_bench::familyProbe(families, "Tallvex3", 0xF152)
                                                 : pavix_bench::familyProbe(families, "Tallvex2", 0xF11A);
        d.serial = "EN" + std::to_string(i);
        d.ports = {static_cast<uint8_t>(i % 7 + 1), static_cast<uint8_t>(i / 7 + 1)};
        g_probes.push_back(pavix_bench::makeProbe(d));
        g_bed->plug(g_probes.back());
    }
}

std::shared_ptr<device_manager_dir> newDirectory(morvane::logger::logmgr& log) {
    backend_factory f = device_manager_dir::defaultBackendFactory();
    f.createDetector = nullptr;  // no hot-plug thread: only the scans measured run
    device_manager_dir::setBackendFactory(f);
    std::map<std::string, std::string> props{{"supported_devices", "0x00000000"}, {"hid_access_mode", "default"}};
    auto dir = device_manager_dir::create("transport_lib", log, props);
    device_manager_dir::resetBackendFactory();
    return dir;
}

struct census {
    size_t devices = 0, paused = 0, bulk = 0;
};

census count(device_manager_dir& dir) {
    std::list<std::shared_ptr<morvane::devicemgrapi::hardware_device_api>> out;
    dir.getConnectedProgrammingDevices(out);
    census c;
    c.devices = out.size();
    for (const auto& d : out) {
        c.paused += std::dynamic_pointer_cast<tallvex_common>(d) || std::dynamic_pointer_cast<tallvex2>(d);
        c.bulk += std::dynamic_pointer_cast<tallvex_bulk>(d) != nullptr;
    }
    return c;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// What the floor leaves out, measured beside a run: the library's sleep's lateness at each
// pause length a scan and a device construction take, and the raw string read of the moment.
struct beside {
    std::map<int, double> lateSum;  // pause length (ms) -> summed lateness (s)
    std::map<int, int> lateCount;
    double readSeconds = 0;
    size_t reads = 0;

    void sleeps(std::initializer_list<int> lengthsMs) {
        for (int ms : lengthsMs) {
            const auto t0 = std::chrono::steady_clock::now();
            morvane::platform::sleepFor(std::chrono::milliseconds(ms));
            lateSum[ms] += secondsSince(t0) - ms / 1000.0;
            ++lateCount[ms];
        }
    }
    // Late by this much on average at a pause of `ms` (the nearest length measured when that
    // one was left out in a brief run), in seconds.
    double late(int ms) const {
        auto it = lateCount.find(ms);
        if (it == lateCount.end()) it = lateCount.begin();
        return it == lateCount.end() ? 0.0 : lateSum.at(it->first) / it->second;
    }
    // n string descriptor reads on a bulk probe's own handle, when there is one.
    void stringReads(size_t n) {
        libusb_context* ctx = nullptr;
        if (libusb_init(&ctx) != 0) return;
        if (libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, 0x04B4, 0xF152)) {
            libusb_device_descriptor desc{};
            libusb_get_device_descriptor(libusb_get_device(h), &desc);
            unsigned char text[128];
            const auto t0 = std::chrono::steady_clock::now();
            size_t done = 0;
            while (done < n && libusb_get_string_descriptor_ascii(h, desc.iSerialNumber, text, sizeof text) > 0) ++done;
            readSeconds += secondsSince(t0);
            reads += done;
            libusb_close(h);
        }
        libusb_exit(ctx);
    }
    // One listing as a scan makes it, on handles of our own: the USB device list with each
    // device's descriptor and first configuration, and the HID enumeration.
    double listSeconds = 0;
    size_t lists = 0;
    void listing() {
        libusb_context* ctx = nullptr;
        if (libusb_init(&ctx) != 0) return;
        const auto t0 = std::chrono::steady_clock::now();
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx, &list);
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d{};
            libusb_get_device_descriptor(list[i], &d);
            libusb_config_descriptor* config = nullptr;
            if (libusb_get_config_descriptor(list[i], 0, &config) == 0) libusb_free_config_descriptor(config);
        }
        if (list) libusb_free_device_list(list, 1);
        hid_free_enumeration(hid_enumerate(0, 0));
        listSeconds += secondsSince(t0);
        ++lists;
        libusb_exit(ctx);
    }
    // Half of the measurement: the pause lengths once each (the 1 s one only after the run,
    // and only the short one in a brief run), and some raw string reads.
    void half(bool after) {
        listing();
        if (smoke()) {
            if (after) sleeps({50});
            stringReads(2);
            return;
        }
        if (after) sleeps({50, 200, 1000});
        else sleeps({50, 200});
        stringReads(20);
    }
};

void label(benchmark::State& state, const census& c, bool construction, const beside& b) {
    const double devicePauses = construction ? double(c.paused) : 0.0;
    state.counters["devices"] = double(c.devices);
    state.counters["pauses_ms"] = kScanPausesMs + kDevicePauseMs * devicePauses;
    state.counters["pauses"] = 3 + devicePauses;
    state.counters["string_reads"] =
        (kStringReadsPerScan + (construction ? kStringReadsAtCreation : 0.0)) * double(c.bulk);
    // Lateness of the three scan pauses (200, 50 and 1000 ms) and of each device's 200 ms.
    state.counters["overshoot_ms"] =
        1000.0 * (b.late(200) + b.late(50) + b.late(1000) + b.late(200) * devicePauses);
    for (int ms : {50, 200, 1000})
        if (b.lateCount.count(ms)) state.counters["late_us_" + std::to_string(ms)] = 1e6 * b.late(ms);
    if (b.reads) state.counters["string_rt"] = b.readSeconds / double(b.reads);
    if (b.lists) state.counters["listing_s"] = b.listSeconds / double(b.lists);
}

void BM_Initialize(benchmark::State& state) {
    attach(static_cast<size_t>(state.range(0)));
    morvane::logger::logmgr log;
    census c;
    beside b;
    for (auto _ : state) {
        state.PauseTiming();
        b.half(false);
        auto dir = newDirectory(log);
        state.ResumeTiming();
        dir->initialize();
        state.PauseTiming();
        c = count(*dir);
        dir.reset();
        b.half(true);
        state.ResumeTiming();
    }
    label(state, c, true, b);
}

void BM_Rescan(benchmark::State& state) {
    attach(static_cast<size_t>(state.range(0)));
    morvane::logger::logmgr log;
    auto dir = newDirectory(log);
    dir->initialize();
    beside b;
    for (auto _ : state) {
        state.PauseTiming();
        b.half(false);
        state.ResumeTiming();
        dir->hardwareChange();
        state.PauseTiming();
        b.half(true);
        state.ResumeTiming();
    }
    const census c = count(*dir);
    state.counters["bulk_devices"] = double(c.bulk);
    label(state, c, false, b);
}

void probes(benchmark::internal::Benchmark* b) {
    b->ArgName("probes")->Arg(0)->Arg(1);
    if (!smoke()) b->Arg(8)->Arg(16);
    b->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_Initialize)->Apply(probes);
BENCHMARK(BM_Rescan)->Apply(probes);

// One string descriptor read (libusb_get_string_descriptor_ascii: language table and string)
// on a bulk probe, as the manager and the backend object do at construction.
void BM_RawStringRead(benchmark::State& state) {
    if (g_probes.size() < 2) attach(2);
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return state.SkipWithError("libusb_init failed");
    libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, 0x04B4, 0xF152);
    if (!h) {
        libusb_exit(ctx);
        return state.SkipWithError("no bulk probe");
    }
    libusb_device_descriptor desc{};
    libusb_get_device_descriptor(libusb_get_device(h), &desc);
    unsigned char text[128];
    for (auto _ : state)
        if (libusb_get_string_descriptor_ascii(h, desc.iSerialNumber, text, sizeof text) <= 0) {
            state.SkipWithError("string read failed");
            break;
        }
    libusb_close(h);
    libusb_exit(ctx);
}
BENCHMARK(BM_RawStringRead)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (int rc = pavix_bench::reexecUnderPreload(argc, argv)) return rc;
    {
        pavix_bench::testbed bed;
        g_bed = &bed;
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        g_probes.clear();
        g_bed = nullptr;
    }
    return 0;
}
