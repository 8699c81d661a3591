// The serial manager and its port listing through the real libudev, on the virtual bench:
// probe ttys, on-board UARTs answering the serial line query, Bluetooth and virtual
// terminals, ttys without a node and unreadable IDs.
#include "DeviceMgr/backends/serial_devicemgr.h"
#include "DeviceMgr/backends/serial_ports_enumerator.h"
#include "DeviceMgr/device_manager_dir.h"
#include "DeviceMgr/devices/serial_device.h"
#include "DeviceMgr/devices/usbhardwaredev.h"
#include "DeviceMgr/interfaces/serial_uart_bridge_interface.h"
#include "support/capture_sink.h"
#include "support/fake_hardware.h"
#include "umockdev/bench_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>

using morvane::devicemgrapi::serial_port;
using morvane::devices::device_manager_dir;
using morvane::devices::serial_devicemgr;
using morvane::devices::serial_ports_enumerator;
using morvane::devices::usbhardwaredev;
using morvane::logger::logmgr;
using morvane::logger::logmsg;
using device_ptr = std::shared_ptr<morvane::devicemgrapi::hardware_device_api>;
using clock_type = std::chrono::steady_clock;

namespace {

// An empty subclass of the bench fixture, so the listing test gets the fixture's plug() and
// bench() helpers under a name of its own.
class SerialBench : public pavix_bench::bench_fixture {};

// One expected row of the listing: the tty name, whether it must be listed, and the IDs and
// strings a listed port must report. Rows with listed false keep the defaults, which the loop
// below never checks.
struct PortCase {
    const char* name;
    bool listed;
    uint16_t vid = 0, pid = 0;
    const char* serial = "";
    const char* product = "";
};

TEST_F(SerialBench, GetPortsKeepsOnlyRealPorts) {
    using pavix_bench::host_tty;
    auto probe = plug(pavix_bench::genericSerialProbe(0x04B4, 0xF151, "TL3S-01"));
    auto bad = pavix_bench::genericSerialProbe(0x1209, 0x0004, "BADHEX");
    bad.ports = {2};
    auto badProbe = plug(bad);
    // The vendor ID is made unreadable: the expected row keeps vid 0 while the pid, serial and
    // product still come through.
    bench().setTtyProperty(*badProbe, "ID_VENDOR_ID", "zz");

    // Builds a tty under serial8250 with that driver bound; uart_type is what the serial line
    // query answers, and nullopt makes the query fail.
    auto onboard = [](const char* name, std::optional<int> type) {
        host_tty t;
        t.name = name;
        t.parent = "serial8250";
        t.driver = "serial8250";
        t.uart_type = type;
        return t;
    };
    // Builds a tty with only a name; node false leaves it without a device node.
    auto virtualTty = [](const char* name, bool node = true) {
        host_tty t;
        t.name = name;
        t.node = node;
        return t;
    };
    bench().addHostTty(onboard("ttyS0", 4));
    bench().addHostTty(onboard("ttyS1", 0));
    bench().addHostTty(onboard("ttyS2", std::nullopt));
    bench().addHostTty(virtualTty("rfcomm1f"));
    bench().addHostTty(virtualTty("rfcomm100"));
    bench().addHostTty(virtualTty("rfcomm2", false));
    bench().addHostTty(virtualTty("tnt0"));
    bench().addHostTty(virtualTty("tty3"));
    // A platform UART whose driver is not serial8250: the query counts below show these ports are
    // never asked, so only the device node decides.
    host_tty amba;
    amba.parent = "fe201000.serial";
    amba.driver = "uart-pl011";
    amba.name = "ttyAMA0";
    amba.node = false;
    bench().addHostTty(amba);
    // The same struct is reused for the second port, with a node and an ID_MODEL that becomes its
    // product string.
    amba.name = "ttyAMA1";
    amba.node = true;
    amba.properties = {{"ID_MODEL", "On_board"}};
    bench().addHostTty(amba);
    // A parent with no driver set; the table expects this tty listed without IDs.
    host_tty unbound;
    unbound.parent = "unbound.0";
    unbound.name = "ttyX0";
    bench().addHostTty(unbound);

    const PortCase expected[] = {
        {"ttyACM0", true, 0x04B4, 0xF151, "TL3S-01", "Generic_Serial_Probe"},
        {"ttyACM1", true, 0, 0x0004, "BADHEX", "Generic_Serial_Probe"},  // ID_VENDOR_ID "zz"
        {"ttyS0", true},                                                  // UART type 4
        {"ttyS1", false},                                                 // type 0: no UART there
        {"ttyS2", false},                                                 // the query fails
        {"rfcomm1f", true},
        {"rfcomm100", false},  // 0x100 is past the last Bluetooth terminal
        {"rfcomm2", false},    // no device node
        {"tnt0", true},
        {"tty3", false},     // a virtual console
        {"ttyAMA0", false},  // no device node
        {"ttyAMA1", true, 0, 0, "", "On_board"},
        {"ttyX0", true},  // parent without a driver: listed as it is
    };

    // Keyed by name so each row is found directly; emplace returning false flags a port listed
    // twice.
    std::map<std::string, serial_port> got;
    for (const auto& p : serial_ports_enumerator::getPorts()) {
        EXPECT_TRUE(got.emplace(p.getName(), p).second) << "listed twice: " << p.getName();
    }
    // Counts the rows expected to be listed, so the size check after the loop fails on any port
    // the table does not name.
    size_t listed = 0;
    for (const auto& c : expected) {
        SCOPED_TRACE(c.name);
        auto it = got.find(c.name);
        // SCOPED_TRACE names the row, and the assert stops the test at the first port whose
        // presence is wrong, before the iterator is used.
        ASSERT_EQ(it != got.end(), c.listed);
        if (!c.listed) continue;
        ++listed;
        const serial_port& p = it->second;
        // Every listed port's location is /dev/ followed by its name, for the probes as well as
        // the on-board ports.
        EXPECT_EQ(p.getLocation(), std::string("/dev/") + c.name);
        EXPECT_EQ(p.getVid(), c.vid);
        EXPECT_EQ(p.getPid(), c.pid);
        EXPECT_EQ(p.getSerial(), c.serial);
        EXPECT_EQ(p.getProductString(), c.product);
    }
    EXPECT_EQ(got.size(), listed);
    EXPECT_EQ(got.at("ttyACM0").getManufacturer(), "Virtual_Probe_Works");
    // The on-board ports were really asked, once per listing; no other port was opened.
    EXPECT_EQ(bench().serialQueries("ttyS0"), 1);
    EXPECT_EQ(bench().serialQueries("ttyS1"), 1);
    EXPECT_EQ(bench().serialQueries("ttyS2"), 1);
    // ttyAMA1 is listed without being asked, unlike the serial8250 ports above.
    EXPECT_EQ(bench().serialQueries("ttyAMA1"), 0);
}

// A directory with the serial manager alone, scanned by hand (no detector).
class SerialManagerBench : public pavix_bench::bench_fixture {
protected:
    // Installs a factory that connects the serial manager alone, so no other backend lists
    // devices. Debug lines go to the capture sink, so rescanLines can count them.
    void SetUp() override {
        bench_fixture::SetUp();
        morvane::devices::backend_factory f;
        f.createManagers = [](device_manager_dir& dir, logmgr& log,
                              const std::shared_ptr<morvane::devices::param_db>& params, std::recursive_mutex& scan) {
            dir.connectHardwareManager(
                "serial", std::make_shared<serial_devicemgr>(log, device_manager_dir::ID_SERIAL_MGR, params, scan));
        };
        m_backends = std::make_unique<pavix_test::scoped_backends>(f);
        log.setSink(logmsg::msgtype::Debug, sink);
        log.setLevel(logmsg::msgtype::Debug, 1);
    }
    // The directory goes first, then the backends it was built from, and both before the bench
    // removes its probes.
    void TearDown() override {
        dir.reset();
        m_backends.reset();
        bench_fixture::TearDown();
    }
    // The mask string is passed through as supported_devices; both signals append to arrived and
    // left in the order they fire.
    void makeDir(const std::string& supported) {
        std::map<std::string, std::string> props{{"supported_devices", supported}, {"hid_access_mode", "default"}};
        dir = device_manager_dir::create("transport_lib", log, props);
        dir->getHardwareConnectedSignal().connect([this](device_ptr d) { arrived.push_back(d); });
        dir->getHardwareDisconnectedSignal().connect([this](device_ptr d) { left.push_back(d); });
    }
    // Gives null when the device is not a usbhardwaredev, so callers dereference it only after the
    // size asserts above.
    static std::shared_ptr<morvane::devices::usbdevice> objectOf(const device_ptr& d) {
        auto usb = std::dynamic_pointer_cast<usbhardwaredev>(d);
        return usb ? usb->getUsbDevice() : nullptr;
    }
    // Counts captured lines holding this text, spelled exactly as the log writes it.
    long rescanLines() const {
        long n = 0;
        for (const auto& l : sink->lines()) n += l.find("Left number of reascan attempts") != std::string::npos;
        return n;
    }

    logmgr log;
    std::shared_ptr<pavix_test::capture_sink> sink = std::make_shared<pavix_test::capture_sink>();
    std::unique_ptr<pavix_test::scoped_backends> m_backends;
    std::shared_ptr<device_manager_dir> dir;
    std::vector<device_ptr> arrived, left;
};

// udev has not given the new port its IDs when the first scan lists it: the scan rescans,
// takes it without IDs, and the next scan after udev has finished replaces it once.
TEST_F(SerialManagerBench, PortWhoseIdsAppearLaterIsReplacedOnceThenUnplugged) {
    auto probe = plug(pavix_bench::genericSerialProbe(0x04B4, 0xF152, "LATE-7"));
    // Blank vendor and model IDs stand for udev not having finished with the new port.
    bench().setTtyProperty(*probe, "ID_VENDOR_ID", "");
    bench().setTtyProperty(*probe, "ID_MODEL_ID", "");
    makeDir("0x00000010 ");
    const auto t0 = clock_type::now();
    dir->initialize();
    // The time is printed for reading only; nothing asserts on it.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
    std::printf("initialize with a port without IDs: %lld ms (floor 2000 ms)\n", static_cast<long long>(ms));
    // The first scan logs five rescan lines before it takes the port without IDs.
    EXPECT_EQ(rescanLines(), 5);
    ASSERT_EQ(arrived.size(), 1u);
    // The PID is 0 while the serial is already read.
    EXPECT_EQ(objectOf(arrived[0])->getPID(), 0);
    EXPECT_EQ(objectOf(arrived[0])->getSerial(), "LATE-7");

    // udev finished; its "change" event starts no scan by itself, the next one sees it.
    bench().setTtyProperty(*probe, "ID_VENDOR_ID", "04b4");
    bench().setTtyProperty(*probe, "ID_MODEL_ID", "f152");
    // Scans by hand; the old device leaves and a new one with real IDs arrives in the same scan.
    dir->hardwareChange();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], arrived[0]);
    ASSERT_EQ(arrived.size(), 2u);
    EXPECT_EQ(objectOf(arrived[1])->getVID(), 0x04B4);
    EXPECT_EQ(objectOf(arrived[1])->getPID(), 0xF152);
    // Still five: this scan found the IDs and logged no rescans.
    EXPECT_EQ(rescanLines(), 5);

    // A scan with nothing changed announces nothing, so the port was replaced exactly once.
    dir->hardwareChange();
    EXPECT_EQ(arrived.size(), 2u);
    EXPECT_EQ(left.size(), 1u);

    bench().unplug(*probe);
    dir->hardwareChange();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[1], arrived[1]);
    // Nothing stays listed after the unplug.
    std::list<device_ptr> now;
    dir->getConnectedProgrammingDevices(now);
    EXPECT_TRUE(now.empty());
}

// The device the manager makes for a port drives that port: its UART bridge reaches the
// probe's firmware through the node udev named.
TEST_F(SerialManagerBench, ListedPortCarriesDataThroughItsUartBridge) {
    auto probe = plug(pavix_bench::genericSerialProbe(0x1209, 0x0003, "ECHO-1"));
    makeDir("0x00000010 ");
    dir->initialize();
    ASSERT_EQ(arrived.size(), 1u);
    // The cast proves the manager made a serial_device and not some other device type.
    auto device = std::dynamic_pointer_cast<morvane::devices::serial_device>(arrived[0]);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->getHardwareID(), "ttyACM0");
    EXPECT_EQ(device->getSerialNum(), "ECHO-1");
    // The location is the node path the bench gave the probe's tty.
    EXPECT_EQ(device->getLocation(), bench().ttyPath(*probe));
    device->open();
    auto uart = device->getInterfaceByType<morvane::devices::serial_uart_bridge_interface>(
        morvane::devicemgrapi::interface_desc::IF_UART, 0);
    ASSERT_NE(uart, nullptr);
    uart->enable();
    uart->setBaudRate(115200);
    // 0x00 and 0xFF travel with the text, so binary bytes must pass through unchanged.
    const std::vector<unsigned char> sent{'p', 'i', 'n', 'g', 0x00, 0xFF};
    uart->write(sent);
    std::vector<unsigned char> back(sent.size());
    // Waits up to 2000 ms and must return every byte sent.
    EXPECT_EQ(uart->read(back, 2000), sent.size());
    EXPECT_EQ(back, sent);
    uart->disable();
    device->close();

    // Unplugged: the next scan announces the device gone.
    bench().unplug(*probe);
    // Only this manual scan notices the unplug; the removed device is the one announced earlier.
    dir->hardwareChange();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], arrived[0]);
}

}  // namespace
