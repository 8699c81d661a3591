// The public interface's own cost per command on the in-process bus, where the wire costs
// next to nothing: a 1-byte I2C read and a voltage measurement of the third-generation probe
// through Pavix, next to the bare write+read of the same packet on the library's USB device
// object. Counter "exchanges": packets the firmware model took per call.
#include "Pavix/Pavix.h"
#include "devicemgr/inproc_backend.h"
#include "inproc/inproc_bus.h"
#include "inproc/inproc_device.h"
#include "model/families.h"
#include "model/generic_probes.h"
#include "model/tallvex3_model.h"

#include <benchmark/benchmark.h>

#include <chrono>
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

}  // namespace

BENCHMARK_MAIN();
