// The bootloader device on the bench's bootloader: one packet round trip, and open() plus a
// whole probe-firmware upgrade (487 rows), on each attachment. The construction pause is not
// timed. Counters: R = answered exchanges of open() + upgradeFirmware().
// Run it plainly: it puts itself under the umockdev preload.
#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/backends/hidapi_deviceobj.h"
#include "DeviceMgr/device_manager_dir.h"
#include "DeviceMgr/devices/tallvex_bootloader.h"
#include "Platform/interprocess_manager.h"
#include "inproc/inproc_device.h"
#include "model/bootloader_model.h"
#include "model/families.h"
#include "model/generic_probes.h"
#include "umockdev/mock_env.h"
#include "umockdev/testbed.h"
#include "vxapp_gen/vxapp_gen.h"

#include <benchmark/benchmark.h>
#include <hidapi/hidapi.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

using namespace pavix_bench;
using morvane::devicemgrapi::devmgr_exception;
using morvane::devices::tallvex_bootloader;
namespace vx = pavix_test::vxapp;

namespace {

// Points at main's testbed only while it exists; the attached destructor checks it before asking
// the bench anything.
testbed* g_bench = nullptr;
vx::firmware_folder* g_fw = nullptr;
// One logger and one scan mutex are shared by every device object built here; g_scan is passed to
// each hidapi_deviceobj.
morvane::logger::logmgr g_log;
std::recursive_mutex g_scan;
// Each bootProbe call takes the current value and then increments it, so successive attachments
// never share a port or serial. For example, the first call gives BOOT1 on port 1 and the second
// gives BOOT2 on port 2.
unsigned g_next_port = 1;

// The vendor and product ids here are the same pair attached() passes to hid_enumerate, so change
// both together. The null first argument means this configuration has no database record behind
// it.
std::shared_ptr<morvane::devices::devicedb_config> bootConfig() {
    return std::make_shared<morvane::devices::devicedb_config>(
        nullptr, "Tallvex Bootloader", "TLBOOT", 0x04B4, 0xF150, "hid", 0, 0,
        std::map<std::string, std::string>{{"fw_upgrade", "tallvex3_fw.vxapp"}});
}

probe_desc bootProbe() {
    // The device database is read again on every call; only the serial and the port list are then
    // replaced.
    probe_desc d = familyProbe(readFamilies(defaultDevdbPath()), "Tallvex Bootloader");
    d.serial = "BOOT" + std::to_string(g_next_port);
    d.ports = {static_cast<uint8_t>(g_next_port++)};
    return d;
}

// One bootloader on one attachment, constructed (pause included) but not opened.
struct attached {
    // Model is declared before probe, so it is already constructed when the probe's initializer
    // hands it to makeProbe. Keep this order.
    std::shared_ptr<bootloader_model> model = std::make_shared<bootloader_model>();
    std::shared_ptr<virtual_probe> probe = makeProbe(bootProbe(), model);
    // Stays null on the hidraw path when no enumerated entry matches the probe's path; dev then
    // stays null too, and both benchmarks skip.
    std::shared_ptr<morvane::devices::usbdevice> usb;
    std::shared_ptr<tallvex_bootloader> dev;

    explicit attached(bool hidraw) {
        // The in-process attachment never plugs anything into the bench; only the hidraw
        // attachment does, and the destructor unplugs it.
        if (!hidraw) {
            usb = std::make_shared<inproc_usbdevice>(probe, 0, "Tallvex Bootloader");
        } else {
            g_bench->plug(probe);
            const std::string path = g_bench->hidrawPath(*probe, 0);
            hid_device_info* list = hid_enumerate(0x04B4, 0xF150);
            for (hid_device_info* i = list; i; i = i->next)
                if (path == i->path) {
                    // The copy has its next link cut, so the constructor sees this single entry
                    // rather than the rest of the list, which is freed just below.
                    hid_device_info one = *i;
                    one.next = nullptr;
                    usb = std::make_shared<morvane::devices::hidapi_deviceobj>(g_log, g_scan, &one,
                                                                                "Tallvex Bootloader", "default");
                }
            hid_free_enumeration(list);
        }
        if (usb) dev = std::make_shared<tallvex_bootloader>(usb, g_log, bootConfig(), true);
    }
    // Device and transport are released before the probe is unplugged. The plugged check lets
    // in-process attachments, which were never plugged, pass through.
    ~attached() {
        dev.reset();
        usb.reset();
        if (g_bench && g_bench->plugged(*probe)) g_bench->unplug(*probe);
    }
    void open() {
        // A bootloader may answer open with ERR_UPGRADE_REQUIRED, and that case counts as opened;
        // every other devmgr_exception, and any other exception, propagates.
        try {
            dev->open();
        } catch (const devmgr_exception& e) {
            if (e.getErrorCode() != devmgr_exception::ERR_UPGRADE_REQUIRED) throw;
        }
    }
};

void BM_BootRoundTrip(benchmark::State& state) {
    attached a(state.range(0) != 0);
    if (!a.dev) return state.SkipWithError("no device object");
    a.open();
    // Each iteration is exactly one bootloaderGetVersion exchange on an already open device.
    for (auto _ : state) benchmark::DoNotOptimize(a.dev->bootloaderGetVersion());
    a.dev->close();
}
BENCHMARK(BM_BootRoundTrip)->ArgName("hidraw")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BootOpenAndUpgrade487(benchmark::State& state) {
    size_t answered = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto a = std::make_unique<attached>(state.range(0) != 0);
        if (!a->dev) {
            state.SkipWithError("no device object");
            break;
        }
        state.ResumeTiming();
        a->open();
        a->dev->upgradeFirmware("Upgarde");
        state.PauseTiming();
        // This is overwritten on every iteration, so R reports the count from the last of the
        // three iterations, not their sum.
        answered = a->model->answered();
        // The reset runs while timing is paused, so the destructor's unplug is not measured.
        a.reset();
        state.ResumeTiming();
    }
    state.counters["R"] = static_cast<double>(answered);
}
BENCHMARK(BM_BootOpenAndUpgrade487)
    ->ArgName("hidraw")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // A nonzero result ends this process with that code; zero continues into the benchmarks.
    if (int rc = reexecUnderPreload(argc, argv)) return rc;
    {
        // The folder and the testbed live only inside this block, so both are destroyed after the
        // benchmarks finish and before main returns.
        vx::firmware_folder fw;
        g_fw = &fw;
        fw.store(vx::tallvexImage(vx::appWithRows(487)));
        // The device manager's base directory and the interprocess lock directory both point at
        // the firmware folder before any device object exists.
        morvane::devices::device_manager_dir::setBaseDirPath(fw.path());
        morvane::util::interprocess_manager::host_names names;
        names.lockDirectory = fw.path();
        // Adding the process id keeps concurrent runs from sharing a semaphore.
        names.semaphoreName = "pavix-boot-bench-" + std::to_string(::getpid());
        morvane::util::interprocess_manager::instance().setHostNames(names);
        testbed bench;
        g_bench = &bench;
        // hidapi is initialised after the testbed is built and shut down before the testbed is
        // destroyed.
        hid_init();
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        hid_exit();
        g_bench = nullptr;
    }
    return 0;
}
