// The serial device and its UART bridge on an in-process pty.
#include "uart_rig.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "support/expect_error.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

using morvane::devicemgrapi::devmgr_exception;
using morvane::devicemgrapi::interface_desc;
using morvane::devicemgrapi::uart_bridge_interface;
using pavix_test::expectError;
using namespace uart_test;

namespace {

class SerialDevice : public uart_rig {};
class UartBridge : public uart_rig {
protected:
    void SetUp() override {
        uart_rig::SetUp();
        m_uart->enable();
    }
};

TEST_F(SerialDevice, IdentityIsThePortAndTheBridgeExistsFromConstruction) {
    EXPECT_EQ(m_device->getHardwareID(), "ttyRIG0");
    EXPECT_EQ(m_device->getShortHardwareID(), "ttyRIG0");
    EXPECT_EQ(m_device->getSerialNum(), "SER42");
    EXPECT_EQ(m_device->getLocation(), m_line->path());
    EXPECT_EQ(m_device->vid(), 0x04B4);
    EXPECT_EQ(m_device->pid(), 0xF151);
    EXPECT_EQ(m_device->getDescription(), "Serial Device");
    EXPECT_EQ(m_device->getHostProtocol(), "serial");
    ASSERT_EQ(m_device->getInterfaceDescriptorList().size(), 1u);
    EXPECT_EQ(m_device->getInterfaceDescriptorList().front().getName(), "Serial bridge interface");
    EXPECT_TRUE(m_device->hasInterface(interface_desc::IF_UART, 0));
    EXPECT_EQ(m_device->getInterface(interface_desc(interface_desc::IF_UART, 0, nullptr)), m_uart);
    EXPECT_EQ(m_uart->getInterfaceDescriptor().getName(), m_line->path());
    EXPECT_EQ(m_uart->getInterfaceDescriptor().getType(), interface_desc::IF_UART);
    EXPECT_FALSE(m_uart->isEnabled());
}

// open and close only mark the device: the bridge is neither opened nor closed by them and
// stays stored, so it still works after a close and reopen.
TEST_F(SerialDevice, OpenAndCloseLeaveTheBridgeAlone) {
    m_device->open();
    EXPECT_TRUE(m_device->isOpen());
    EXPECT_FALSE(m_uart->isEnabled());
    m_uart->enable();
    m_device->close();
    EXPECT_FALSE(m_device->isOpen());
    EXPECT_TRUE(m_uart->isEnabled());
    m_device->open();
    auto same = m_device->getInterfaceByType<morvane::devices::serial_uart_bridge_interface>(interface_desc::IF_UART, 0);
    EXPECT_EQ(same, m_uart);
    m_uart->write({0x55});
    EXPECT_EQ(m_line->receive(1), bytes{0x55});
}

TEST_F(SerialDevice, FirmwareOperationsAreRefused) {
    expectError([&] { m_device->upgradeFirmware("x.vxapp"); }, devmgr_exception::ERR_NOT_SUPPORTED,
                "upgradeFirmware is not supported by serial device manager");
    EXPECT_FALSE(m_device->isFirmwareUpgradePossible("x", true));
    EXPECT_FALSE(m_device->isFirmwareUpgradeRequired("x", true));
    expectError([&] { m_device->modeSwitch(1); }, devmgr_exception::ERR_NOT_SUPPORTED,
                "modeSwitch is not supported by this device");
}

// Destroying the device with the port open and reception running closes the port and joins
// the thread; the log shows the order.
TEST_F(SerialDevice, DestructionStopsReceptionAndClosesThePort) {
    m_device->open();
    m_uart->enable();
    bytes buf(16);
    m_uart->readAsync(buf, [](bytes&, unsigned) {});
    ASSERT_TRUE(waitUntil([&] { return logIndex("rxThread started") >= 0; }));
    std::weak_ptr<morvane::devices::serial_uart_bridge_interface> weak = m_uart;
    m_uart.reset();
    m_device.reset();
    EXPECT_TRUE(weak.expired());
    const int enter = logIndex("serial_device::~serial_device enter ttyRIG0");
    const int stopped = logIndex("rxThread stopped");
    const int exit = logIndex("serial_device::~serial_device exitttyRIG0");
    EXPECT_GE(enter, 0);
    EXPECT_LT(enter, stopped);
    EXPECT_LT(stopped, exit);
    EXPECT_GE(logIndex("serial_uart_bridge_interface::~serial_uart_bridge_interface " + m_line->path()), 0);
}

TEST_F(SerialDevice, UseOfAPortThatIsNotOpen) {
    const std::string path = m_line->path();
    expectError([&] { m_uart->write({1, 2}); }, devmgr_exception::ERR_COMMAND_FAILED,
                path + " Write Error: Bad file descriptor");
    bytes buf(4);
    expectError([&] { m_uart->read(buf, 50); }, devmgr_exception::ERR_COMMAND_FAILED,
                path + " Check device connection");
    expectError([&] { m_uart->readSinglePacket(buf, 50); }, devmgr_exception::ERR_COMMAND_FAILED,
                path + " Check device connection");
    expectError([&] { m_uart->setBaudRate(9600); }, devmgr_exception::ERR_COMMAND_FAILED,
                path + " Set Baud Rate error: Bad file descriptor");
    m_uart->write({});  // nothing to send: no error
    m_uart->disable();  // closing a closed port does nothing
}

TEST_F(SerialDevice, OpenFailures) {
    m_uart->enable();
    expectError([&] { m_uart->enable(); }, devmgr_exception::ERR_COMMAND_FAILED,
                m_line->path() + " Open Error: Already open");
    EXPECT_TRUE(m_uart->isEnabled());

    morvane::devices::serial_device missing(std::make_shared<port_usbdevice>("ttyNONE", "/dev/pavix-no-such-tty"),
                                            m_log);
    auto uart = missing.getInterfaceByType<morvane::devices::serial_uart_bridge_interface>(interface_desc::IF_UART, 0);
    expectError([&] { uart->enable(); }, devmgr_exception::ERR_COMMAND_FAILED,
                "/dev/pavix-no-such-tty Open Error: No such file or directory");
    EXPECT_FALSE(uart->isEnabled());
}

// enable sets 8N1 without flow control and keeps the driver's speed.
TEST_F(SerialDevice, EnableSetsTheLineButNotTheSpeed) {
    termios t = m_line->slaveSettings();
    cfsetospeed(&t, B57600);
    cfsetispeed(&t, B57600);
    t.c_cflag |= CSTOPB | CRTSCTS;
    ASSERT_EQ(tcsetattr(m_line->master(), TCSANOW, &t), 0);
    m_uart->enable();
    termios after = m_line->slaveSettings();
    EXPECT_EQ(cfgetospeed(&after), speed_t(B57600));
    EXPECT_EQ(after.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_FALSE(after.c_cflag & CSTOPB);
    EXPECT_FALSE(after.c_cflag & CRTSCTS);
}

TEST_F(UartBridge, LineSettingsReachTheDriver) {
    m_uart->setBaudRate(115200);
    termios t = m_line->slaveSettings();
    EXPECT_EQ(cfgetospeed(&t), speed_t(B115200));
    m_uart->setBaudRate(3000000);
    m_uart->setStopBits(uart_bridge_interface::StopBitsTwo);
    t = m_line->slaveSettings();
    EXPECT_EQ(cfgetospeed(&t), speed_t(B3000000));
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    m_uart->setStopBits(uart_bridge_interface::StopBitsOne);
    t = m_line->slaveSettings();
    EXPECT_FALSE(t.c_cflag & CSTOPB);
    // A pty carries 8 bits without parity only: what the driver refuses is reported with its
    // own text.
    expectError([&] { m_uart->setDataBits(7); }, devmgr_exception::ERR_COMMAND_FAILED,
                m_line->path() + " Set Data Bits error: Invalid argument");
    m_uart->setDataBits(8);
}

// Invalid values fail before the port is touched; a speed the driver has no code for is an
// unsupported value.
TEST_F(UartBridge, InvalidLineValues) {
    const std::string path = m_line->path();
    struct Case {
        const char* what;
        std::function<void()> call;
        devmgr_exception::ErrorCode code;
        std::string text;
    } cases[] = {
        {"4 data bits", [&] { m_uart->setDataBits(4); }, devmgr_exception::ERR_UNSUPPORTED_VALUE,
         "Invalid value for serial_uart_bridge_interface::setDataBits"},
        {"9 data bits", [&] { m_uart->setDataBits(9); }, devmgr_exception::ERR_UNSUPPORTED_VALUE,
         "Invalid value for serial_uart_bridge_interface::setDataBits"},
        {"stop bits 3", [&] { m_uart->setStopBits(static_cast<uart_bridge_interface::StopBits>(3)); },
         devmgr_exception::ERR_UNSUPPORTED_VALUE, "Invalid value for serial_uart_bridge_interface::setStopBits"},
        {"parity 3", [&] { m_uart->setParity(static_cast<uart_bridge_interface::ParityType>(3)); },
         devmgr_exception::ERR_INVALID_VALUE, "Invalid value for serial_uart_bridge_interface::setParity"},
        {"250000 baud", [&] { m_uart->setBaudRate(250000); }, devmgr_exception::ERR_UNSUPPORTED_VALUE,
         path + " Set Baud Rate error: Invalid argument"},
    };
    m_uart->setBaudRate(115200);
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectError(c.call, c.code, c.text);
        termios t = m_line->slaveSettings();
        EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
        EXPECT_FALSE(t.c_cflag & (PARENB | CSTOPB));
        EXPECT_EQ(cfgetospeed(&t), speed_t(B115200));
    }
    EXPECT_TRUE(m_uart->isEnabled());
}

TEST_F(UartBridge, ReadFillsTheBufferOrTimesOut) {
    m_line->send({1, 2, 3, 4});
    bytes buf(10, 0xEE);
    expectError([&] { m_uart->read(buf, 100); }, devmgr_exception::ERR_TIMEOUT, m_line->path() + " Read Timeout");
    // A single packet returns what arrives and leaves the rest of the buffer as it was.
    m_line->send({5, 6, 7, 8});
    bytes single(10, 0xEE);
    ASSERT_EQ(m_uart->readSinglePacket(single, 100), 4u);
    EXPECT_EQ(single, (bytes{5, 6, 7, 8, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    // Bytes that come in pieces fill a whole-buffer read.
    std::thread later([&] {
        m_line->send({1, 2, 3});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m_line->send({4, 5, 6, 7, 8, 9, 10});
    });
    bytes whole(10);
    EXPECT_EQ(m_uart->read(whole, 2000), 10u);
    later.join();
    EXPECT_EQ(whole, (bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    bytes none(4);
    expectError([&] { m_uart->readSinglePacket(none, 30); }, devmgr_exception::ERR_TIMEOUT,
                m_line->path() + " Read Timeout");
}

// Data already waiting counts even when the time-out expires in the same run of the context.
TEST_F(UartBridge, QueuedDataBeatsAShortTimeout) {
    for (unsigned timeout : {0u, 1u}) {
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE("timeout " + std::to_string(timeout) + " round " + std::to_string(round));
            const bytes sent = pattern(8, unsigned(round));
            m_line->send(sent);
            ASSERT_TRUE(waitUntil([&] { return m_line->waitingForHost() == 8; }));
            bytes buf(8);
            const bool whole = round % 2 == 0;
            ASSERT_NO_THROW(EXPECT_EQ(whole ? m_uart->read(buf, timeout) : m_uart->readSinglePacket(buf, timeout), 8u));
            EXPECT_EQ(buf, sent);
        }
    }
}

TEST_F(UartBridge, HangUpDuringReadIsAConnectionError) {
    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m_line->hangUp();
    });
    bytes buf(8);
    expectError([&] { m_uart->read(buf, 5000); }, devmgr_exception::ERR_COMMAND_FAILED,
                m_line->path() + " Check device connection");
    unplug.join();
}

// One call writes everything, far more than the driver's buffer holds at once.
TEST_F(UartBridge, LargeWriteArrivesWhole) {
    const bytes big = pattern(1 << 20);
    bytes got;
    std::thread far([&] { got = m_line->receive(big.size(), 20000); });
    m_uart->write(big);
    far.join();
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
}

TEST_F(UartBridge, WriteAfterHangUpFails) {
    m_line->hangUp();
    expectError([&] { m_uart->write({1}); }, devmgr_exception::ERR_COMMAND_FAILED,
                m_line->path() + " Write Error: Input/output error");
}

// Reception delivers every arrival on its own copy of the buffer, sized as the caller's was.
TEST_F(UartBridge, ReceptionDeliversOnItsOwnCopy) {
    std::mutex mutex;
    bytes got;
    std::vector<size_t> sizes;
    bytes buf(32, 0);
    const unsigned char* callerData = buf.data();
    bool sameBuffer = false;
    m_uart->readAsync(buf, [&](bytes& data, unsigned n) {
        std::lock_guard<std::mutex> lock(mutex);
        sameBuffer |= data.data() == callerData;
        sizes.push_back(data.size());
        got.insert(got.end(), data.begin(), data.begin() + n);
    });
    buf.assign(2, 0);  // the caller's vector changes after the call: reception keeps its copy
    EXPECT_TRUE(m_uart->isReadingAsync());
    const bytes sent = pattern(100);
    m_line->send(sent);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return got.size() >= sent.size();
    }));
    m_uart->stopAsyncRead();
    EXPECT_FALSE(m_uart->isReadingAsync());
    EXPECT_EQ(got, sent);
    EXPECT_FALSE(sameBuffer);
    for (size_t s : sizes) EXPECT_EQ(s, 32u);
    // An ordinary stop also ends the last pass without a completed read.
    const int noComplete = logIndex("rxThread No read complete flag. Probably device was disconnected");
    EXPECT_GE(noComplete, 0);
    EXPECT_LT(noComplete, logIndex("rxThread stopped"));
    EXPECT_LT(logIndex("stopAsyncRead enter"), logIndex("stopAsyncRead exit"));
}

// A stop that comes while the thread is inside the callback leaves the thread's last
// cancellation unconsumed: the next read must not be cancelled by it.
TEST_F(UartBridge, StopDuringDeliveryLeavesNoCancelForTheNextRead) {
    for (const char* how : {"stopAsyncRead", "disable and enable", "readAsync again"}) {
        SCOPED_TRACE(how);
        std::atomic<bool> inCallback{false};
        bytes buf(4);
        m_uart->readAsync(buf, [&](bytes&, unsigned) {
            inCallback = true;
            // Hold the thread here until the client has asked reception to stop.
            waitUntil([&] { return !m_uart->isReadingAsync(); });
        });
        m_line->send({9});
        ASSERT_TRUE(waitUntil([&] { return inCallback.load(); }));
        if (std::string(how) == "stopAsyncRead") {
            m_uart->stopAsyncRead();
        } else if (std::string(how) == "disable and enable") {
            m_uart->disable();
            EXPECT_FALSE(m_uart->isEnabled());
            m_uart->enable();
        } else {
            // The second reception replaces the first (whose callback is held), then ends.
            bytes other(4);
            m_uart->readAsync(other, [](bytes&, unsigned) {});
            EXPECT_TRUE(m_uart->isReadingAsync());
            m_uart->stopAsyncRead();
        }
        // The bytes come once the read waits, so a left-over cancellation would hit it.
        std::thread far([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            m_line->send({1, 2, 3});
        });
        bytes rd(3);
        EXPECT_NO_THROW(EXPECT_EQ(m_uart->read(rd, 2000), 3u));
        far.join();
        EXPECT_EQ(rd, (bytes{1, 2, 3}));
    }
}

// A second readAsync while reception runs ends the first thread and starts another.
TEST_F(UartBridge, SecondReadAsyncReplacesTheFirst) {
    std::atomic<int> first{0}, second{0};
    bytes buf(8);
    m_uart->readAsync(buf, [&](bytes&, unsigned n) { first += int(n); });
    m_line->send({1, 2});
    ASSERT_TRUE(waitUntil([&] { return first.load() == 2; }));
    m_uart->readAsync(buf, [&](bytes&, unsigned n) { second += int(n); });
    m_line->send({3, 4, 5});
    ASSERT_TRUE(waitUntil([&] { return second.load() == 3; }));
    EXPECT_EQ(first.load(), 2);
    EXPECT_EQ(logged("rxThread started").size(), 2u);
    EXPECT_EQ(logged("rxThread stopped").size(), 1u);
    m_uart->stopAsyncRead();
    EXPECT_EQ(logged("rxThread stopped").size(), 2u);
}

TEST_F(UartBridge, EmptyReceiveBufferIsRefusedAndReceptionGoesOn) {
    bytes none;
    std::atomic<int> count{0};
    expectError([&] { m_uart->readAsync(none, [&](bytes&, unsigned n) { count += int(n); }); },
                devmgr_exception::ERR_INVALID_ARGUMENT,
                "serial_uart_bridge_interface::readAsync: the receive buffer is empty");
    EXPECT_FALSE(m_uart->isReadingAsync());
    EXPECT_TRUE(logged("rxThread started").empty());
    bytes buf(4);
    m_uart->readAsync(buf, [&](bytes&, unsigned n) { count += int(n); });
    expectError([&] { m_uart->readAsync(none, [](bytes&, unsigned) {}); }, devmgr_exception::ERR_INVALID_ARGUMENT,
                "serial_uart_bridge_interface::readAsync: the receive buffer is empty");
    EXPECT_TRUE(m_uart->isReadingAsync());
    m_line->send({1, 2, 3});
    EXPECT_TRUE(waitUntil([&] { return count.load() == 3; }));
}

// Every line setting, a read and disable end continuous reception first.
TEST_F(UartBridge, OperationsThatEndReception) {
    struct Case {
        const char* what;
        std::function<void()> call;
    } cases[] = {
        {"setBaudRate", [&] { m_uart->setBaudRate(9600); }},
        {"setDataBits", [&] { m_uart->setDataBits(8); }},
        {"setStopBits", [&] { m_uart->setStopBits(uart_bridge_interface::StopBitsOne); }},
        {"setParity", [&] { m_uart->setParity(uart_bridge_interface::ParityNone); }},
        {"read", [&] {
             bytes b(1);
             EXPECT_THROW(m_uart->read(b, 10), devmgr_exception);
         }},
        {"readSinglePacket", [&] {
             bytes b(1);
             EXPECT_THROW(m_uart->readSinglePacket(b, 10), devmgr_exception);
         }},
        {"disable", [&] { m_uart->disable(); }},
    };
    size_t stops = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!m_uart->isEnabled()) m_uart->enable();
        bytes buf(4);
        m_uart->readAsync(buf, [](bytes&, unsigned) {});
        c.call();
        EXPECT_FALSE(m_uart->isReadingAsync());
        EXPECT_EQ(logged("rxThread stopped").size(), ++stops);
    }
    // write does not end reception.
    m_uart->enable();
    std::atomic<int> count{0};
    bytes buf(4);
    m_uart->readAsync(buf, [&](bytes&, unsigned n) { count += int(n); });
    m_uart->write({1, 2});
    EXPECT_EQ(m_line->receive(2), (bytes{1, 2}));
    EXPECT_TRUE(m_uart->isReadingAsync());
    m_line->send({7});
    EXPECT_TRUE(waitUntil([&] { return count.load() == 1; }));
}

// The reception thread ends by itself when the device goes; destroying everything without a
// stopAsyncRead is clean.
TEST_F(UartBridge, HangUpEndsReception) {
    bytes buf(4);
    std::atomic<int> calls{0};
    m_uart->readAsync(buf, [&](bytes&, unsigned) { ++calls; });
    ASSERT_TRUE(waitUntil([&] { return logIndex("rxThread started") >= 0; }));
    m_line->hangUp();
    ASSERT_TRUE(waitUntil([&] { return logIndex("rxThread stopped") >= 0; }));
    EXPECT_LT(logIndex("rxThread No read complete flag. Probably device was disconnected"),
              logIndex("rxThread stopped"));
    EXPECT_EQ(calls.load(), 0);
    // Reading asynchronously stays set until the next stop, which only joins.
    EXPECT_TRUE(m_uart->isReadingAsync());
    m_uart.reset();
    m_device.reset();
    EXPECT_GE(logIndex("serial_device::~serial_device exitttyRIG0"), 0);
}

// A callback that throws does not take the process down; reception goes on.
TEST_F(UartBridge, ThrowingCallbackIsLogged) {
    std::atomic<int> calls{0};
    bytes buf(1);
    m_uart->readAsync(buf, [&](bytes&, unsigned) {
        ++calls;
        throw std::runtime_error("client failed");
    });
    m_line->send({1});
    ASSERT_TRUE(waitUntil([&] { return calls.load() == 1; }));
    m_line->send({2});
    ASSERT_TRUE(waitUntil([&] { return calls.load() == 2; }));
    EXPECT_GE(logIndex("client failed"), 0);
    m_uart->stopAsyncRead();
}

}  // namespace
