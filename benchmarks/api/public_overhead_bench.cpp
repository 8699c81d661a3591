// The public interface's own cost per command on the in-process bus, where the wire costs
// next to nothing: a 1-byte I2C read and a voltage measurement of the third-generation probe
// through Pavix, next to the bare write+read of the same packet on the library's USB device
// object. Counter "exchanges": packets the firmware model took per call.
// The BM_Pair benchmarks are the ones to compare: each runs the public call and its bare
// exchange in alternating blocks inside one timing loop, so both figures come from the same
// moment of a run on a loaded machine (separate entries run seconds apart can differ by 2x on
// load alone). Counters public_ns / bare_ns (wall) and public_cpu_ns / bare_cpu_ns (this
// thread's CPU) are per call, the median over the blocks; the script takes their ratio.
#include "Pavix/Pavix.h"
#include "devicemgr/inproc_backend.h"
#include "inproc/inproc_bus.h"
#include "inproc/inproc_device.h"
#include "model/families.h"
#include "model/generic_probes.h"
#include "model/tallvex3_model.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

using namespace pavix_bench;

namespace {

constexpr uint8_t kEeprom = tallvex3_model::kEepromAddress;

std::shared_ptr<virtual_probe> newProbe(uint16_t pid, const std::string& serial) {
    auto d = familyProbe(readFamilies(defaultDevdbPath()), "Tallvex3", pid);
    d.serial = serial;
    auto p = makeProbe(d);
    auto& fw = p->modelAs<tallvex3_model>();
    tallvex3_version v;
    v.protocol_major = 2;
    fw.setVersion(v);
    tallvex3_capabilities caps;
    caps.flags = 0x33;    // I2C, SPI, switchable supply, voltage meter
    caps.voltage = 0x05;  // 1800 and 3300 mV
    fw.setCapabilities(caps);
    return p;
}

// The library on an in-process bus with one probe, its bridge opened.
struct public_rig {
    std::shared_ptr<inproc_bus> bus = std::make_shared<inproc_bus>();
    std::shared_ptr<virtual_probe> probe;
    Pavix* api = nullptr;
    bool ok = false;

    explicit public_rig(bool bulk) {
        probe = newProbe(bulk ? 0xF152 : 0xF151, bulk ? "OVB" : "OVH");
        bus->plug(probe);
        morvane::devices::device_manager_dir::setBackendFactory(pavix_orch::inprocBackends(bus));
        api = createPavix();
        if (api->initialize(PavixDevCmsisDap | PavixDevTallvex3, nullptr) != PavixOk) return;
        const std::string name = "Tallvex3-" + probe->desc().serial;
        for (int i = 0; i < 300 && !ok; ++i) {
            ok = api->openDevice(name.c_str()) >= 0;
            if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~public_rig() {
        if (api) api->exit();
        morvane::devices::device_manager_dir::resetBackendFactory();
        bus->unplug(*probe);
    }
    public_rig(const public_rig&) = delete;
    public_rig& operator=(const public_rig&) = delete;
};

// The bare exchange on the library's USB device object: one packet out, its answer in.
struct bare_rig {
    std::shared_ptr<virtual_probe> probe;
    std::shared_ptr<inproc_usbdevice> dev;
    std::shared_ptr<morvane::devices::hiddevice> hid;
    bool bulk;

    explicit bare_rig(bool b) : bulk(b) {
        probe = newProbe(bulk ? 0xF152 : 0xF151, bulk ? "BAB" : "BAH");
        dev = std::make_shared<inproc_usbdevice>(probe, 1);
        if (bulk) {
            dev->open();
            dev->setConfiguration(1);
        } else {
            hid = dev->getHIDDevice();
            hid->open();
        }
    }
    // The packet as the library sends it: a full report or a 64-byte bulk packet.
    void exchange(const std::vector<unsigned char>& packet, std::vector<unsigned char>& answer) {
        if (bulk) {
            dev->sendBulkPacket(0x02, packet, 1000);
            dev->receiveBulkPacket(0x82, answer, 1000);
        } else {
            hid->writeReport(packet, 1000);
            hid->readReport(answer, 1000);
        }
    }
};

std::vector<unsigned char> padded(std::vector<unsigned char> p) {
    p.resize(64, 0);
    return p;
}

void perCall(benchmark::State& state, size_t before, size_t after) {
    state.counters["exchanges"] = state.iterations() ? double(after - before) / double(state.iterations()) : 0.0;
}

void BM_PublicI2cRead1(benchmark::State& state) {
    public_rig rig(state.range(0) != 0);
    if (!rig.ok) return state.SkipWithError("bridge not opened");
    unsigned char out[2];
    const size_t before = rig.probe->requests();
    for (auto _ : state)
        if (rig.api->i2cDataTransfer(kEeprom, 0xB, 1, nullptr, 0, out, 2, 0) != PavixOk) {
            state.SkipWithError("i2cDataTransfer failed");
            break;
        }
    perCall(state, before, rig.probe->requests());
}
BENCHMARK(BM_PublicI2cRead1)->ArgName("bulk")->Arg(0)->Arg(1);

void BM_BareI2cRead1(benchmark::State& state) {
    bare_rig rig(state.range(0) != 0);
    const auto packet = padded({0x88, 0x22, 1, kEeprom});
    std::vector<unsigned char> answer;
    for (auto _ : state) {
        rig.exchange(packet, answer);
        if (answer.size() < 4 || answer[0] != 0x88 || answer[1] != 0) state.SkipWithError("bad answer");
    }
}
BENCHMARK(BM_BareI2cRead1)->ArgName("bulk")->Arg(0)->Arg(1);

void BM_PublicGetVoltage(benchmark::State& state) {
    public_rig rig(state.range(0) != 0);
    if (!rig.ok) return state.SkipWithError("bridge not opened");
    int mv = 0;
    const size_t before = rig.probe->requests();
    for (auto _ : state)
        if (rig.api->getVoltage(&mv, 0) != PavixOk) {
            state.SkipWithError("getVoltage failed");
            break;
        }
    perCall(state, before, rig.probe->requests());
}
BENCHMARK(BM_PublicGetVoltage)->ArgName("bulk")->Arg(0)->Arg(1);

void BM_BareGetPower(benchmark::State& state) {
    bare_rig rig(state.range(0) != 0);
    const auto packet = padded({0x84, 0x11});
    std::vector<unsigned char> answer;
    for (auto _ : state) {
        rig.exchange(packet, answer);
        if (answer.size() < 2 || answer[0] != 0x84 || answer[1] != 0) state.SkipWithError("bad answer");
    }
}
BENCHMARK(BM_BareGetPower)->ArgName("bulk")->Arg(0)->Arg(1);

// Wall and this thread's CPU time, in ns.
struct stamp {
    double wall, cpu;
    static stamp now() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        const double cpu = double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
        const double wall =
            double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
        return {wall, cpu};
    }
};

// Calls per block (a few hundred microseconds): long enough that the clock reads around a block
// weigh nothing and each side runs warm, short enough that a burst of load on the machine
// falls on both sides alike. With 32 the public call ran cold after each bare block.
constexpr int kBlock = 256;

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    const auto mid = v.begin() + long(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

// One public call and its bare exchange, timed in alternating blocks; the order of the two
// blocks flips every iteration so that neither always runs right after the other's warm-up.
template <class Public, class Bare>
void pairLoop(benchmark::State& state, public_rig& rig, Public&& publicCall, Bare&& bareCall) {
    // Per-call figures of each block: the medians keep a burst of load on one block out.
    std::vector<double> pubWall, pubCpu, bareWall, bareCpu;
    size_t calls = 0;
    const size_t before = rig.probe->requests();
    bool publicFirst = true;
    // One block of `call`, its per-call wall and CPU figures appended to `wall` and `cpu`.
    auto block = [](auto& call, std::vector<double>& wall, std::vector<double>& cpu) {
        const stamp a = stamp::now();
        for (int i = 0; i < kBlock; ++i)
            if (!call()) return false;
        const stamp b = stamp::now();
        wall.push_back((b.wall - a.wall) / kBlock);
        cpu.push_back((b.cpu - a.cpu) / kBlock);
        return true;
    };
    auto runPublic = [&] { return block(publicCall, pubWall, pubCpu); };
    auto runBare = [&] { return block(bareCall, bareWall, bareCpu); };
    for (auto _ : state) {
        const bool ok = publicFirst ? runPublic() && runBare() : runBare() && runPublic();
        if (!ok) {
            state.SkipWithError("call failed or bad answer");
            break;
        }
        publicFirst = !publicFirst;
        calls += kBlock;
    }
    if (!calls) return;
    state.counters["public_ns"] = median(pubWall);
    state.counters["bare_ns"] = median(bareWall);
    state.counters["public_cpu_ns"] = median(pubCpu);
    state.counters["bare_cpu_ns"] = median(bareCpu);
    state.counters["exchanges"] = double(rig.probe->requests() - before) / double(calls);
}

void BM_PairI2cRead1(benchmark::State& state) {
    const bool bulk = state.range(0) != 0;
    public_rig rig(bulk);
    if (!rig.ok) return state.SkipWithError("bridge not opened");
    bare_rig bare(bulk);
    unsigned char out[2];
    const auto packet = padded({0x88, 0x22, 1, kEeprom});
    std::vector<unsigned char> answer;
    pairLoop(
        state, rig, [&] { return rig.api->i2cDataTransfer(kEeprom, 0xB, 1, nullptr, 0, out, 2, 0) == PavixOk; },
        [&] {
            bare.exchange(packet, answer);
            return answer.size() >= 4 && answer[0] == 0x88 && answer[1] == 0;
        });
}
BENCHMARK(BM_PairI2cRead1)->ArgName("bulk")->Arg(0)->Arg(1);

void BM_PairGetVoltage(benchmark::State& state) {
    const bool bulk = state.range(0) != 0;
    public_rig rig(bulk);
    if (!rig.ok) return state.SkipWithError("bridge not opened");
    bare_rig bare(bulk);
    int mv = 0;
    const auto packet = padded({0x84, 0x11});
    std::vector<unsigned char> answer;
    pairLoop(
        state, rig, [&] { return rig.api->getVoltage(&mv, 0) == PavixOk; },
        [&] {
            bare.exchange(packet, answer);
            return answer.size() >= 2 && answer[0] == 0x84 && answer[1] == 0;
        });
}
BENCHMARK(BM_PairGetVoltage)->ArgName("bulk")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
