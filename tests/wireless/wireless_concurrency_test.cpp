// A Bluetooth module's device removed by a scan while its UART delivers into a callback that
// waits for the scan lock.
#include "DeviceMgr/backends/serial_devicemgr.h"
#include "DeviceMgr/devices/device_state_props.h"
#include "DeviceMgr/devices/selvo_bt.h"
#include "DeviceMgr/interfaces/serial_uart_bridge_interface.h"
#include "DeviceMgr/param_db.h"
#include "inproc/inproc_pty.h"
#include "model/generic_probes.h"
#include "model/hci_model.h"
#include "model/virtual_probe.h"
#include "support/capture_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using morvane::devicemgrapi::interface_desc;
using morvane::devicemgrapi::serial_port;
using morvane::devices::selvo_bt;
using morvane::devices::serial_devicemgr;
using morvane::devices::serial_uart_bridge_interface;
using device_ptr = std::shared_ptr<morvane::devicemgrapi::hardware_device_api>;

namespace {

bool waitFor(const std::function<bool()>& pred, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

TEST(WirelessThreads, UnplugWhileTheUartCallbackWaitsForTheScanLock) {
    morvane::logger::logmgr log;
    auto sink = std::make_shared<pavix_test::capture_sink>();
    log.setSink(morvane::logger::logmsg::msgtype::Debug, sink);
    log.setLevel(morvane::logger::logmsg::msgtype::Debug, 0x7FFFFFFF);
    auto model = std::make_shared<pavix_bench::hci_model>();
    auto probe = std::make_shared<pavix_bench::virtual_probe>(pavix_bench::bluetoothModuleProbe(), model);
    pavix_bench::inproc_pty pty(probe);

    std::atomic<bool> present{true};
    std::recursive_mutex scan;
    auto store = std::make_shared<morvane::devices::param_db>();
    store->set(morvane::devices::device_state_props::SupportedDevices, "0x00000080 ");
    serial_devicemgr::port_source src;
    src.getPorts = [&] {
        serial_devicemgr::port_list l;
        if (present) l.emplace_back("ttyUSB0", pty.path(), "BT module", "Maker", "SVB0001", 0x04B4, 0xF170);
        return l;
    };
    src.sleep = [](std::chrono::milliseconds) {};
    serial_devicemgr mgr(log, 2, store, scan, src);
    std::atomic<int> removed{0};
    mgr.m_disconnected_signal.connect([&](device_ptr) { ++removed; });
    mgr.start();
    ASSERT_EQ(mgr.getProgrammingDevices().size(), 1u);

    std::atomic<bool> waiting{false}, gaveUp{false};
    std::atomic<int> delivered{0};
    // Held from the moment the callback waits until the device is gone: released in between,
    // the callback could take it, deliver and return, and would no longer be waiting.
    std::unique_lock<std::recursive_mutex> hold(scan, std::defer_lock);
    {
        auto bt = std::dynamic_pointer_cast<selvo_bt>(mgr.getProgrammingDevices().front());
        ASSERT_TRUE(bt);
        auto uart = bt->getInterfaceByType<serial_uart_bridge_interface>(interface_desc::IF_UART, 0);
        ASSERT_TRUE(uart);
        uart->enable();
        uart->setBaudRate(115200);
        auto* raw = uart.get();
        std::vector<unsigned char> buf(7);
        uart->readAsync(buf, [&, raw](std::vector<unsigned char>&, unsigned) {
            // A client's delivery that needs the scan lock, giving up once reception stops.
            while (!scan.try_lock()) {
                waiting = true;
                if (!raw->isReadingAsync()) {
                    gaveUp = true;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::lock_guard<std::recursive_mutex> held(scan, std::adopt_lock);
            ++delivered;
        });
        // The controller streams answers while the callback takes them.
        for (int i = 0; i < 20; ++i) uart->write(selvo_bt::m_hci_reset_cmd);
        ASSERT_TRUE(waitFor([&] { return delivered.load() >= 1; }));

        hold.lock();
        uart->write(selvo_bt::m_hci_reset_cmd);
        ASSERT_TRUE(waitFor([&] { return waiting.load(); }));
    }
    // The port goes while the callback waits; the scan removes and destroys the device,
    // which stops reception.
    present = false;
    mgr.lookForDeviceChange();
    hold.unlock();
    EXPECT_EQ(removed.load(), 1);
    EXPECT_TRUE(mgr.getProgrammingDevices().empty());
    EXPECT_TRUE(gaveUp.load());
    EXPECT_TRUE(sink->contains("selvo_bt::~selvo_bt ttyUSB0"));
    EXPECT_TRUE(sink->contains("serial_device::~serial_device exitttyUSB0"));
    mgr.stop();
}

}  // namespace
