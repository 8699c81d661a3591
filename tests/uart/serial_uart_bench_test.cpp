// The UART bridge on a virtual probe's tty under umockdev, against the generic firmware
// model, which loops serial bytes back and hears the line settings the host sets.
#include "uart_rig.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "model/generic_model.h"
#include "support/expect_error.h"
#include "umockdev/bench_fixture.h"

#include <atomic>
#include <mutex>

using morvane::devicemgrapi::devmgr_exception;
using morvane::devicemgrapi::interface_desc;
using morvane::devices::serial_device;
using morvane::devices::serial_uart_bridge_interface;
using pavix_bench::generic_model;
using pavix_test::expectError;
using namespace uart_test;

namespace {

class UartOnBench : public pavix_bench::bench_fixture {
protected:
    void SetUp() override {
        bench_fixture::SetUp();
        if (HasFatalFailure()) return;
        m_sink = std::make_shared<pavix_test::capture_sink>();
        m_log.setSink(morvane::logger::logmsg::msgtype::Debug, m_sink);
        m_log.setLevel(morvane::logger::logmsg::msgtype::Debug, 0x7FFFFFFF);
        m_probe = plug(pavix_bench::genericSerialProbe());
        m_path = bench().ttyPath(*m_probe);
        m_device = std::make_shared<serial_device>(std::make_shared<port_usbdevice>("ttyACM0", m_path), m_log);
        m_uart = m_device->getInterfaceByType<serial_uart_bridge_interface>(interface_desc::IF_UART, 0);
        m_uart->enable();
    }
    void TearDown() override {
        m_uart.reset();
        m_device.reset();
        bench_fixture::TearDown();
    }
    generic_model& fw() { return m_probe->modelAs<generic_model>(); }
    bytes receivedByModel() {
        bytes all;
        for (const auto& chunk : fw().received()) all.insert(all.end(), chunk.begin(), chunk.end());
        return all;
    }
    int logIndex(const std::string& needle) const {
        auto lines = m_sink->lines();
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(needle) != std::string::npos) return int(i);
        return -1;
    }

    morvane::logger::logmgr m_log;
    std::shared_ptr<pavix_test::capture_sink> m_sink;
    std::shared_ptr<pavix_bench::virtual_probe> m_probe;
    std::string m_path;
    std::shared_ptr<serial_device> m_device;
    std::shared_ptr<serial_uart_bridge_interface> m_uart;
};

// The rates the library uses reach the probe; one the driver has no code for does not.
TEST_F(UartOnBench, BaudRatesReachTheProbe) {
    for (unsigned baud : {115200u, 3000000u, 250000u}) {
        SCOPED_TRACE(baud);
        if (baud == 250000u) {
            expectError([&] { m_uart->setBaudRate(baud); }, devmgr_exception::ERR_UNSUPPORTED_VALUE,
                        m_path + " Set Baud Rate error: Invalid argument");
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            EXPECT_EQ(fw().lineSettings().baud, 3000000u);
            continue;
        }
        m_uart->setBaudRate(baud);
        EXPECT_TRUE(waitUntil([&] { return fw().lineSettings().baud == baud; }))
            << "model saw " << fw().lineSettings().baud;
        const auto line = fw().lineSettings();
        EXPECT_EQ(line.data_bits, 8u);
        EXPECT_EQ(line.parity, 'N');
        EXPECT_EQ(line.stop_bits, 1u);
    }
}

TEST_F(UartOnBench, EchoThroughTheModel) {
    m_uart->setBaudRate(115200);
    const bytes sent = pattern(64);
    m_uart->write(sent);
    bytes back(64);
    EXPECT_EQ(m_uart->read(back, 2000), 64u);
    EXPECT_EQ(back, sent);
    // Bytes that are already back before the read count even with the shortest time-outs.
    // A second handle on the port tells when the echo waits in the driver.
    const int probeFd = ::open(m_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(probeFd, 0);
    auto waiting = [&] {
        int n = -1;
        return ioctl(probeFd, FIONREAD, &n) == 0 ? n : -1;
    };
    for (unsigned timeout : {0u, 1u}) {
        m_uart->write({0xA5, 0x5A});
        ASSERT_TRUE(waitUntil([&] { return waiting() == 2; })) << waiting();
        bytes two(2);
        EXPECT_NO_THROW(EXPECT_EQ(m_uart->read(two, timeout), 2u)) << "timeout " << timeout;
        EXPECT_EQ(two, (bytes{0xA5, 0x5A}));
    }
    ::close(probeFd);
}

TEST_F(UartOnBench, UnplugDuringRead) {
    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        bench().unplug(*m_probe);
    });
    bytes buf(8);
    expectError([&] { m_uart->read(buf, 5000); }, devmgr_exception::ERR_COMMAND_FAILED,
                m_path + " Check device connection");
    unplug.join();
}

// The reception thread ends by itself when the probe goes; destroying the device without a
// stopAsyncRead afterwards is clean.
TEST_F(UartOnBench, UnplugDuringReception) {
    std::atomic<unsigned> got{0};
    bytes buf(16);
    m_uart->readAsync(buf, [&](bytes&, unsigned n) { got += n; });
    m_uart->write({1, 2, 3});
    ASSERT_TRUE(waitUntil([&] { return got.load() == 3; }));
    bench().unplug(*m_probe);
    ASSERT_TRUE(waitUntil([&] { return logIndex("rxThread stopped") >= 0; }));
    EXPECT_GE(logIndex("rxThread No read complete flag. Probably device was disconnected"), 0);
    EXPECT_THROW(m_uart->write({4}), devmgr_exception);
    m_uart.reset();
    m_device.reset();
    EXPECT_GE(logIndex("serial_uart_bridge_interface::~serial_uart_bridge_interface " + m_path), 0);
}

// readAsync, disable, enable, read: the read gets its data (no cancellation left over).
TEST_F(UartOnBench, ReadAfterReceptionAndReopen) {
    bytes buf(16);
    m_uart->readAsync(buf, [](bytes&, unsigned) {});
    m_uart->disable();
    m_uart->enable();
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        m_uart->write({7, 8, 9});
    });
    bytes rd(3);
    EXPECT_NO_THROW(EXPECT_EQ(m_uart->read(rd, 2000), 3u));
    later.join();
    EXPECT_EQ(rd, (bytes{7, 8, 9}));
}

// A 1 MiB write arrives at the probe whole, while its echo comes back through reception.
TEST_F(UartOnBench, MegabyteWriteArrivesWhole) {
    m_uart->setBaudRate(3000000);
    std::atomic<size_t> echoed{0};
    bytes buf(4096);
    m_uart->readAsync(buf, [&](bytes&, unsigned n) { echoed += n; });
    const bytes big = pattern(1 << 20);
    m_uart->write(big);
    ASSERT_TRUE(waitUntil([&] { return receivedByModel().size() >= big.size(); }, 20000));
    EXPECT_TRUE(receivedByModel() == big);
    EXPECT_TRUE(waitUntil([&] { return echoed.load() == big.size(); }, 20000)) << echoed.load();
    m_uart->stopAsyncRead();
}

}  // namespace
