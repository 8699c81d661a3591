// The serial manager meeting a Bluetooth module's port: detection, fallback to a plain UART,
// and no probe while another holder has the port.
#include "DeviceMgr/backends/serial_devicemgr.h"
#include "DeviceMgr/devices/device_state_props.h"
#include "DeviceMgr/devices/selvo_bt.h"
#include "DeviceMgr/devices/serial_device.h"
#include "DeviceMgr/interfaces/serial_uart_bridge_interface.h"
#include "DeviceMgr/param_db.h"
#include "Platform/interprocess_manager.h"
#include "inproc/inproc_pty.h"
#include "model/generic_probes.h"
#include "model/hci_model.h"
#include "model/virtual_probe.h"
#include "support/capture_sink.h"

#include <gtest/gtest.h>

#include <semaphore.h>
#include <unistd.h>

#include <filesystem>

using morvane::devicemgrapi::interface_desc;
using morvane::devicemgrapi::serial_port;
using morvane::devices::param_db;
using morvane::devices::selvo_bt;
using morvane::devices::serial_device;
using morvane::devices::serial_devicemgr;
using morvane::devices::serial_uart_bridge_interface;
using morvane::logger::logmgr;
using morvane::logger::logmsg;
using morvane::util::interprocess_manager;
using pavix_bench::hci_fault;
using pavix_bench::hci_model;
using device_ptr = std::shared_ptr<morvane::devicemgrapi::hardware_device_api>;

namespace {

class SerialBluetooth : public ::testing::Test {
protected:
    void SetUp() override {
        log.setSink(logmsg::msgtype::Debug, sink);
        log.setLevel(logmsg::msgtype::Debug, 0x7FFFFFFF);
        // A private host lock, so parallel tests of other suites do not meet ours.
        saved = ipm.hostNames();
        names = saved;
        dir = std::filesystem::temp_directory_path() / ("pavix-swl-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        names.lockDirectory = dir.string();
        names.semaphoreName = "pavix-swl-test-" + std::to_string(::getpid());
        ipm.setHostNames(names);
    }
    void TearDown() override {
        mgr.reset();
        ipm.setHostNames(saved);
        ::sem_unlink(("/" + names.semaphoreName).c_str());
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void make(const std::string& supported) {
        auto store = std::make_shared<param_db>();
        store->set(morvane::devices::device_state_props::SupportedDevices, supported);
        serial_devicemgr::port_source src;
        src.getPorts = [this] {
            return serial_devicemgr::port_list{
                serial_port("ttyUSB0", line.pty.path(), "BT module", "Maker", "SVB0001", 0x04B4, 0xF170)};
        };
        src.sleep = [](std::chrono::milliseconds) {};
        mgr = std::make_unique<serial_devicemgr>(log, 2, store, scan, src);
        mgr->m_connected_signal.connect([this](device_ptr d) { devices.push_back(d); });
    }

    struct module_line {
        std::shared_ptr<hci_model> model = std::make_shared<hci_model>();
        std::shared_ptr<pavix_bench::virtual_probe> probe =
            std::make_shared<pavix_bench::virtual_probe>(pavix_bench::bluetoothModuleProbe(), model);
        pavix_bench::inproc_pty pty{probe};
    };

    logmgr log;
    std::shared_ptr<pavix_test::capture_sink> sink = std::make_shared<pavix_test::capture_sink>();
    interprocess_manager& ipm = interprocess_manager::instance();
    interprocess_manager::host_names saved, names;
    std::filesystem::path dir;
    std::recursive_mutex scan;
    module_line line;
    std::unique_ptr<serial_devicemgr> mgr;
    std::vector<device_ptr> devices;
};

TEST_F(SerialBluetooth, LiveModuleBecomesABluetoothDeviceWithItsPortClosed) {
    make("0x00000080 ");
    mgr->start();
    ASSERT_EQ(devices.size(), 1u);
    auto bt = std::dynamic_pointer_cast<selvo_bt>(devices[0]);
    ASSERT_TRUE(bt);
    EXPECT_EQ(bt->getHardwareID(), "ttyUSB0");
    EXPECT_EQ(bt->getOperationSpeed(), 115200u);
    EXPECT_TRUE(sink->contains("Selvo BlueTooth createDevice is successful"));
    // Closed after detection: the client's enable opens it again.
    auto uart = bt->getInterfaceByType<serial_uart_bridge_interface>(interface_desc::IF_UART, 0);
    ASSERT_TRUE(uart);
    EXPECT_FALSE(uart->isEnabled());
    uart->enable();
    uart->disable();
    // Neither the probe's lock nor anything else of it stays held.
    EXPECT_FALSE(ipm.holdsLock("ttyUSB0"));
    // A known port is not probed again.
    const size_t resets = line.model->commandCount(hci_model::ResetOpcode);
    mgr->lookForDeviceChange();
    EXPECT_EQ(line.model->commandCount(hci_model::ResetOpcode), resets);
    EXPECT_EQ(devices.size(), 1u);
}

TEST_F(SerialBluetooth, SilentModuleByMask) {
    struct row {
        const char* supported;
        bool plain;  // listed as a plain serial device
    };
    for (const row& r : {row{"0x00000080 ", false}, row{"0x00000080 0x00000010 ", true}}) {
        SCOPED_TRACE(r.supported);
        devices.clear();
        line.model->setFault(hci_fault::silent);
        make(r.supported);
        mgr->start();
        if (r.plain) {
            ASSERT_EQ(devices.size(), 1u);
            EXPECT_FALSE(std::dynamic_pointer_cast<selvo_bt>(devices[0]));
            EXPECT_TRUE(std::dynamic_pointer_cast<serial_device>(devices[0]));
        } else {
            EXPECT_TRUE(devices.empty());
            EXPECT_TRUE(mgr->getProgrammingDevices().empty());
        }
        mgr->stop();
        mgr.reset();
    }
}

// Another holder (another process of the library) has the port: the scan writes nothing to
// it and lists nothing; once it is free the next scan detects the module.
TEST_F(SerialBluetooth, PortHeldElsewhereIsNotProbedUntilFree) {
    // A second lock file handle stands for another process: flock excludes across handles.
    auto other = morvane::util::interprocess_object_factory::create(
        interprocess_manager::lockName("ttyUSB0").c_str(), names.lockDirectory);
    ASSERT_FALSE(other->isAcquired());
    make("0x00000080 0x00000010 ");
    mgr->start();
    mgr->lookForDeviceChange();
    EXPECT_TRUE(devices.empty());
    EXPECT_TRUE(line.model->received().empty());
    EXPECT_TRUE(sink->contains("ttyUSB0 is in use elsewhere, not probed"));

    other.reset();
    mgr->lookForDeviceChange();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_TRUE(std::dynamic_pointer_cast<selvo_bt>(devices[0]));
    EXPECT_FALSE(ipm.holdsLock("ttyUSB0"));
}

}  // namespace
