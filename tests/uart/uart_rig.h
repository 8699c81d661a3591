#pragma once

// A serial device on an in-process pty: the bridge opens the pty's slave by path as it would
// a USB-UART's node; the test is the far end of the line on the master.
#include "DeviceMgr/backends/usbdevice.h"
#include "DeviceMgr/devices/serial_device.h"
#include "DeviceMgr/interfaces/serial_uart_bridge_interface.h"
#include "Logger/logmgr.h"
#include "support/capture_sink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <stdexcept>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace uart_test {

using bytes = std::vector<unsigned char>;

// What the serial backend hands a device: a port name and its node path.
class port_usbdevice : public morvane::devices::usbdevice {
public:
    port_usbdevice(std::string name, std::string node, uint16_t vid = 0x04B4, uint16_t pid = 0xF151,
                   std::string serial = "SER42")
        : m_name(std::move(name)), m_node(std::move(node)), m_vid(vid), m_pid(pid), m_serial(std::move(serial)) {}
    uint16_t getVID() const override { return m_vid; }
    uint16_t getPID() const override { return m_pid; }
    int getCurrentInterface() override { return 0; }
    std::string getSerial() const override { return m_serial; }
    std::string getLocation() const override { return m_node; }
    std::string getProductStr() const override { return "Port Product"; }
    std::string getManufacturerStr() const override { return "Port Maker"; }
    void open() override { m_open = true; }
    void close() override { m_open = false; }
    bool isOpen() const override { return m_open; }
    void sendBulkPacket(uint8_t, const std::vector<unsigned char>&, unsigned int) override {}
    void receiveBulkPacket(uint8_t, std::vector<unsigned char>&, unsigned int) override {}
    void controlPacket(uint8_t, uint8_t, uint16_t, uint16_t, std::vector<unsigned char>&, unsigned int) override {}
    void setConfiguration(uint8_t) override {}
    std::string getName() const override { return m_name; }
    std::string getDescription() const override { return "serial port"; }
    bool hasEndpoint(uint8_t) override { return false; }
    uint16_t getEndpointMaxPacketSize(uint8_t) const override { return 0; }
    int getSpeed() const override { return 0; }
    void resetEndpoint(uint8_t) override {}
    std::shared_ptr<morvane::devices::hiddevice> getHIDDevice() override { return nullptr; }

private:
    std::string m_name, m_node;
    uint16_t m_vid, m_pid;
    std::string m_serial;
    bool m_open = false;
};

// Polls `pred` for up to `ms` milliseconds.
inline bool waitUntil(const std::function<bool()>& pred, int ms = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// The far end of the line: the pty master.
class pty_line {
public:
    pty_line() {
        int slave = -1;
        char name[128] = {};
        if (openpty(&m_master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        // Raw from the start, so nothing the test sends is edited before the bridge sets the line.
        termios t{};
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        // Our own slave handle keeps the pty alive between the bridge's opens.
        m_slave = slave;
        m_path = name;
        fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    }
    ~pty_line() {
        hangUp();
        if (m_slave >= 0) ::close(m_slave);
    }
    pty_line(const pty_line&) = delete;
    pty_line& operator=(const pty_line&) = delete;

    const std::string& path() const { return m_path; }
    int master() const { return m_master; }
    // The far end sends.
    void send(const bytes& b) {
        size_t done = 0;
        while (done < b.size()) {
            ssize_t n = ::write(m_master, b.data() + done, b.size() - done);
            if (n > 0) done += size_t(n);
            else {
                pollfd p{m_master, POLLOUT, 0};
                poll(&p, 1, 100);
            }
        }
    }
    // What the far end has received so far (waits up to `ms` for at least `atLeast` bytes).
    bytes receive(size_t atLeast, int ms = 3000) {
        bytes out;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        unsigned char buf[65536];
        for (;;) {
            ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n > 0) {
                out.insert(out.end(), buf, buf + n);
                continue;
            }
            if (out.size() >= atLeast || std::chrono::steady_clock::now() >= end) return out;
            pollfd p{m_master, POLLIN, 0};
            poll(&p, 1, 10);
        }
    }
    // Bytes sent that the host has not read yet.
    int waitingForHost() const {
        int n = -1;
        return m_slave >= 0 && ioctl(m_slave, FIONREAD, &n) == 0 ? n : -1;
    }
    termios slaveSettings() const {
        termios t{};
        tcgetattr(m_master, &t);
        return t;
    }
    // The device goes away: the bridge's side sees a hang-up.
    void hangUp() {
        if (m_slave >= 0) {
            ::close(m_slave);
            m_slave = -1;
        }
        if (m_master >= 0) {
            ::close(m_master);
            m_master = -1;
        }
    }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
};

// A serial device on a fresh pty, logging into a capture sink.
class uart_rig : public ::testing::Test {
protected:
    void SetUp() override {
        m_sink = std::make_shared<pavix_test::capture_sink>();
        using type = morvane::logger::logmsg::msgtype;
        m_log.setSink(type::Debug, m_sink);
        m_log.setLevel(type::Debug, 0x7FFFFFFF);  // every debug level
        m_log.setSink(type::Error, m_sink);
        m_log.setLevel(type::Error, 10);
        m_line = std::make_unique<pty_line>();
        m_device = std::make_shared<morvane::devices::serial_device>(
            std::make_shared<port_usbdevice>("ttyRIG0", m_line->path()), m_log);
        m_uart = m_device->getInterfaceByType<morvane::devices::serial_uart_bridge_interface>(
            morvane::devicemgrapi::interface_desc::IF_UART, 0);
        ASSERT_TRUE(m_uart);
    }
    void TearDown() override {
        m_uart.reset();
        m_device.reset();
        m_line.reset();
    }
    // Log lines containing `needle`, in order.
    std::vector<std::string> logged(const std::string& needle) const {
        std::vector<std::string> out;
        for (const auto& l : m_sink->lines())
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }
    // Index of the first log line containing `needle`, or -1.
    int logIndex(const std::string& needle) const {
        auto lines = m_sink->lines();
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(needle) != std::string::npos) return int(i);
        return -1;
    }

    morvane::logger::logmgr m_log;
    std::shared_ptr<pavix_test::capture_sink> m_sink;
    std::unique_ptr<pty_line> m_line;
    std::shared_ptr<morvane::devices::serial_device> m_device;
    std::shared_ptr<morvane::devices::serial_uart_bridge_interface> m_uart;
};

inline bytes pattern(size_t n, unsigned seed = 1) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return b;
}

}  // namespace uart_test
