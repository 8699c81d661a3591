/*
 * Sets up a bootloader device that runs in process against a simulated bootloader, with a check of
 * the simulated flash afterwards. boot_rig inherits test_env, so the device manager's base
 * directory and the interprocess lock names point at the test's firmware folder before any member
 * exists. Its members are then built in declaration order: the bootloader model, a virtual probe
 * over it, an in-process USB device over the probe, and finally the tallvex_bootloader over that
 * USB device. expectFlashHolds reads the rows back from the same model the rig's probe wraps.
 */
#pragma once

// What the bootloader tests share: a firmware folder and a lock directory of their own, the
// bootloader's database configuration, and a flash-against-image check.

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/database/devicedb_config.h"
#include "DeviceMgr/device_manager_dir.h"
#include "DeviceMgr/devices/tallvex_bootloader.h"
#include "Platform/interprocess_manager.h"
#include "devices/rig_log.h"
#include "inproc/inproc_device.h"
#include "model/bootloader_model.h"
#include "model/families.h"
#include "model/generic_probes.h"
#include "support/capture_sink.h"
#include "vxapp_gen/vxapp_gen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace boot_test {

using morvane::devices::tallvex_bootloader;

// Points the firmware directory and the host-wide locks at places of this test alone.
struct test_env {
    pavix_test::vxapp::firmware_folder fw;
    test_env() {
        morvane::devices::device_manager_dir::setBaseDirPath(fw.path());
        morvane::util::interprocess_manager::host_names names;
        names.lockDirectory = fw.path();
        // The process id goes into the semaphore name so that test processes running at the same
        // time never share one semaphore.
        names.semaphoreName = "pavix-boot-test-" + std::to_string(::getpid());
        morvane::util::interprocess_manager::instance().setHostNames(names);
    }
    // Releases the device lock through the interprocess manager before the folder member goes
    // away.
    ~test_env() { morvane::util::interprocess_manager::instance().releaseDeviceLock(); }
};

inline std::shared_ptr<morvane::devices::devicedb_config> bootConfig() {
    // The map names the firmware image file for each direction of a firmware change.
    return std::make_shared<morvane::devices::devicedb_config>(
        nullptr, "Tallvex Bootloader", "TLBOOT", 0x04B4, 0xF150, "hid", 0, 0,
        std::map<std::string, std::string>{{"fw_upgrade", "tallvex3_fw.vxapp"}, {"fw_downgrade", "tallvex2_fw.vxapp"}});
}

inline pavix_bench::probe_desc bootProbe() {
    return pavix_bench::familyProbe(pavix_bench::readFamilies(pavix_bench::defaultDevdbPath()), "Tallvex Bootloader");
}

using rig_common::captureLog;

// Every row of the image, as the flash must hold it afterwards.
inline void expectFlashHolds(const pavix_bench::bootloader_model& model, const pavix_test::vxapp::image& img) {
    size_t differ = 0;
    for (const auto& r : img.goodRows()) {
        auto expected = r.data;
        // A short image row is zero-padded to the full row size of its array before the
        // comparison. For example, a 10-byte row in a non-EEPROM array must read back as those 10
        // bytes followed by RowSize-10 zeros.
        expected.resize(r.arrayId == pavix_bench::boot::EepromArray ? pavix_bench::boot::EepromRowSize
                                                                     : pavix_bench::boot::RowSize,
                        0);
        // differ counts every mismatching row, but only the first three get their own message.
        // With 10 bad rows there are three messages, and the final check reports 10.
        if (model.row(r.arrayId, r.rowNumber) != expected && ++differ <= 3)
            ADD_FAILURE() << "row " << std::hex << unsigned{r.arrayId} << "/" << r.rowNumber << " differs";
    }
    EXPECT_EQ(differ, 0u);
}

// A bootloader device in process on the bench's bootloader.
struct boot_rig : test_env {
    morvane::logger::logmgr log;
    // These members are initialized in declaration order, and each one uses the one before it: the
    // probe wraps the model and the USB device wraps the probe.
    std::shared_ptr<pavix_test::capture_sink> sink = std::make_shared<pavix_test::capture_sink>();
    std::shared_ptr<pavix_bench::bootloader_model> model = std::make_shared<pavix_bench::bootloader_model>();
    std::shared_ptr<pavix_bench::virtual_probe> probe = pavix_bench::makeProbe(bootProbe(), model);
    std::shared_ptr<pavix_bench::inproc_usbdevice> usb =
        std::make_shared<pavix_bench::inproc_usbdevice>(probe, 0, "Tallvex Bootloader");
    std::shared_ptr<tallvex_bootloader> dev;

    boot_rig() {
        // The log is captured before the device is built, so the constructor's own log lines reach
        // the sink.
        captureLog(log, sink);
        dev = std::make_shared<tallvex_bootloader>(usb, log, bootConfig(), true);
    }
    // Drops the device in the destructor body, before any member or the test_env base is torn
    // down.
    ~boot_rig() { dev.reset(); }

    // open() has to throw devmgr_exception with ERR_UPGRADE_REQUIRED. Returning normally is
    // recorded as a failure, and an exception of any other type propagates out of the test.
    void openExpectingUpgradeRequired() {
        try {
            dev->open();
            ADD_FAILURE() << "open() did not ask for the upgrade";
        } catch (const morvane::devicemgrapi::devmgr_exception& e) {
            EXPECT_EQ(e.getErrorCode(), morvane::devicemgrapi::devmgr_exception::ERR_UPGRADE_REQUIRED) << e.what();
        }
    }
};

}  // namespace boot_test
