// What a client of the public interface pays on the umockdev bench, next to what the wire
// itself costs: I2C reads and writes of K bytes, SPI transfers and a buffered multi-command
// I2C transaction on the third-generation probe (HID and bulk bridging), and a whole firmware
// upgrade through the bootloader and back. Every figure carries the exchanges the firmware
// model counted and the least the packet limits allow (counter "formula"); the raw hidraw /
// usbdevfs round trips of the same firmware are measured here too, so "exchanges x raw round
// trip" and the measured total come from one run.
// Run it plainly: it puts itself under the umockdev preload. PAVIX_BENCH_SMOKE=1 keeps the
// slow arguments out (the brief CI run).
#include "Pavix/Pavix.h"
#include "model/bootloader_model.h"
#include "model/families.h"
#include "model/generic_probes.h"
#include "model/tallvex3_model.h"
#include "umockdev/mock_env.h"
#include "umockdev/testbed.h"
#include "vxapp_gen/vxapp_gen.h"

#include <benchmark/benchmark.h>
#include <hidapi/hidapi.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace pavix_bench;
namespace gen = pavix_test::vxapp;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr uint8_t kEeprom = tallvex3_model::kEepromAddress;
constexpr uint16_t kHidPid = 0xF151;
constexpr uint16_t kBulkPid = 0xF152;

bool smoke() {
    const char* s = std::getenv("PAVIX_BENCH_SMOKE");
    return s && *s && std::strcmp(s, "0") != 0;
}

size_t ceilDiv(size_t a, size_t b) { return (a + b - 1) / b; }

// The least exchanges K bytes take, from the packet limits: a read with start carries 60 data
// bytes and each continuation 61; a write with start 59 and each continuation 60; an SPI
// packet 60. A buffered transaction that fits one packet is one exchange.
size_t readFormula(size_t k) { return 1 + ceilDiv(k > 60 ? k - 60 : 0, 61); }
size_t writeFormula(size_t k) { return 1 + ceilDiv(k > 59 ? k - 59 : 0, 60); }
size_t spiFormula(size_t k) { return ceilDiv(k, 60); }

struct bench_state {
    testbed* bed = nullptr;
    gen::firmware_folder* folder = nullptr;
    Pavix* api = nullptr;
    std::shared_ptr<virtual_probe> hid, bulk, rawHid, rawBulk, rawBoot, upgrade;
    std::string opened;
};
bench_state g;

std::shared_ptr<virtual_probe> plugFamily(const std::string& family, uint16_t pid, const std::string& serial,
                                          uint8_t port) {
    auto d = familyProbe(readFamilies(defaultDevdbPath()), family, pid);
    d.serial = serial;
    d.ports = {port};
    auto p = makeProbe(d);
    g.bed->plug(p);
    return p;
}

bool listed(const std::string& name) {
    PavixDevice** raw = nullptr;
    const int n = g.api->getDeviceList(&raw);
    bool found = false;
    for (int i = 0; i < n; ++i) found |= name == raw[i]->name;
    g.api->releaseDeviceList(raw);
    return found;
}

// Opens the bridge of `probe` (its latest identity) through the public interface, waiting
// for it to be listed; false when it never was.
bool openBridge(const std::shared_ptr<virtual_probe>& probe) {
    const std::string name = "Tallvex3-" + probe->desc().serial;
    if (g.opened == name) return true;
    g.api->closeDevice();
    g.opened.clear();
    const auto end = clock_type::now() + std::chrono::seconds(15);
    while (!listed(name)) {
        if (clock_type::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (g.api->openDevice(name.c_str()) < 0) return false;
    g.opened = name;
    return true;
}

tallvex3_model& fw(const std::shared_ptr<virtual_probe>& p) { return p->modelAs<tallvex3_model>(); }

void report(benchmark::State& state, size_t requests, size_t formula) {
    const double per = state.iterations() ? double(requests) / double(state.iterations()) : 0.0;
    state.counters["exchanges"] = per;
    state.counters["formula"] = double(formula);
    if (state.iterations() && per != double(formula)) state.SetLabel("exchanges differ from the formula");
}

// ---- the wire alone ---------------------------------------------------------------------

// One 1-byte EEPROM read (0x88, start and stop) written to the hidraw node and answered, on
// a probe the library has not opened.
void BM_RawHidrawExchange(benchmark::State& state) {
    hid_device* h = nullptr;
    hid_device_info* list = hid_enumerate(0x04B4, kHidPid);
    for (hid_device_info* i = list; i; i = i->next)
        if (i->interface_number == 1 && std::string(i->path) == g.bed->hidrawPath(*g.rawHid, 1))
            h = hid_open_path(i->path);
    hid_free_enumeration(list);
    if (!h) return state.SkipWithError("cannot open the raw probe's hidraw node");
    unsigned char out[65] = {0, 0x88, 0x22, 1, kEeprom}, in[64];
    for (auto _ : state) {
        if (hid_write(h, out, 65) != 65 || hid_read_timeout(h, in, 64, 2000) <= 0 || in[0] != 0x88) {
            state.SkipWithError("raw round trip failed");
            break;
        }
    }
    hid_close(h);
}
BENCHMARK(BM_RawHidrawExchange)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same on usbdevfs: a 64-byte bulk OUT packet and its answer on the bridge interface.
void BM_RawUsbfsExchange(benchmark::State& state) {
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return state.SkipWithError("libusb_init failed");
    libusb_device_handle* h = nullptr;
    libusb_device** devs = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &devs);
    for (ssize_t i = 0; i < n && !h; ++i)
        if (libusb_get_device_address(devs[i]) == g.bed->devnum(*g.rawBulk) &&
            libusb_get_bus_number(devs[i]) == g.rawBulk->desc().bus)
            if (libusb_open(devs[i], &h) != 0) h = nullptr;
    if (devs) libusb_free_device_list(devs, 1);
    if (h && libusb_claim_interface(h, 1) != 0) {
        libusb_close(h);
        h = nullptr;
    }
    if (!h) {
        libusb_exit(ctx);
        return state.SkipWithError("cannot open the raw probe's bridge interface");
    }
    unsigned char out[64] = {0x88, 0x22, 1, kEeprom}, in[64];
    int done = 0;
    for (auto _ : state) {
        if (libusb_bulk_transfer(h, 0x02, out, 64, &done, 2000) != 0 ||
            libusb_bulk_transfer(h, 0x82, in, 64, &done, 2000) != 0 || in[0] != 0x88) {
            state.SkipWithError("raw round trip failed");
            break;
        }
    }
    libusb_release_interface(h, 1);
    libusb_close(h);
    libusb_exit(ctx);
}
BENCHMARK(BM_RawUsbfsExchange)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One bootloader packet (get version) and its answer on the bootloader's hidraw node.
void BM_RawBootloaderExchange(benchmark::State& state) {
    hid_device* h = hid_open_path(g.bed->hidrawPath(*g.rawBoot, 0).c_str());
    if (!h) return state.SkipWithError("cannot open the bootloader's hidraw node");
    const bytes p = boot::packet(boot::GetVersion);
    unsigned char out[65] = {0}, in[64];
    std::copy(p.begin(), p.end(), out + 1);
    for (auto _ : state) {
        if (hid_write(h, out, 65) != 65 || hid_read_timeout(h, in, 64, 2000) != 64 || in[1] != boot::Success) {
            state.SkipWithError("raw bootloader round trip failed");
            break;
        }
    }
    hid_close(h);
}
BENCHMARK(BM_RawBootloaderExchange)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A whole row the way an upgrade programs it, on the bootloader's hidraw node: five send-data
// packets, the program command with the last 48 bytes, the row checksum: 7 raw round trips of
// the packets an upgrade is made of. False when the bootloader refused or did not answer.
bool rawRow(hid_device* h, uint8_t row) {
    bytes data(boot::RowSize);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + 1);
    uint8_t sum = 0;
    for (auto b : data) sum = uint8_t(sum + b);
    unsigned char in[64];
    auto exchange = [&](const bytes& p) {
        unsigned char out[65] = {0};
        std::copy(p.begin(), p.end(), out + 1);
        return hid_write(h, out, 65) == 65 && hid_read_timeout(h, in, 64, 2000) == 64;
    };
    for (size_t part = 0; part < 5; ++part)
        if (!exchange(boot::packet(boot::SendData, bytes(data.begin() + long(part * 48),
                                                         data.begin() + long(part * 48 + 48)))) ||
            in[1] != boot::Success)
            return false;
    bytes last{1, row, 0};
    last.resize(3 + 48);
    std::copy(data.begin() + 240, data.end(), last.begin() + 3);
    if (!exchange(boot::packet(boot::ProgramRow, last)) || in[1] != boot::Success) return false;
    return exchange(boot::packet(boot::RowChecksum, {1, row, 0})) && in[4] == uint8_t(0 - sum);
}

void BM_RawBootloaderRow(benchmark::State& state) {
    hid_device* h = hid_open_path(g.bed->hidrawPath(*g.rawBoot, 0).c_str());
    if (!h) return state.SkipWithError("cannot open the bootloader's hidraw node");
    uint8_t row = 0;
    for (auto _ : state)
        if (!rawRow(h, row++)) {
            state.SkipWithError("row not programmed");
            break;
        }
    state.counters["exchanges"] = 7;
    hid_close(h);
}
BENCHMARK(BM_RawBootloaderRow)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- through the public interface -------------------------------------------------------

const std::shared_ptr<virtual_probe>& probeOf(const benchmark::State& state) {
    return state.range(1) ? g.bulk : g.hid;
}

void BM_ApiI2cRead(benchmark::State& state) {
    const auto k = static_cast<unsigned>(state.range(0));
    const auto& probe = probeOf(state);
    if (!openBridge(probe)) return state.SkipWithError("bridge not opened");
    std::vector<unsigned char> out(k + 1);
    const size_t before = probe->requests();
    for (auto _ : state)
        if (g.api->i2cDataTransfer(kEeprom, 0xB, k, nullptr, 0, out.data(), k + 1, 0) != PavixOk) {
            state.SkipWithError("i2cDataTransfer failed");
            break;
        }
    report(state, probe->requests() - before, readFormula(k));
    state.SetBytesProcessed(int64_t(state.iterations()) * k);
}

void BM_ApiI2cWrite(benchmark::State& state) {
    const auto k = static_cast<unsigned>(state.range(0));
    const auto& probe = probeOf(state);
    if (!openBridge(probe)) return state.SkipWithError("bridge not opened");
    std::vector<unsigned char> data(k, 0x5A), out(k + 1);
    data[0] = 0;  // the EEPROM's pointer
    const size_t before = probe->requests();
    for (auto _ : state)
        if (g.api->i2cDataTransfer(kEeprom, 0xA, 0, data.data(), k, out.data(), k + 1, 0) != PavixOk) {
            state.SkipWithError("i2cDataTransfer failed");
            break;
        }
    report(state, probe->requests() - before, writeFormula(k));
    state.SetBytesProcessed(int64_t(state.iterations()) * k);
}

void BM_ApiSpi(benchmark::State& state) {
    const auto k = static_cast<unsigned>(state.range(0));
    const auto& probe = probeOf(state);
    if (!openBridge(probe)) return state.SkipWithError("bridge not opened");
    std::vector<unsigned char> data(k, 0), in(k);
    const size_t before = probe->requests();
    for (auto _ : state)
        if (g.api->spiDataTransfer(0x3, data.data(), in.data(), k, 0) != PavixOk) {
            state.SkipWithError("spiDataTransfer failed");
            break;
        }
    report(state, probe->requests() - before, spiFormula(k));
    state.SetBytesProcessed(int64_t(state.iterations()) * k);
}

// A buffered transaction of a pointer write and an 8-byte read with repeated start and stop:
// start, two appends, execute, stop. Only the execute reaches the probe.
void BM_ApiI2cMultiCommand(benchmark::State& state) {
    const auto& probe = probeOf(state);
    if (!openBridge(probe)) return state.SkipWithError("bridge not opened");
    const unsigned char pointer = 0x04;
    const size_t before = probe->requests();
    for (auto _ : state) {
        if (g.api->i2cStartMultipleTransaction(0) != PavixOk || g.api->i2cAppendCommand(kEeprom, 0x2, &pointer, 1) != PavixOk ||
            g.api->i2cAppendCommand(kEeprom, 0x5 | 0x8, nullptr, 8) != PavixOk || g.api->i2cExecuteCommands() != 2 ||
            g.api->i2cStopMultipleTransaction() != PavixOk) {
            state.SkipWithError("transaction failed");
            break;
        }
    }
    report(state, probe->requests() - before, 1);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"K", "bulk"});
    for (int bulk : {0, 1})
        for (int k : {1, 60, 61, 256, 4096}) b->Args({k, bulk});
    b->UseRealTime()->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_ApiI2cRead)->Apply(sizes);
BENCHMARK(BM_ApiI2cWrite)->Apply(sizes);
BENCHMARK(BM_ApiSpi)->Apply(sizes);
BENCHMARK(BM_ApiI2cMultiCommand)->ArgNames({"K", "bulk"})->Args({9, 0})->Args({9, 1})->UseRealTime()->Unit(
    benchmark::kMicrosecond);

// ---- a whole upgrade ----------------------------------------------------------------------

// Bootloader exchanges an upgrade of `img` answers, from the bootloader's protocol: open()
// reads version and metadata (2); the upgrade reads the version (1), asks for application 1
// and, as it is not the active one, application 0 (2), activates application 1 (1), erases
// application 0's metadata row (1), programs each row (6 packets, 1 for a row whose first 256
// bytes are zero, which is erased), verifies the first row once at once (1) and every row in
// the verify pass (1 each), activates application 0 (1) and the remembered one (1); the stop
// is not answered.
size_t upgradeFormula(const gen::image& img) {
    size_t r = 2 + 1 + 2 + 1 + 1 + 1 + 1 + 1;
    for (const auto& row : img.goodRows()) {
        bool zero = true;
        for (size_t i = 0; i < row.data.size() && i < 256; ++i) zero &= row.data[i] == 0;
        r += (zero ? 1 : 6) + 1;
    }
    return r;
}

// The raw round trip of the packets an upgrade is made of, measured right next to the upgrade
// (half of it before, half after): on a shared machine the cost of a round trip follows the
// load of the moment, so a floor taken from another moment of the run says little. `rows`
// whole rows on the raw bootloader; adds their time and exchanges to the totals.
bool rawRowsBeside(size_t rows, double& seconds, size_t& exchanges) {
    hid_device* h = hid_open_path(g.bed->hidrawPath(*g.rawBoot, 0).c_str());
    if (!h) return false;
    bool ok = true;
    const auto start = clock_type::now();
    for (size_t i = 0; i < rows && ok; ++i) ok = rawRow(h, uint8_t(i));
    seconds += std::chrono::duration<double>(clock_type::now() - start).count();
    exchanges += 7 * rows;
    hid_close(h);
    return ok;
}

// upgradeFw(nullptr) of an opened probe with an image of N rows, from the call to the probe's
// return under its new firmware. Counters: R the bootloader's answered exchanges, formula the
// least the protocol allows, record_open the exchanges of the device list's own open of the
// bootloader (0 or 2, whichever side takes its key first), probe_exchanges the packets the
// probe took before it left (the bootloader start).
void BM_ApiUpgrade(benchmark::State& state) {
    const auto rows = static_cast<size_t>(state.range(0));
    gen::tallvex_options opt = gen::appWithRows(rows);
    opt.major = 3;
    opt.minor = 4;
    opt.build = 567;
    const auto img = gen::tallvexImage(opt);
    g.folder->store(img);
    size_t answered = 0, probeSide = 0, recordOpen = 0;
    std::string codes;  // packets per command code of the last upgrade, when they differ
    // Rows of raw packets on each side of an upgrade: together about its exchanges, at least
    // 100 rows, so that a short upgrade still gets a round trip worth the name (a few in the
    // brief CI run).
    const size_t besideRows = smoke() ? 2 : std::max<size_t>(50, (upgradeFormula(img) + 13) / 14);
    double rawSeconds = 0;
    size_t rawExchanges = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto probe = virtual_probe::latest(g.upgrade);
        const bool ok = openBridge(probe);
        const size_t before = probe->requests();
        if (!rawRowsBeside(besideRows, rawSeconds, rawExchanges)) {
            state.SkipWithError("raw rows beside the upgrade failed");
            break;
        }
        state.ResumeTiming();
        if (!ok || g.api->upgradeFw(nullptr) != PavixOk) {
            state.SkipWithError("upgrade failed");
            break;
        }
        state.PauseTiming();
        g.opened.clear();  // the probe left; its handle went with it
        probeSide = probe->requests() - before;
        auto boot = probe->successor();
        answered = boot ? boot->modelAs<bootloader_model>().answered() : 0;
        // The device list's record of a newly arrived bootloader opens it for its version
        // (version and metadata) when it gets the bootloader's key before the upgrade does.
        const size_t metadata = boot ? boot->modelAs<bootloader_model>().count(boot::GetMetadata) : 0;
        recordOpen = metadata > 1 ? 2 * (metadata - 1) : 0;
        codes.clear();
        if (boot && answered != upgradeFormula(img) + recordOpen)
            for (const auto& [code, n] : boot->modelAs<bootloader_model>().counts())
                codes += " " + std::to_string(code) + "x" + std::to_string(n);
        if (!rawRowsBeside(besideRows, rawSeconds, rawExchanges)) {
            state.SkipWithError("raw rows beside the upgrade failed");
            break;
        }
        state.ResumeTiming();
    }
    state.counters["R"] = double(answered);
    state.counters["formula"] = double(upgradeFormula(img));
    state.counters["probe_exchanges"] = double(probeSide);
    state.counters["record_open"] = double(recordOpen);
    if (rawExchanges) state.counters["raw_rt"] = rawSeconds / double(rawExchanges);
    if (answered != upgradeFormula(img) + recordOpen) state.SetLabel("exchanges differ from the formula:" + codes);
}
BENCHMARK(BM_ApiUpgrade)->ArgName("rows")->Apply([](benchmark::internal::Benchmark* b) {
    b->Arg(3);
    if (!smoke()) b->Arg(487);
    b->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
});

}  // namespace

int main(int argc, char** argv) {
    if (int rc = reexecUnderPreload(argc, argv)) return rc;
    int rc = 0;
    {
        gen::firmware_folder folder;
        g.folder = &folder;
        folder.store(gen::tallvexImage(gen::appWithRows(3)));
        testbed bed;
        g.bed = &bed;
        const std::string tag = std::to_string(::getpid());
        g.hid = plugFamily("Tallvex3", kHidPid, "TH" + tag, 1);
        g.bulk = plugFamily("Tallvex3", kBulkPid, "TB" + tag, 2);
        g.rawHid = plugFamily("Tallvex3", kHidPid, "RH" + tag, 3);
        g.rawBulk = plugFamily("Tallvex3", kBulkPid, "RB" + tag, 4);
        g.rawBoot = plugFamily("Tallvex Bootloader", 0, "RL" + tag, 5);
        g.rawBoot->modelAs<bootloader_model>().setActiveApp(1);
        g.upgrade = plugFamily("Tallvex3", kHidPid, "UP-" + tag, 6);
        for (const auto& p : {g.hid, g.bulk, g.rawHid, g.rawBulk}) {
            pavix_bench::tallvex3_version v;
            v.protocol_major = 2;
            fw(p).setVersion(v);
            fw(p).setEepromWriteTime(std::chrono::milliseconds(0));  // no write time to poll through
        }
        hid_init();
        g.api = createPavix();
        PavixProps props{folder.path().c_str(), false};
        if (g.api->initialize(PavixDevCmsisDap | PavixDevTallvex3, &props) != PavixOk) {
            std::fprintf(stderr, "initialize failed\n");
            rc = 1;
        } else {
            // The hot-plug thread's first rescans (one per probe already attached) are over
            // before anything is timed.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            benchmark::Initialize(&argc, argv);
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
        }
        g.api->exit();
        g.api = nullptr;
        hid_exit();
        g = bench_state{};
    }
    return rc;
}
