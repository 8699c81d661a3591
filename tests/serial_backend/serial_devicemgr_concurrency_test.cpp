// Scans from two threads (client and hot-plug) while a third reads the device list: the
// manager's state changes only under the scan mutex, its list only under the list mutex.
#include "DeviceMgr/backends/serial_devicemgr.h"
#include "DeviceMgr/devices/device_state_props.h"
#include "DeviceMgr/devices/usbhardwaredev.h"
#include "DeviceMgr/param_db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using morvane::devicemgrapi::serial_port;
using morvane::devices::param_db;
using morvane::devices::serial_devicemgr;
using morvane::devices::usbhardwaredev;
using device_ptr = std::shared_ptr<morvane::devicemgrapi::hardware_device_api>;

namespace {

TEST(SerialMgrConcurrency, ScansFromTwoThreadsWhileAThirdReadsTheList) {
    morvane::logger::logmgr log;
    std::recursive_mutex scan;
    auto store = std::make_shared<param_db>();
    store->set(morvane::devices::device_state_props::SupportedDevices, "0x00000010 ");

    std::mutex portsMutex;
    int generation = 0;
    serial_devicemgr::port_source src;
    src.getPorts = [&] {
        std::lock_guard<std::mutex> lock(portsMutex);
        // Ports come and go: every other listing the second port is unplugged.
        std::vector<serial_port> ports{serial_port("ttyACM0", "/dev/ttyACM0", "P", "M", "S0", 0x1209, 3)};
        if (++generation % 2) ports.emplace_back("ttyACM1", "/dev/ttyACM1", "P", "M", "S1", 0x1209, 3);
        return ports;
    };
    src.sleep = [](std::chrono::milliseconds) { std::this_thread::yield(); };
    serial_devicemgr mgr(log, 2, store, scan, src);
    std::atomic<int> connects{0}, disconnects{0};
    mgr.m_connected_signal.connect([&](device_ptr) { ++connects; });
    mgr.m_disconnected_signal.connect([&](device_ptr) { ++disconnects; });
    mgr.start();

    std::atomic<bool> done{false};
    auto scanner = [&] {
        for (int i = 0; i < 40; ++i) mgr.lookForDeviceChange();
    };
    std::thread client(scanner), hotplug(scanner);
    std::thread reader([&] {
        while (!done) {
            for (const auto& d : mgr.getProgrammingDevices()) {
                auto usb = std::dynamic_pointer_cast<usbhardwaredev>(d);
                ASSERT_NE(usb, nullptr);
                EXPECT_FALSE(usb->getUsbDevice()->getLocation().empty());
            }
        }
    });
    client.join();
    hotplug.join();
    done = true;
    reader.join();
    // Every device announced as gone was announced as arrived first; what is left is listed.
    EXPECT_EQ(connects.load() - disconnects.load(), static_cast<int>(mgr.getProgrammingDevices().size()));
    mgr.stop();
    EXPECT_EQ(connects.load(), disconnects.load());
}

}  // namespace
