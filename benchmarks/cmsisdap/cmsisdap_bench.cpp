// Round-trip time of each CMSIS-DAP operation (one command, one checked answer) against the
// third-generation model's CMSIS-DAP interface: in process and through the real hidapi and
// libusb on the umockdev bench, over HID and bulk. Run it plainly: it puts itself under the
// umockdev preload.
#include "DeviceMgr/backends/hidapi_deviceobj.h"
#include "DeviceMgr/devices/cmsisdap.h"
#include "DeviceMgr/interfaces/transport_bulk.h"
#include "DeviceMgr/interfaces/transport_hid.h"
#include "inproc/inproc_device.h"
#include "model/families.h"
#include "model/generic_probes.h"
#include "transport/libusb_test_device.h"
#include "umockdev/mock_env.h"
#include "umockdev/testbed.h"

#include <benchmark/benchmark.h>
#include <hidapi/hidapi.h>
#include <libusb.h>

#include <functional>
#include <mutex>
#include <unistd.h>

using morvane::devices::cmsisdap;
using morvane::devices::usb_transport;
using namespace pavix_bench;

namespace {

testbed* g_bench = nullptr;
// Created in main after both probes are plugged, and shared by every libusbBulk run.
libusb_context* g_ctx = nullptr;
// Both descriptors are filled in main before registration, and each benchmark builds its probe or
// enumeration from them.
probe_desc g_hid_desc, g_bulk_desc;

// An operation pairs a registered benchmark name with a call that issues one command through a
// cmsisdap object.
struct operation {
    const char* name;
    std::function<void(cmsisdap&)> run;
};

// Main registers each entry four times, once per attachment and transport.
const operation kOperations[] = {
    {"DAP_Info",
     [](cmsisdap& c) {
         std::string text;
         unsigned int number;
         // The returned text and number are discarded; only the exchange itself is timed.
         c.info(0x04, text, number);
     }},
    {"DAP_HostStatus", [](cmsisdap& c) { c.hostStatus(cmsisdap::CMSIS_DAP_CONNECT, cmsisdap::CMSIS_DAP_OFF); }},
    {"DAP_Connect", [](cmsisdap& c) { c.connect(cmsisdap::CMSIS_DAP_DEFAULT_PORT); }},
    {"DAP_Disconnect", [](cmsisdap& c) { c.disconnect(); }},
};

// Returns {out, in} for interface 0. IN endpoints fill the second member and all others fill the
// first; with several endpoints of one direction, the last one wins, and a missing direction stays
// 0.
std::pair<uint8_t, uint8_t> endpointsOf(const probe_desc& d) {
    std::pair<uint8_t, uint8_t> e{0, 0};
    for (const auto& ep : d.findInterface(0)->endpoints) (ep.in() ? e.second : e.first) = ep.address;
    return e;
}

void run(benchmark::State& state, const operation& op, const std::shared_ptr<usb_transport>& t,
         morvane::logger::logmgr& log) {
    // The cmsisdap object is built once per run, outside the timed loop.
    cmsisdap c(t, log);
    try {
        for (auto _ : state) op.run(c);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void inprocHid(benchmark::State& state, const operation* op) {
    morvane::logger::logmgr log;
    // Every run gets a fresh in-process probe from the same descriptor.
    auto dev = std::make_shared<inproc_usbdevice>(makeProbe(g_hid_desc), 0);
    auto t = std::make_shared<morvane::devices::transport_hid>(dev, log);
    t->open();
    run(state, *op, t, log);
}

void inprocBulk(benchmark::State& state, const operation* op) {
    morvane::logger::logmgr log;
    auto dev = std::make_shared<inproc_usbdevice>(makeProbe(g_bulk_desc), 0);
    dev->open();
    dev->setConfiguration(1);
    const auto ep = endpointsOf(g_bulk_desc);
    run(state, *op, std::make_shared<morvane::devices::transport_bulk>(dev, log, ep.first, ep.second), log);
}

void hidapiHid(benchmark::State& state, const operation* op) {
    morvane::logger::logmgr log;
    std::recursive_mutex scan;
    hid_device_info* list = hid_enumerate(g_hid_desc.vid, g_hid_desc.pid);
    const hid_device_info* entry = list;
    while (entry && entry->interface_number != 0) entry = entry->next;
    if (!entry) {
        hid_free_enumeration(list);
        return state.SkipWithError("interface 0 not listed");
    }
    auto dev = std::make_shared<morvane::devices::hidapi_deviceobj>(log, scan, entry, "", "default");
    // The list is freed only after the device object has been constructed from the entry.
    hid_free_enumeration(list);
    auto t = std::make_shared<morvane::devices::transport_hid>(dev, log);
    t->open();
    run(state, *op, t, log);
    t->close();
}

void libusbBulk(benchmark::State& state, const operation* op) {
    morvane::logger::logmgr log;
    auto dev = std::make_shared<transport_test::libusb_test_device>(g_ctx, g_bulk_desc.vid, g_bulk_desc.pid, 0);
    dev->open();
    dev->setConfiguration(1);
    const auto ep = endpointsOf(g_bulk_desc);
    run(state, *op, std::make_shared<morvane::devices::transport_bulk>(dev, log, ep.first, ep.second), log);
    dev->close();
}

}  // namespace

int main(int argc, char** argv) {
    if (int rc = reexecUnderPreload(argc, argv)) return rc;
    // The family file is read once, and both descriptors come from the same data.
    const auto families = readFamilies(defaultDevdbPath());
    g_hid_desc = familyProbe(families, "Tallvex3", 0xF151);
    g_hid_desc.ports = {2};
    g_bulk_desc = familyProbe(families, "Tallvex3", 0xF152);
    g_bulk_desc.ports = {3};
    // The registered pointers point into the static table, so they stay valid for the whole
    // program.
    for (const auto& op : kOperations) {
        const std::string n = op.name;
        benchmark::RegisterBenchmark(("Inproc/Hid/" + n).c_str(), inprocHid, &op);
        benchmark::RegisterBenchmark(("Inproc/Bulk/" + n).c_str(), inprocBulk, &op);
        // The hidapi and libusb paths are timed in real time; the in-process ones use the default
        // CPU time.
        benchmark::RegisterBenchmark(("Hidapi/Hid/" + n).c_str(), hidapiHid, &op)->UseRealTime();
        benchmark::RegisterBenchmark(("Libusb/Bulk/" + n).c_str(), libusbBulk, &op)->UseRealTime();
    }
    {
        testbed bench;
        g_bench = &bench;
        auto hidProbe = makeProbe(g_hid_desc);
        auto bulkProbe = makeProbe(g_bulk_desc);
        bench.plug(hidProbe);
        bench.plug(bulkProbe);
        hid_init();
        // Failing to create the libusb context exits with 2 before any benchmark runs.
        if (libusb_init(&g_ctx) != 0) return 2;
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        libusb_exit(g_ctx);
        hid_exit();
    }
    return 0;
}
