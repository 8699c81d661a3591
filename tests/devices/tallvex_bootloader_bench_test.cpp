// The bootloader device through the real hidapi on a hidraw node of the umockdev bench.
#include "boot_rig.h"

#include "DeviceMgr/backends/hidapi_deviceobj.h"
#include "umockdev/bench_fixture.h"

#include <hidapi/hidapi.h>

#include <mutex>

using morvane::devicemgrapi::devmgr_exception;
using morvane::util::interprocess_manager;
using pavix_bench::boot_fault;
using pavix_bench::bootloader_model;
using namespace boot_test;
namespace vx = pavix_test::vxapp;
namespace boot = pavix_bench::boot;

namespace {

// Drives the bootloader through hidapi on the bench's hidraw node. SetUp plugs the model-backed
// probe, starts hidapi, finds the node by VID 0x04B4 and PID 0xF150, and wraps it. TearDown undoes
// this in reverse.
class bootloader_on_hidraw : public pavix_bench::bench_fixture {
protected:
    void SetUp() override {
        bench_fixture::SetUp();
        // Nothing more is set up if the bench's own SetUp failed.
        if (HasFatalFailure()) return;
        m_env = std::make_unique<test_env>();
        captureLog(m_log, m_sink);
        // m_model is handed to the probe, so the test reads the exchanges and flash from it.
        m_probe = plug(bootProbe(), m_model);
        hid_init();
        m_hid_started = true;
        // hid_enumerate returns a list that must be freed; ASSERT stops here if the node is not
        // found.
        hid_device_info* list = hid_enumerate(0x04B4, 0xF150);
        ASSERT_NE(list, nullptr);
        m_usb = std::make_shared<morvane::devices::hidapi_deviceobj>(m_log, m_scan, list, "Tallvex Bootloader",
                                                                      "default");
        // The list is freed as soon as the device object is made from it.
        hid_free_enumeration(list);
        // The bootloader device is built on the hidapi object, sharing the fixture's log.
        m_dev = std::make_shared<tallvex_bootloader>(m_usb, m_log, bootConfig(), true);
    }
    void TearDown() override {
        // hidapi handles go before the testbed does.
        m_dev.reset();
        // Both hidapi-backed objects are dropped before hid_exit.
        m_usb.reset();
        // hid_exit only runs if hid_init ran, since SetUp can return early.
        if (m_hid_started) hid_exit();
        m_env.reset();
        bench_fixture::TearDown();
    }
    // A bootloader holding an image must refuse open with ERR_UPGRADE_REQUIRED; a normal return is
    // a failure.
    void openExpectingUpgradeRequired() {
        try {
            m_dev->open();
            ADD_FAILURE() << "open() did not ask for the upgrade";
        } catch (const devmgr_exception& e) {
            EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_UPGRADE_REQUIRED) << e.what();
        }
    }

    // Test environment; its fw store supplies the image the upgrade writes.
    std::unique_ptr<test_env> m_env;
    morvane::logger::logmgr m_log;
    std::shared_ptr<pavix_test::capture_sink> m_sink = std::make_shared<pavix_test::capture_sink>();
    // Recursive mutex given to the hidapi device object together with the log.
    std::recursive_mutex m_scan;
    std::shared_ptr<bootloader_model> m_model = std::make_shared<bootloader_model>();
    std::shared_ptr<pavix_bench::virtual_probe> m_probe;
    // Records whether hid_init ran, so TearDown calls hid_exit only then.
    bool m_hid_started = false;
    std::shared_ptr<morvane::devices::usbdevice> m_usb;
    std::shared_ptr<tallvex_bootloader> m_dev;
};

// Application of 8 rows plus 2 custom rows and EEPROM data, stored as the image the upgrade
// writes.
TEST_F(bootloader_on_hidraw, FullUpgradeWritesTheImageWithTheMinimumOfExchanges) {
    auto o = vx::appWithRows(8);
    o.custom = true;
    o.customRows = 2;
    o.eeprom = true;
    const vx::image img = vx::tallvexImage(o);
    m_env->fw.store(img);
    openExpectingUpgradeRequired();
    // upgradeFirmware returns false here, yet the checks below show the image written and the
    // device closed.
    EXPECT_FALSE(m_dev->upgradeFirmware("Upgarde"));

    // The exact count of answered exchanges: any extra exchange fails the check.
    EXPECT_EQ(m_model->answered(), 5u + 1 + (7 * 8 + 4) + (7 * 3 + 4) + 2 * 4);
    EXPECT_TRUE(m_model->stopped());
    EXPECT_FALSE(m_dev->isOpen());
    EXPECT_FALSE(interprocess_manager::instance().holdsLock(m_dev->getHardwareID()));
    expectFlashHolds(*m_model, img);
    EXPECT_TRUE(m_sink->contains("Upgrade completed "));
}

// Silence on the first SetActive fails the upgrade without a retry: the count stays at 1 and the
// flash is unchanged.
TEST_F(bootloader_on_hidraw, SilenceIsNoAnswerAfterOneTimeOut) {
    m_env->fw.store(vx::tallvexImage(vx::appWithRows(3)));
    openExpectingUpgradeRequired();
    m_model->clearRecord();
    // The record is cleared after open, so the SetActive count covers only the upgrade.
    m_model->inject(boot_fault::silenceAt(1, boot::SetActive));
    const auto before = m_model->flash();
    try {
        m_dev->upgradeFirmware("Upgarde");
        FAIL() << "no exception";
    } catch (const devmgr_exception& e) {
        EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_COMMAND_FAILED);
        EXPECT_STREQ(e.what(), "Bootloader Error: 'no answer'");
    }
    // One SetActive: silence after a single read time-out ends the upgrade.
    EXPECT_EQ(m_model->count(boot::SetActive), 1u);
    EXPECT_EQ(m_model->flash(), before);
    EXPECT_FALSE(m_dev->isOpen());
    EXPECT_FALSE(interprocess_manager::instance().holdsLock(m_dev->getHardwareID()));
    EXPECT_FALSE(m_sink->contains("Upgrade completed "));
}

}  // namespace
