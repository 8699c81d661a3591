// Detection of an HCI controller behind a serial port, against a scripted controller on a pty,
// and the host-wide lock taken around such a probe.
#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/database/devicedb.h"
#include "DeviceMgr/devices/port_probe_lock.h"
#include "DeviceMgr/devices/selvo_bt.h"
#include "DeviceMgr/interfaces/dummy_swd_jtag_bridge_interface.h"
#include "Platform/interprocess_manager.h"
#include "devicedb/devicedb_test_util.h"
#include "support/expect_error.h"
#include "uart/uart_rig.h"

#include <gtest/gtest.h>

#include <semaphore.h>

#include <atomic>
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
using uart_test::bytes;
using uart_test::port_usbdevice;
using uart_test::pty_line;

namespace {

// The controller's side of the line: fixed answers to the two commands, given only when the
// line runs at the controller's rate (read from the line settings the host put on the pty).
class hci_responder {
public:
    struct script {
        speed_t rate = B115200;
        unsigned char platformId = 1;
        unsigned char idStatus = 0;
        bool silent = false;
        int delayMs = 0;  // before each answer
    };
    hci_responder(pty_line& line, script s) : m_line(line), m_script(s), m_thread([this] { run(); }) {}
    ~hci_responder() {
        m_stop = true;
        m_thread.join();
    }
    std::set<speed_t> ratesSeen() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_rates;
    }
    int commandsAnswered() const { return m_answered; }

private:
    void run() {
        bytes pending;
        while (!m_stop) {
            bytes got = m_line.receive(1, 20);
            if (got.empty()) continue;
            termios settings = m_line.slaveSettings();
            const speed_t rate = cfgetospeed(&settings);
            {
                std::lock_guard<std::mutex> l(m_mutex);
                m_rates.insert(rate);
            }
            // What arrives at a different rate is noise to the controller.
            if (rate != m_script.rate) {
                pending.clear();
                continue;
            }
            pending.insert(pending.end(), got.begin(), got.end());
            for (;;) {
                if (startsWith(pending, selvo_bt::m_hci_reset_cmd)) {
                    pending.erase(pending.begin(), pending.begin() + long(selvo_bt::m_hci_reset_cmd.size()));
                    answer({0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00});
                } else if (startsWith(pending, selvo_bt::m_hci_get_id_cmd)) {
                    pending.erase(pending.begin(), pending.begin() + long(selvo_bt::m_hci_get_id_cmd.size()));
                    answer({0x04, 0x0E, 0x05, 0x01, 0x4D, 0xFC, m_script.idStatus, m_script.platformId});
                } else {
                    break;
                }
            }
            if (pending.size() > 16) pending.clear();
        }
    }
    static bool startsWith(const bytes& b, const std::vector<unsigned char>& head) {
        return b.size() >= head.size() && std::equal(head.begin(), head.end(), b.begin());
    }
    void answer(const bytes& b) {
        if (m_script.silent) return;
        if (m_script.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(m_script.delayMs));
        m_line.send(b);
        ++m_answered;
    }

    pty_line& m_line;
    script m_script;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_answered{0};
    std::mutex m_mutex;
    std::set<speed_t> m_rates;
    std::thread m_thread;
};

struct HciDetect : ::testing::Test {
    void SetUp() override {
        using type = morvane::logger::logmsg::msgtype;
        log.log.setSink(type::Debug, log.sink);
        log.log.setLevel(type::Debug, 0x7FFFFFFF);
    }
    std::vector<std::string> logged(const std::string& needle) const {
        std::vector<std::string> out;
        for (const auto& l : log.sink->lines())
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }
    std::shared_ptr<port_usbdevice> port(const std::string& name = "ttyUSB0") {
        return std::make_shared<port_usbdevice>(name, line.path(), 0x04B4, 0xF170, "BT01");
    }

    pavix_test::captured_log log;
    std::shared_ptr<morvane::devices::devicedb> db = std::make_shared<morvane::devices::devicedb>(
        log.log, pavix_test::shippedDatabase(), pavix_test::shippedSchema());
    pty_line line;
};

TEST_F(HciDetect, AtFirstRateWithKnownPlatform) {
    hci_responder ctl(line, {B115200, 1});
    selvo_bt dev(port(), log.log, db);
    EXPECT_EQ(dev.getHardwareID(), "ttyUSB0");
    EXPECT_EQ(dev.getOperationSpeed(), 115200u);
    EXPECT_EQ(dev.getTypeName(), "Selvo BlueTooth");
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
    // 3000000 is never tried, and the port is closed again.
    EXPECT_EQ(ctl.ratesSeen(), std::set<speed_t>{B115200});
    EXPECT_TRUE(logged("3000000").empty());
    ASSERT_EQ(logged("hci detected at").size(), 1u);
    EXPECT_NE(logged("hci detected at").front().find("hci detected at 115200 platform id = 0x1"), std::string::npos);
    EXPECT_FALSE(dev.isOpen());
    auto uart = dev.getInterfaceByType<serial_uart_bridge_interface>(interface_desc::IF_UART, 0);
    ASSERT_TRUE(uart);
    EXPECT_FALSE(uart->isEnabled());
    // The client can open the port afterwards.
    uart->enable();
    uart->disable();
}

TEST_F(HciDetect, OnlyAtSecondRate) {
    hci_responder ctl(line, {B3000000, 2});
    selvo_bt dev(port(), log.log, db);
    EXPECT_EQ(dev.getOperationSpeed(), 3000000u);
    EXPECT_EQ(dev.getTypeName(), "Selvo BlueTooth");
    auto failed = logged("hci detect failed at 115200");
    auto found = logged("hci detected at 3000000 platform id = 0x2");
    ASSERT_EQ(failed.size(), 1u);
    ASSERT_EQ(found.size(), 1u);
    auto lines = log.sink->lines();
    EXPECT_LT(std::find(lines.begin(), lines.end(), failed.front()), std::find(lines.begin(), lines.end(), found.front()));
}

TEST_F(HciDetect, UnknownPlatformGivesAPlainUartDevice) {
    hci_responder ctl(line, {B115200, 3});
    selvo_bt dev(port(), log.log, db);
    EXPECT_EQ(dev.getOperationSpeed(), 0u);
    EXPECT_EQ(dev.getTypeName(), "");
    EXPECT_EQ(dev.getKits(), "");
    ASSERT_EQ(dev.getInterfaceDescriptorList().size(), 1u);
    EXPECT_FALSE(dev.hasInterface(interface_desc::IF_JTAG, 0));
    EXPECT_TRUE(dev.hasInterface(interface_desc::IF_UART, 0));
}

// Controllers that never make it through either rate: no device, the port closed again.
TEST_F(HciDetect, NoControllerAnswers) {
    struct row {
        const char* what;
        hci_responder::script s;
    };
    hci_responder::script silent{B115200, 1};
    silent.silent = true;
    hci_responder::script badStatus{B115200, 1};
    badStatus.idStatus = 0x01;
    hci_responder::script late{B115200, 1};
    late.delayMs = 700;
    for (const row& r : {row{"silent", silent}, row{"identification status 01", badStatus}, row{"late", late}}) {
        SCOPED_TRACE(r.what);
        const size_t before = log.sink->lines().size();
        auto since = [&](const std::string& needle) {
            auto lines = log.sink->lines();
            size_t n = 0;
            for (size_t i = before; i < lines.size(); ++i) n += lines[i].find(needle) != std::string::npos;
            return n;
        };
        {
            pty_line fresh;
            hci_responder ctl(fresh, r.s);
            auto usb = std::make_shared<port_usbdevice>("ttyUSB0", fresh.path(), 0x04B4, 0xF170, "BT01");
            expectError([&] { selvo_bt dev(usb, log.log, db); }, devmgr_exception::ERR_COMMAND_FAILED,
                        "ttyUSB0 is not HCI device ");
            EXPECT_EQ(since("hci detect failed at 115200"), 1u);
            EXPECT_EQ(since("hci detect failed at 3000000"), 1u);
            EXPECT_EQ(since("hci detected"), 0u);
            EXPECT_FALSE(usb->isOpen());
        }
    }
}

// A port that cannot be opened: the bridge's error comes out unchanged.
TEST_F(HciDetect, PortThatCannotBeOpened) {
    auto usb = std::make_shared<port_usbdevice>("ttyUSB9", "/nonexistent/ttyUSB9", 0x04B4, 0xF170, "BT01");
    EXPECT_THROW(selvo_bt d(usb, log.log, db), devmgr_exception);
    EXPECT_FALSE(usb->isOpen());
    EXPECT_TRUE(logged("hci detect").empty());
}

// The probe's host-wide lock: a port someone else holds is refused, and releasing the probe
// never drops a key the process holds for an opened device.
class ProbeLock : public ::testing::Test {
protected:
    void SetUp() override {
        saved = ipm.hostNames();
        names = saved;
        dir = std::filesystem::temp_directory_path() / ("pavix-probe-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        names.lockDirectory = dir.string();
        names.semaphoreName = "pavix-probe-test-" + std::to_string(::getpid());
        ipm.setHostNames(names);
    }
    void TearDown() override {
        ipm.releaseDeviceLock("ttyUSB0");
        ipm.setHostNames(saved);
        ::sem_unlink(("/" + names.semaphoreName).c_str());
        std::error_code ec;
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
        EXPECT_FALSE(probe.owns());
        EXPECT_TRUE(probe.error().empty());
    }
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
    EXPECT_FALSE(ipm.holdsLock("ttyUSB0"));
}

TEST_F(ProbeLock, NeverDisplacesTheKeyOfAnOpenedDevice) {
    ASSERT_TRUE(ipm.lockDevice("ttyUSB0"));
    ASSERT_TRUE(ipm.lockDevice("ttyACM3"));
    {
        port_probe_lock probe("ttyUSB0");
        EXPECT_FALSE(probe.owns());
    }
    {
        port_probe_lock probe("ttyUSB1");
        EXPECT_TRUE(probe.owns());
    }
    EXPECT_TRUE(ipm.holdsLock("ttyUSB0"));
    EXPECT_TRUE(ipm.holdsLock("ttyACM3"));
    EXPECT_FALSE(ipm.holdsLock("ttyUSB1"));
    ipm.releaseDeviceLock("ttyACM3");
}

}  // namespace
