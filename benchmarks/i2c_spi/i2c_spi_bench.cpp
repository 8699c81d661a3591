// Time of one bridge exchange (a 1-byte I2C read with start and stop) and of 256 EEPROM bytes
// written (5 exchanges) and read (an address write and 5 reads), on each USB path, in process
// and through the real hidapi and libusb under umockdev. Compare the transfers with their
// exchange count times one exchange.
// Run it plainly: it puts itself under the umockdev preload.
#include "DeviceMgr/backends/hidapi_deviceobj.h"
#include "DeviceMgr/database/devicedb_config.h"
#include "DeviceMgr/database/devicedb_device.h"
#include "DeviceMgr/devices/tallvex_bulk.h"
#include "DeviceMgr/devices/tallvex_hid.h"
#include "DeviceMgr/interfaces/tallvex3_i2c_spi_bridge_interface.h"
#include "inproc/inproc_device.h"
#include "model/families.h"
#include "model/generic_probes.h"
#include "model/tallvex3_model.h"
#include "transport/libusb_test_device.h"
#include "umockdev/mock_env.h"
#include "umockdev/testbed.h"

#include <benchmark/benchmark.h>
#include <hidapi/hidapi.h>
#include <libusb.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

using namespace pavix_bench;
using namespace morvane::devicemgrapi;
using morvane::devices::tallvex3_i2c_spi_bridge_interface;
using morvane::devices::tallvex_common;

namespace {

// Every benchmark below addresses the model's EEPROM at this address.
constexpr uint8_t kEeprom = tallvex3_model::kEepromAddress;
enum class path { hid, bulk };
enum class attach { inproc, umockdev };

probe_desc tallvex3(path p) {
    return familyProbe(readFamilies(defaultDevdbPath()), "Tallvex3", p == path::hid ? 0xF151 : 0xF152);
}

testbed* g_bench = nullptr;
// Umockdev rigs share the model that is plugged on their path; in-process rigs build a model of
// their own.
std::shared_ptr<tallvex3_model> g_hid_model, g_bulk_model;

// A bridge, enabled, on one attachment and path, on the device the factory would make.
struct bridge_rig {
    // Members are destroyed in reverse order, so the record, declared first, outlives the
    // configuration that refers to it.
    morvane::devices::devicedb_device record{"Tallvex3"};  // the configuration points into it
    morvane::logger::logmgr log;
    std::recursive_mutex scan;
    // Created only for the umockdev bulk attachment; the destructor exits it last, after the
    // device using it is gone.
    libusb_context* ctx = nullptr;
    std::shared_ptr<tallvex3_model> model;
    std::shared_ptr<virtual_probe> probe;
    std::shared_ptr<morvane::devices::usbdevice> usb;
    std::unique_ptr<tallvex_common> device;
    std::unique_ptr<tallvex3_i2c_spi_bridge_interface> bridge;

    bridge_rig(attach a, path p) {
        if (a == attach::inproc) {
            probe_desc d = tallvex3(p);
            model = std::make_shared<tallvex3_model>(&d);
            probe = makeProbe(d, model);
            // The bridge lives on interface 1 of the device.
            usb = std::make_shared<inproc_usbdevice>(probe, 1);
        } else if (p == path::hid) {
            model = g_hid_model;
            hid_device_info* list = hid_enumerate(0x04B4, 0xF151);
            const hid_device_info* mine = nullptr;
            for (const hid_device_info* i = list; i; i = i->next)
                if (i->interface_number == 1) mine = i;
            if (mine) usb = std::make_shared<morvane::devices::hidapi_deviceobj>(log, scan, mine, "", "default");
            hid_free_enumeration(list);
            // If no entry matches, the constructor throws before any device is built.
            if (!usb) throw std::runtime_error("bridge interface not listed");
        } else {
            model = g_bulk_model;
            if (libusb_init(&ctx) != 0) throw std::runtime_error("libusb_init");
            usb = std::make_shared<transport_test::libusb_test_device>(ctx, 0x04B4, 0xF152, 1, true);
        }
        auto config = std::make_shared<morvane::devices::devicedb_config>(
            &record, "Tallvex3", "TL3", 0x04B4, p == path::hid ? 0xF151 : 0xF152, p == path::hid ? "hid" : "bulk", 1, 0,
            std::map<std::string, std::string>{}, "tallvex3_kits");
        // The bulk device takes 0x82 as its IN endpoint and 0x02 as its OUT endpoint.
        if (p == path::hid) device = std::make_unique<morvane::devices::tallvex_hid>(usb, log, config, nullptr);
        else device = std::make_unique<morvane::devices::tallvex_bulk>(usb, log, config, nullptr, 0x82, 0x02);
        // The device must be open before the bridge is built on it, and the bridge is enabled
        // before any transfer.
        device->open();
        bridge = std::make_unique<tallvex3_i2c_spi_bridge_interface>(device.get(), 0);
        bridge->enable();
        // Back-to-back writes: no write time to poll through.
        model->setEepromWriteTime(std::chrono::milliseconds(0));
    }
    // Teardown goes bridge, device, transport, then context: each one is released before the
    // object it was built on.
    ~bridge_rig() {
        bridge.reset();
        device.reset();
        usb.reset();
        if (ctx) libusb_exit(ctx);
    }
    bridge_rig(const bridge_rig&) = delete;
    bridge_rig& operator=(const bridge_rig&) = delete;
};

void exchange(benchmark::State& state, attach a, path p) {
    bridge_rig rig(a, p);
    // A one-byte buffer makes each read a single one-byte exchange.
    bytes one(1);
    bool ack = false;
    for (auto _ : state) {
        rig.bridge->i2cReadData(i2c_start, i2c_stop, kEeprom, one, ack);
        if (!ack) return state.SkipWithError("no ack");
    }
    state.counters["exchanges"] = 1;
}

void write256(benchmark::State& state, attach a, path p) {
    bridge_rig rig(a, p);
    bytes data(256, 0x5A), acks;
    // The buffer holds 256 bytes of 0x5A except byte 0, which is 0.
    data[0] = 0;
    bool ack = false;
    for (auto _ : state) {
        rig.bridge->i2cSendData(i2c_start, i2c_stop, kEeprom, data, ack, acks);
        if (!ack) return state.SkipWithError("no ack");
    }
    // The counters are fixed per benchmark, not measured, so compare each benchmark's time against
    // its count times the exchange time.
    state.counters["exchanges"] = 5;
}

// One write packet: a 1-byte write with start and stop.
void write1(benchmark::State& state, attach a, path p) {
    bridge_rig rig(a, p);
    bytes data{0}, acks;
    bool ack = false;
    for (auto _ : state) {
        rig.bridge->i2cSendData(i2c_start, i2c_stop, kEeprom, data, ack, acks);
        if (!ack) return state.SkipWithError("no ack");
    }
    state.counters["exchanges"] = 1;
}

void read256(benchmark::State& state, attach a, path p) {
    bridge_rig rig(a, p);
    bytes pointer{0}, got(256), acks;
    bool ack = false;
    for (auto _ : state) {
        // No stop is sent after the address write, so the read that follows begins with a restart.
        rig.bridge->i2cSendData(i2c_start, i2c_no_stop, kEeprom, pointer, ack, acks);
        rig.bridge->i2cReadData(i2c_restart, i2c_stop, kEeprom, got, ack);
        if (!ack) return state.SkipWithError("no ack");
    }
    // One address write plus five reads.
    state.counters["exchanges"] = 6;
}

// In-process variants are timed in CPU time; the umockdev variants below use real time because the
// exchanges wait on other threads.
BENCHMARK_CAPTURE(exchange, InprocHid, attach::inproc, path::hid);
BENCHMARK_CAPTURE(exchange, InprocBulk, attach::inproc, path::bulk);
BENCHMARK_CAPTURE(write1, InprocHid, attach::inproc, path::hid);
BENCHMARK_CAPTURE(write1, InprocBulk, attach::inproc, path::bulk);
BENCHMARK_CAPTURE(write256, InprocHid, attach::inproc, path::hid);
BENCHMARK_CAPTURE(write256, InprocBulk, attach::inproc, path::bulk);
BENCHMARK_CAPTURE(read256, InprocHid, attach::inproc, path::hid);
BENCHMARK_CAPTURE(read256, InprocBulk, attach::inproc, path::bulk);
BENCHMARK_CAPTURE(exchange, HidrawHid, attach::umockdev, path::hid)->UseRealTime();
BENCHMARK_CAPTURE(exchange, UsbfsBulk, attach::umockdev, path::bulk)->UseRealTime();
BENCHMARK_CAPTURE(write1, HidrawHid, attach::umockdev, path::hid)->UseRealTime();
BENCHMARK_CAPTURE(write1, UsbfsBulk, attach::umockdev, path::bulk)->UseRealTime();
BENCHMARK_CAPTURE(write256, HidrawHid, attach::umockdev, path::hid)->UseRealTime();
BENCHMARK_CAPTURE(write256, UsbfsBulk, attach::umockdev, path::bulk)->UseRealTime();
BENCHMARK_CAPTURE(read256, HidrawHid, attach::umockdev, path::hid)->UseRealTime();
BENCHMARK_CAPTURE(read256, UsbfsBulk, attach::umockdev, path::bulk)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (int rc = reexecUnderPreload(argc, argv)) return rc;
    {
        testbed bench;
        g_bench = &bench;
        probe_desc h = tallvex3(path::hid);
        probe_desc b = tallvex3(path::bulk);
        // The shared models are created before their probes are plugged, so umockdev rigs drive
        // the same model the bench exposes.
        g_hid_model = std::make_shared<tallvex3_model>(&h);
        g_bulk_model = std::make_shared<tallvex3_model>(&b);
        auto hp = makeProbe(h, g_hid_model);
        auto bp = makeProbe(b, g_bulk_model);
        bench.plug(hp);
        bench.plug(bp);
        hid_init();
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        hid_exit();
    }
    // The models are released only after the testbed and its plugged probes have been destroyed.
    g_hid_model.reset();
    g_bulk_model.reset();
    return 0;
}
