// The directory's modeSwitch and upgradeFirmware on a DAPLink probe, through the real libusb
// and hidapi under umockdev with the directory's own hot-plug detector: mode 1 brings the
// third-generation bulk identity, modes the DAPLink cannot go to are refused before anything
// is sent, and an upgrade goes through the bootloader identity and back.
#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/backends/hidapi_devicemgr.h"
#include "DeviceMgr/backends/libusb_devicemgr.h"
#include "DeviceMgr/device_manager_dir.h"
#include "DeviceMgr/libusb_detector.h"
#include "Platform/interprocess_manager.h"
#include "model/bootloader_model.h"
#include "model/daplink_model.h"
#include "model/probe_state.h"
#include "support/fake_hardware.h"
#include "umockdev/bench_fixture.h"
#include "vxapp_gen/vxapp_gen.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>

using namespace pavix_bench;
using morvane::devicemgrapi::devmgr_exception;
using morvane::devices::device_manager_dir;
using device_ptr = std::shared_ptr<morvane::devicemgrapi::hardware_device_api>;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace gen = pavix_test::vxapp;

namespace {

// Registers a hidapi manager and a libusb manager that share the directory's scan mutex, and uses
// a libusb hot-plug detector to find arrivals and departures.
morvane::devices::backend_factory hidAndLibusb() {
    morvane::devices::backend_factory f;
    f.createManagers = [](device_manager_dir& dir, morvane::logger::logmgr& log,
                          const std::shared_ptr<morvane::devices::param_db>& params, std::recursive_mutex& scan) {
        dir.connectHardwareManager("hidapi", std::make_shared<morvane::devices::hidapi_devicemgr>(
                                                 log, device_manager_dir::ID_HIDAPI_MGR, params, scan));
        dir.connectHardwareManager("jlink", std::make_shared<morvane::devices::libusb_devicemgr>(
                                                log, device_manager_dir::ID_LIBUSB_MGR, params, scan));
    };
    f.createDetector = [](morvane::logger::logmgr& log) -> std::shared_ptr<morvane::devices::hardware_detector> {
        return std::make_shared<morvane::devices::libusb_detector>(log);
    };
    return f;
}

class DapLinkOrchestration : public bench_fixture {
protected:
    // The base SetUp runs first, and a fatal failure there stops setup before anything is
    // registered. The base directory and lock names are redirected before the backends and the
    // directory are created.
    void SetUp() override {
        bench_fixture::SetUp();
        if (HasFatalFailure()) return;
        device_manager_dir::setBaseDirPath(fw.path());
        morvane::util::interprocess_manager::host_names names;
        names.lockDirectory = fw.path();
        names.semaphoreName = "pavix-dlorch-test-" + std::to_string(::getpid());
        morvane::util::interprocess_manager::instance().setHostNames(names);
        m_backends = std::make_unique<pavix_test::scoped_backends>(hidAndLibusb());
        std::map<std::string, std::string> props{{"supported_devices", "0x00000000"}, {"hid_access_mode", "default"}};
        m_dir = device_manager_dir::create("transport_lib", m_log, props);
        // The slot is connected before initialize(), so devices found by the first scan are
        // recorded too. The mutex guards the list against the reads in connected().
        m_dir->getHardwareConnectedSignal().connect([this](device_ptr d) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connected.push_back(d->getHardwareID());
        });
        m_dir->initialize();
    }
    // Tears down in reverse order: the directory goes before the backends it was built with, and
    // the lock is released last before the base teardown.
    void TearDown() override {
        m_dir.reset();
        m_backends.reset();
        morvane::util::interprocess_manager::instance().releaseDeviceLock();
        bench_fixture::TearDown();
    }
    std::shared_ptr<virtual_probe> plugDapLink(const std::string& serial) {
        probe_desc d = familyProbe(readFamilies(defaultDevdbPath()), "DAPLink");
        d.serial = serial;
        return plug(d);
    }
    // The do-while checks at least once, so present(id, 0ms) is a single immediate lookup.
    bool present(const std::string& id, std::chrono::milliseconds within = 15s) {
        const auto end = clock_type::now() + within;
        do {
            if (m_dir->getDeviceByHardwareID(id)) return true;
            std::this_thread::sleep_for(5ms);
        } while (clock_type::now() < end);
        return false;
    }
    std::vector<std::string> connected() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connected;
    }
    void clearConnected() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connected.clear();
    }

    gen::firmware_folder fw;
    morvane::logger::logmgr m_log;
    std::unique_ptr<pavix_test::scoped_backends> m_backends;
    std::shared_ptr<device_manager_dir> m_dir;
    std::mutex m_mutex;
    std::vector<std::string> m_connected;
};

TEST_F(DapLinkOrchestration, ModeOneBringsTheThirdGenerationBulkIdentity) {
    // The process id in the serial keeps hardware ids distinct from probes plugged by other test
    // processes.
    const std::string serial = "DLO-" + std::to_string(::getpid());
    auto probe = plugDapLink(serial);
    const std::string id = "DAPLink CMSIS-DAP-" + serial;
    ASSERT_TRUE(present(id));
    const auto t0 = clock_type::now();
    EXPECT_TRUE(m_dir->modeSwitch(id, 1));
    std::printf("[ measure ] directory modeSwitch DAPLink to 1: %.3f s\n",
                std::chrono::duration<double>(clock_type::now() - t0).count());
    EXPECT_EQ(probe->modelAs<daplink_model>().modeSwitches(), std::vector<uint8_t>{1});
    // With 0 ms this is a single lookup, so the bulk identity has to be listed already when
    // modeSwitch returns true.
    EXPECT_TRUE(present("Tallvex3 CMSIS-DAP BULK-" + serial, 0ms));
}

// Modes 4 to 6 (and any unknown one) are no DAPLink target: refused with the mode named,
// before the probe gets anything, and it stays.
TEST_F(DapLinkOrchestration, ModesItCannotGoToAreRefusedBeforeAnythingIsSent) {
    const std::string serial = "DLR-" + std::to_string(::getpid());
    auto probe = plugDapLink(serial);
    const std::string id = "DAPLink CMSIS-DAP-" + serial;
    ASSERT_TRUE(present(id));
    auto& model = probe->modelAs<daplink_model>();
    model.clearRecords();
    // 7 stands for an unknown mode. Each call must throw ERR_UNSUPPORTED_VALUE with a message that
    // names the mode.
    for (unsigned mode : {4u, 5u, 6u, 7u}) {
        try {
            m_dir->modeSwitch(id, static_cast<uint8_t>(mode));
            ADD_FAILURE() << "mode " << mode << " accepted";
        } catch (const devmgr_exception& e) {
            EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_UNSUPPORTED_VALUE);
            EXPECT_EQ(std::string(e.what()), "Error: Invalid arguments. mode " + std::to_string(mode) + " is not supported");
        }
    }
    // The records were cleared after the probe was listed, so an empty packet list means none of
    // the four calls reached the probe.
    EXPECT_TRUE(model.packets().empty());
    EXPECT_TRUE(probe->connected());
    EXPECT_TRUE(present(id, 0ms));
}

// The upgrade sends the DAPLink to its bootloader, programs the image there and waits for the
// probe to come back under its serial number: as DAPLink, the application that was active.
TEST_F(DapLinkOrchestration, UpgradeGoesThroughTheBootloaderIdentity) {
    // Builds an image with three application rows and stores it in the firmware folder, which is
    // also the directory's base path.
    const auto img = gen::tallvexImage(gen::appWithRows(3));
    fw.store(img);
    const std::string serial = "DLU-" + std::to_string(::getpid());
    auto probe = plugDapLink(serial);
    const std::string id = "DAPLink CMSIS-DAP-" + serial;
    ASSERT_TRUE(present(id));
    // Clears the earlier arrivals, so only the upgrade's own notices are counted.
    clearConnected();
    EXPECT_TRUE(m_dir->upgradeFirmware(id, ""));
    // The directory's own notice ended the wait; this test's slot runs after it.
    const auto until = clock_type::now() + 2s;
    while (connected().size() < 2 && clock_type::now() < until) std::this_thread::sleep_for(5ms);
    const auto seen = connected();
    ASSERT_FALSE(seen.empty());
    // Exactly two arrivals are expected, in this order: the bootloader identity, then the DAPLink
    // identity again.
    EXPECT_EQ(seen.front(), "Tallvex Bootloader-" + serial);
    EXPECT_EQ(seen.back(), id);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_FALSE(m_dir->params()->has("quick_start"));
    EXPECT_EQ(probe->state()->activeApp(), 1);
    const auto flash = probe->state()->flashRows();
    size_t differ = 0;
    for (const auto& r : img.goodRows()) {
        auto expected = r.data;
        expected.resize(boot::RowSize, 0);
        // Flash rows are keyed by arrayId shifted 32 bits and rowNumber shifted 16 bits. Array 0,
        // row 5 gives key 0x50000.
        auto it = flash.find((uint64_t{r.arrayId} << 32) | (uint64_t{r.rowNumber} << 16));
        // A row missing from flash counts as differing, just like a row with other contents.
        differ += it == flash.end() || it->second != expected;
    }
    EXPECT_EQ(differ, 0u);
}

}  // namespace
