#pragma once

#include "DeviceMgr/api/interface_desc.h"
#include "DeviceMgr/interfaces/uart_bridge_interface.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace morvane::devices {

class serial_device;

// The UART of a serial device, on the host's serial port driver: opens the port's device
// node, sets the line, writes, reads with a time-out, and runs a reception thread that hands
// every arrival to a callback.
//
// Ownership: created and held by its serial device, which outlives it; every log line goes
// to that device's log manager.
// Threads: one client thread calls every operation. While continuous reception runs, the
// reception thread alone runs the private I/O context; the client hands it the cancellation
// through the context and joins it. write() may be called while the reception thread reads.
// The callback runs on the reception thread and must not call stopAsyncRead, a line setting,
// read, readSinglePacket or disable of this interface (they join that thread). A callback
// that needs a lock the client may hold while stopping reception must not wait for it
// unconditionally: it should try-lock and give up once isReadingAsync() is false.
class serial_uart_bridge_interface : public devicemgrapi::uart_bridge_interface {
public:
    serial_uart_bridge_interface(devicemgrapi::hardware_device_api* parent, const std::string& portPath);
    ~serial_uart_bridge_interface() override;

    const devicemgrapi::interface_desc& getInterfaceDescriptor() override;
    // Opens the port: 8 data bits, one stop bit, no parity, no flow control; the baud rate
    // stays what the driver had. Fails if the port is open already.
    void enable() override;
    // Ends continuous reception, then closes the port.
    void disable() override;
    bool isEnabled() override;

    // Each of the four ends continuous reception first.
    void setBaudRate(unsigned int baud) override;
    void setDataBits(unsigned char bits) override;
    void setStopBits(StopBits bits) override;
    void setParity(ParityType parity) override;
    // Writes all of `data` (waiting while the driver's buffer is full).
    void write(const std::vector<unsigned char>& data) override;
    // Starts the reception thread on a copy of `buffer` (which must not be empty), ending an
    // earlier one first. The callback gets that copy and the number of bytes received.
    void readAsync(std::vector<unsigned char>& buffer,
                   std::function<void(std::vector<unsigned char>&, unsigned int)> callback) override;
    void stopAsyncRead() override;
    unsigned int read(std::vector<unsigned char>& buffer, unsigned int timeout) override;
    unsigned int readSinglePacket(std::vector<unsigned char>& buffer, unsigned int timeout) override;

    // True from readAsync() until stopAsyncRead() (or disable) begins; any thread may ask.
    bool isReadingAsync() const override;

    const std::string& getPortPath() const { return m_port_path; }

    // The device is going: the bridge, which a client may still hold for an operation under
    // way, stops logging through it. Safe from any thread.
    void detachFromDevice() noexcept;

private:
    using callback_type = std::function<void(std::vector<unsigned char>&, unsigned int)>;

    void rxThread(std::vector<unsigned char> buffer, callback_type callback);
    void read_complete(const boost::system::error_code& error, std::size_t count);
    void read_time_out(const boost::system::error_code& error);
    // Runs one read (whole buffer or a single arrival) against the time-out.
    unsigned int timedRead(std::vector<unsigned char>& buffer, unsigned int timeout, bool whole);
    void stopReception();
    void log(const std::string& text) noexcept;

    // Guarded by m_device_mutex: the bridge may outlive its device (see detachFromDevice).
    std::mutex m_device_mutex;
    serial_device* m_serial_device;
    // Reads, writes and settings hold it shared; opening and closing the port hold it alone: a
    // device that leaves is closed on the hot-plug thread while the client's thread may be
    // inside a read or write on the same descriptor. m_closing makes a waiting read or write
    // give up at once, so the close waits only for the operation to notice.
    std::shared_mutex m_io_mutex;
    // One reader of the port at a time (taken before m_io_mutex): the I/O context, its timer
    // and the read state belong to the read under way. Two client threads reading at once
    // would share them, and one read could be left pending with its time-out cancelled by the
    // other: run() would never return. The reception thread counts as the reader it started.
    std::mutex m_read_mutex;
    std::atomic<bool> m_closing{false};
    std::string m_port_path;
    devicemgrapi::interface_desc m_desc;
    std::unique_ptr<boost::asio::io_context> m_io;
    std::unique_ptr<boost::asio::serial_port> m_port;
    std::unique_ptr<boost::asio::steady_timer> m_timer;
    unsigned int m_received = 0;
    bool m_timed_out = false;
    std::thread m_rx_thread;
    std::atomic<bool> m_reading_async{false};
    bool m_read_complete = false;
};

}  // namespace morvane::devices
