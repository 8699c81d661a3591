// Bulk round trip (one 64-byte packet out, its answer in) against a virtual probe: through
// libusb_deviceobj, and through raw libusb calls for comparison. Run under umockdev-wrapper.
#include "DeviceMgr/backends/libusb_devicemgr.h"
#include "DeviceMgr/backends/libusb_deviceobj.h"
#include "DeviceMgr/device_manager_dir.h"
#include "DeviceMgr/devices/usbhardwaredev.h"
#include "support/fake_hardware.h"
#include "umockdev/bench_fixture.h"

#include <benchmark/benchmark.h>

#include <libusb.h>

#include <cstdio>
#include <list>
#include <map>
#include <memory>

using morvane::devices::device_manager_dir;
using morvane::devices::libusb_deviceobj;

namespace {

// The probe that main plugs into the testbed: the DAPLink family, built from the default device
// database.
pavix_bench::probe_desc dapLink() {
    return pavix_bench::familyProbe(pavix_bench::readFamilies(pavix_bench::defaultDevdbPath()), "DAPLink", 0);
}

// Times the round trip through the library's own path: a device directory, discovery, then the
// device object's bulk calls. The inner block makes sure the object, the hardware wrapper, the
// directory and the backend scope are all released before `log`, which they were given, goes out
// of scope.
void BM_DeviceObjectRoundTrip(benchmark::State& state) {
    morvane::logger::logmgr log;
    {
        morvane::devices::backend_factory f;
        // This factory connects a single libusb manager, registered as "jlink", so the directory's
        // discovery runs through libusb alone.
        f.createManagers = [](device_manager_dir& dir, morvane::logger::logmgr& l,
                              const std::shared_ptr<morvane::devices::param_db>& params, std::recursive_mutex& scan) {
            dir.connectHardwareManager("jlink", std::make_shared<morvane::devices::libusb_devicemgr>(
                                                    l, device_manager_dir::ID_LIBUSB_MGR, params, scan));
        };
        pavix_test::scoped_backends backends(f);
        std::map<std::string, std::string> props{{"supported_devices", "0x00000000"}, {"hid_access_mode", "default"}};
        auto dir = device_manager_dir::create("transport_lib", log, props);
        dir->initialize();
        std::list<std::shared_ptr<morvane::devicemgrapi::hardware_device_api>> devices;
        dir->getConnectedProgrammingDevices(devices);
        // Exactly one device is expected: the probe main plugged in. Any other count skips the
        // benchmark rather than timing the wrong device.
        if (devices.size() != 1) {
            state.SkipWithError("the virtual probe was not found");
            return;
        }
        auto usb = std::dynamic_pointer_cast<morvane::devices::usbhardwaredev>(devices.front());
        auto obj = std::dynamic_pointer_cast<libusb_deviceobj>(usb->getUsbDevice());
        // Drops the list's references, so the resets after the loop release the device's last
        // holders in this function.
        devices.clear();
        obj->open();
        obj->setConfiguration(1);
        // One full 64-byte packet of 0x5A filler with the request code in byte 0. The same packet
        // is sent in every iteration.
        std::vector<unsigned char> out(64, 0x5A), in;
        out[0] = 0x60;
        for (auto _ : state) {
            // One send and one receive per iteration, so the time per iteration is one round trip.
            // Endpoint 0x82 has bit 7 set, which USB uses to mark an IN endpoint.
            obj->sendBulkPacket(0x01, out, 1000);
            obj->receiveBulkPacket(0x82, in, 1000);
            benchmark::DoNotOptimize(in.data());
        }
        // The device is closed while its object is still held, and only then are the pointers
        // reset.
        obj->close();
        obj.reset();
        usb.reset();
        dir.reset();
    }
}
BENCHMARK(BM_DeviceObjectRoundTrip)->Unit(benchmark::kMicrosecond);

// The same round trip with libusb called directly. The device is found by vendor and product id
// and interface 0 is claimed; no configuration is set here.
void BM_RawLibusbRoundTrip(benchmark::State& state) {
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) {
        state.SkipWithError("libusb_init failed");
        return;
    }
    // Returns null when no device with this id pair is present, and the next check turns that into
    // a skip.
    libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, 0x04B4, 0xF153);
    // On failure everything acquired so far is released in reverse order: the handle if it was
    // opened, then the context.
    if (!h || libusb_claim_interface(h, 0) != 0) {
        if (h) libusb_close(h);
        libusb_exit(ctx);
        state.SkipWithError("cannot open the virtual probe");
        return;
    }
    unsigned char out[64] = {0x60}, in[64];
    int done = 0;
    for (auto _ : state) {
        // libusb_bulk_transfer blocks until the transfer completes or the timeout, in
        // milliseconds, runs out. `done` receives the number of bytes moved.
        libusb_bulk_transfer(h, 0x01, out, sizeof out, &done, 1000);
        libusb_bulk_transfer(h, 0x82, in, sizeof in, &done, 1000);
        benchmark::DoNotOptimize(in);
    }
    // Teardown runs in reverse order of setup: interface, handle, context.
    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_exit(ctx);
}
BENCHMARK(BM_RawLibusbRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

// One testbed for the whole process (the preload allows no more), made before any libusb use.
int main(int argc, char** argv) {
    // Returns 2 before the benchmark library is initialized when the process does not run under
    // the mock environment.
    if (!pavix_bench::inMockEnvironment()) {
        std::fprintf(stderr, "run under umockdev-wrapper\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    int rc = 0;
    {
        // The testbed spans every benchmark run in this block and is destroyed before Shutdown.
        // The probe is plugged in before any benchmark touches libusb.
        pavix_bench::testbed bed;
        bed.plug(pavix_bench::makeProbe(dapLink()));
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return rc;
}
