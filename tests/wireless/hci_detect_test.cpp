// Detection of an HCI controller behind a serial port, against the module's controller model on a pty,
// and the host-wide lock taken around such a probe.
#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/database/devicedb.h"
#include "DeviceMgr/devices/port_probe_lock.h"
#include "DeviceMgr/devices/selvo_bt.h"
#include "DeviceMgr/interfaces/dummy_swd_jtag_bridge_interface.h"
#include "Platform/interprocess_manager.h"
#include "devicedb/devicedb_test_util.h"
#include "support/expect_error.h"
#include "inproc/inproc_pty.h"
#include "model/generic_probes.h"
#include "model/hci_model.h"
#include "model/virtual_probe.h"
#include "uart/uart_rig.h"

#include <gtest/gtest.h>

#include <semaphore.h>

#include <atomic>
#include <iostream>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

using morvane::devicemgrapi::devmgr_exception;
using morvane::devicemgrapi::interface_desc;
using morvane::devices::dummy_swd_jtag_bridge_interface;
using morvane::devices::port_probe_lock;
using morvane::devices::selvo_bt;
using morvane::devices::serial_uart_bridge_interface;
using morvane::util::interprocess_manager;
using pavix_test::expectError;
using uart_test::port_usbdevice;
using pavix_bench::bluetoothModuleProbe;
using pavix_bench::hci_fault;
using pavix_bench::hci_model;
using pavix_bench::inproc_pty;
using pavix_bench::virtual_probe;

namespace {

// The module's controller on an in-process pty.
struct module_line {
    // The initializers run in declaration order: model, probe, pty. The pty takes the probe, and
    // the probe takes the model, so the members must stay declared in that order.
    explicit module_line(unsigned rate = 115200, uint8_t id = 1)
        : model(std::make_shared<hci_model>(rate, id)),
          probe(std::make_shared<virtual_probe>(bluetoothModuleProbe(), model)),
          pty(probe) {}
    std::shared_ptr<hci_model> model;
    std::shared_ptr<virtual_probe> probe;
    inproc_pty pty;
};

struct HciDetect : ::testing::Test {
    // Sends Debug messages to the capturing sink with the level at 0x7FFFFFFF, so logged() can
    // search the detection's lines.
    void SetUp() override {
        using type = morvane::logger::logmsg::msgtype;
        log.log.setSink(type::Debug, log.sink);
        log.log.setLevel(type::Debug, 0x7FFFFFFF);
    }
    // Log lines from `from` on containing `needle`, in order.
    std::vector<std::string> logged(const std::string& needle, size_t from = 0) const {
        std::vector<std::string> out;
        auto lines = log.sink->lines();
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].find(needle) != std::string::npos) out.push_back(lines[i]);
        return out;
    }

    pavix_test::captured_log log;
    // Declared after `log` because its initializer uses log.log. One database serves every device
    // the tests build.
    std::shared_ptr<morvane::devices::devicedb> db = std::make_shared<morvane::devices::devicedb>(
        log.log, pavix_test::shippedDatabase(), pavix_test::shippedSchema());
};

TEST_F(HciDetect, AtFirstRateWithKnownPlatform) {
    module_line line(115200, 1);
    selvo_bt dev(line.pty.portDevice("ttyUSB0"), log.log, db);
    EXPECT_EQ(dev.getHardwareID(), "ttyUSB0");
    EXPECT_EQ(dev.getOperationSpeed(), 115200u);
    EXPECT_EQ(dev.getTypeName(), "Selvo BlueTooth");
    // The kits must be those of the database's serial configuration for 0x04B4/0xF170 with
    // platform id 1.
    EXPECT_EQ(dev.getKits(), db->getSerialConfigWithPlatfId(0x04B4, 0xF170, 1)->getKits());
    EXPECT_FALSE(dev.getKits().empty());
    EXPECT_EQ(dev.getHostProtocol(), "serial");
    auto list = dev.getInterfaceDescriptorList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.front().getName(), "Serial bridge interface");
    EXPECT_EQ(list.back().getName(), "JTAG bridge interface");
    auto jtag = dev.getInterfaceByType<dummy_swd_jtag_bridge_interface>(interface_desc::IF_JTAG, 0);
    ASSERT_TRUE(jtag);
    EXPECT_FALSE(jtag->isFreqConfigurable());
    // Exactly the two commands, and 3000000 is never set.
    EXPECT_EQ(line.model->commandCount(hci_model::ResetOpcode), 1u);
    EXPECT_EQ(line.model->commandCount(hci_model::PlatformIdOpcode), 1u);
    for (const auto& l : line.model->lineHistory()) EXPECT_NE(l.baud, 3000000u);
    EXPECT_TRUE(logged("3000000").empty());
    ASSERT_EQ(logged("hci detected at").size(), 1u);
    // The success line carries the rate and the platform id in hex.
    EXPECT_NE(logged("hci detected at").front().find("hci detected at 115200 platform id = 0x1"), std::string::npos);
    // The port is closed again; the client can open it.
    EXPECT_FALSE(dev.isOpen());
    auto uart = dev.getInterfaceByType<serial_uart_bridge_interface>(interface_desc::IF_UART, 0);
    ASSERT_TRUE(uart);
    EXPECT_FALSE(uart->isEnabled());
    uart->enable();
    uart->disable();
}

// One row per controller: what the detection makes of it. Detection times are printed.
TEST_F(HciDetect, Table) {
    struct row {
        const char* what;
        unsigned rate;
        uint8_t id;
        hci_fault fault;
        unsigned speed;     // 0: no configuration or no device
        const char* type;   // nullptr: construction fails
    };
    // A speed of 0 with type "" means the device is built with no configuration: id 3 is detected,
    // but the database gives it no serial configuration. nullptr means construction throws.
    const row rows[] = {
        {"115200, id 1", 115200, 1, hci_fault::none, 115200, "Selvo BlueTooth"},
        {"3000000 only, id 2", 3000000, 2, hci_fault::none, 3000000, "Selvo BlueTooth"},
        {"115200, id 3 (no configuration)", 115200, 3, hci_fault::none, 0, ""},
        {"id answer status 01", 115200, 1, hci_fault::id_status, 0, nullptr},
        {"silent", 115200, 1, hci_fault::silent, 0, nullptr},
        {"late reset answer", 115200, 1, hci_fault::late, 0, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Lines logged before this row are ignored by logged(…, from).
        const size_t from = log.sink->lines().size();
        module_line line(r.rate, r.id);
        line.model->setFault(r.fault);
        const auto t0 = std::chrono::steady_clock::now();
        // Stays empty for the failing rows and is read only when r.type is set.
        std::unique_ptr<selvo_bt> dev;
        if (r.type) {
            dev = std::make_unique<selvo_bt>(line.pty.portDevice("ttyUSB0"), log.log, db);
        } else {
            expectError([&] { selvo_bt d(line.pty.portDevice("ttyUSB0"), log.log, db); },
                        devmgr_exception::ERR_COMMAND_FAILED, "ttyUSB0 is not HCI device ");
        }
        // Detection time is printed only, never asserted.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        std::cout << "detection '" << r.what << "': " << ms.count() << " ms" << std::endl;
        if (r.type) {
            EXPECT_EQ(dev->getOperationSpeed(), r.speed);
            EXPECT_EQ(dev->getTypeName(), r.type);
            EXPECT_EQ(dev->hasInterface(interface_desc::IF_JTAG, 0), r.speed != 0);
            EXPECT_EQ(dev->getInterfaceDescriptorList().size(), r.speed != 0 ? 2u : 1u);
            EXPECT_FALSE(dev->isOpen());
        } else {
            // A failed detection tries each of the two rates exactly once and logs no success.
            EXPECT_EQ(logged("hci detect failed at 115200", from).size(), 1u);
            EXPECT_EQ(logged("hci detect failed at 3000000", from).size(), 1u);
            EXPECT_TRUE(logged("hci detected", from).empty());
        }
        // A 3000000-only controller must first fail at 115200. The check compares the positions of
        // the two log lines.
        if (r.rate == 3000000) {
            auto failed = logged("hci detect failed at 115200", from);
            auto found = logged("hci detected at 3000000 platform id = 0x2", from);
            ASSERT_EQ(failed.size(), 1u);
            ASSERT_EQ(found.size(), 1u);
            auto lines = log.sink->lines();
            EXPECT_LT(std::find(lines.begin() + long(from), lines.end(), failed.front()),
                      std::find(lines.begin() + long(from), lines.end(), found.front()));
        }
    }
}

// An interface whose disable fails: destruction logs it and still closes the port.
class failing_interface : public morvane::devicemgrapi::interface_base {
public:
    // Its descriptor and the one passed to addInterface (630) are built alike.
    explicit failing_interface(morvane::devicemgrapi::hardware_device_api* parent)
        : interface_base(parent), m_desc(interface_desc::IF_SWD, 0, "failing") {}
    const interface_desc& getInterfaceDescriptor() override { return m_desc; }
    void enable() override { m_enabled = true; }
    // Always throws, so the device's destructor meets an exception while disabling its interfaces.
    void disable() override { throw devmgr_exception(devmgr_exception::ERR_IO, "disable failed"); }
    bool isEnabled() override { return m_enabled; }

private:
    interface_desc m_desc;
    bool m_enabled = false;
};

TEST_F(HciDetect, DestructionSurvivesAFailingDisable) {
    module_line line(115200, 1);
    std::weak_ptr<serial_uart_bridge_interface> weakUart;
    {
        selvo_bt dev(line.pty.portDevice("ttyUSB0"), log.log, db);
        auto failing = std::make_shared<failing_interface>(&dev);
        failing->enable();
        dev.addInterface(interface_desc(interface_desc::IF_SWD, 0, "failing"), failing);
        auto uart = dev.getInterfaceByType<serial_uart_bridge_interface>(interface_desc::IF_UART, 0);
        ASSERT_TRUE(uart);
        uart->enable();
        weakUart = uart;
        // The device is destroyed at the closing brace while open, with both interfaces enabled.
        dev.open();
    }
    // The bridge went with the device (closing its port) although another interface failed.
    EXPECT_TRUE(weakUart.expired());
    EXPECT_FALSE(logged("disable failed").empty());
    // This line comes from the serial device's destructor with the port name appended, so the port
    // was closed despite the failing disable.
    EXPECT_FALSE(logged("serial_device::~serial_device exitttyUSB0").empty());
}

// A port that cannot be opened: the bridge's error comes out unchanged, nothing is probed.
TEST_F(HciDetect, PortThatCannotBeOpened) {
    // The path does not exist, so opening the port fails before any HCI command is sent.
    auto usb = std::make_shared<port_usbdevice>("ttyUSB9", "/nonexistent/ttyUSB9", 0x04B4, 0xF170, "BT01");
    EXPECT_THROW(selvo_bt d(usb, log.log, db), devmgr_exception);
    EXPECT_FALSE(usb->isOpen());
    // No "hci detect" line at all shows that detection never started.
    EXPECT_TRUE(logged("hci detect").empty());
}

// The probe's host-wide lock: a port someone else holds is refused, and releasing the probe
// never drops a key the process holds for an opened device.
class ProbeLock : public ::testing::Test {
protected:
    void SetUp() override {
        // Points the lock directory and the semaphore at names holding this process's id, so the
        // test does not touch the host's real locks or other test runs.
        saved = ipm.hostNames();
        names = saved;
        dir = std::filesystem::temp_directory_path() / ("pavix-probe-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        names.lockDirectory = dir.string();
        names.semaphoreName = "pavix-probe-test-" + std::to_string(::getpid());
        ipm.setHostNames(names);
    }
    void TearDown() override {
        // Releases ttyUSB0 in case a test left it held; ttyACM3 is released by its own test.
        ipm.releaseDeviceLock("ttyUSB0");
        ipm.setHostNames(saved);
        ::sem_unlink(("/" + names.semaphoreName).c_str());
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing in TearDown.
        std::filesystem::remove_all(dir, ec);
    }
    interprocess_manager& ipm = interprocess_manager::instance();
    interprocess_manager::host_names saved, names;
    std::filesystem::path dir;
};

TEST_F(ProbeLock, RefusedWhileAnotherHolderHasThePort) {
    // A second lock file handle stands for another process: flock excludes across handles.
    auto other = morvane::util::interprocess_object_factory::create(
        interprocess_manager::lockName("ttyUSB0").c_str(), names.lockDirectory);
    ASSERT_FALSE(other->isAcquired());
    {
        port_probe_lock probe("ttyUSB0");
        // While the other handle exists the probe does not get the port, and the refusal leaves
        // error() empty.
        EXPECT_FALSE(probe.owns());
        EXPECT_TRUE(probe.error().empty());
    }
    // Dropping the other handle frees the lock file, so the next probe gets it.
    other.reset();
    {
        port_probe_lock probe("ttyUSB0");
        EXPECT_TRUE(probe.owns());
        EXPECT_TRUE(ipm.holdsLock("ttyUSB0"));
        // Another holder is refused while the probe runs.
        auto late = morvane::util::interprocess_object_factory::create(
            interprocess_manager::lockName("ttyUSB0").c_str(), names.lockDirectory);
        EXPECT_TRUE(late->isAcquired());
    }
    // The probe's destructor releases the key it took.
    EXPECT_FALSE(ipm.holdsLock("ttyUSB0"));
}

TEST_F(ProbeLock, NeverDisplacesTheKeyOfAnOpenedDevice) {
    // These two keys stand for devices this process has opened.
    ASSERT_TRUE(ipm.lockDevice("ttyUSB0"));
    ASSERT_TRUE(ipm.lockDevice("ttyACM3"));
    {
        port_probe_lock probe("ttyUSB0");
        // The key already belongs to an opened device, so the probe does not take it, and its
        // destructor must not release it either.
        EXPECT_FALSE(probe.owns());
    }
    {
        port_probe_lock probe("ttyUSB1");
        // ttyUSB1 is free, so this probe owns it and releases it at the brace (checked at 712).
        EXPECT_TRUE(probe.owns());
    }
    EXPECT_TRUE(ipm.holdsLock("ttyUSB0"));
    EXPECT_TRUE(ipm.holdsLock("ttyACM3"));
    EXPECT_FALSE(ipm.holdsLock("ttyUSB1"));
    // TearDown releases only ttyUSB0, so ttyACM3 is released here.
    ipm.releaseDeviceLock("ttyACM3");
}

}  // namespace
