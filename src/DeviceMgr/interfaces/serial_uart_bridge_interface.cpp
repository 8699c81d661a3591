/*
 * Drives a serial port as a UART bridge through a Boost.Asio serial_port and its own io_context.
 * enable opens the port at 8 data bits, one stop bit, no parity and no flow control; disable ends
 * reception and closes the port. Reads take two forms: timedRead runs the context on the caller's
 * thread with a timer racing the read, while readAsync starts a reception thread that loops
 * async_read_some and hands each chunk to a callback. m_read_mutex serialises readers and setters,
 * and m_io_mutex is exclusive only for opening and closing. Writes bypass Asio and use the native
 * descriptor.
 */
#include "DeviceMgr/interfaces/serial_uart_bridge_interface.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/backends/permission_hint.h"
#include "DeviceMgr/devices/serial_device.h"
#include "Logger/format.h"
#include "Platform/sleep.h"

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <unistd.h>

namespace morvane::devices {

using devicemgrapi::devmgr_exception;
using devicemgrapi::hardware_device_api;
using devicemgrapi::interface_desc;
using logger::fmt;
using logger::logmgr;
using boost::asio::serial_port_base;

namespace {

constexpr std::chrono::milliseconds BaudSettle{10};

// Only errors in the operating-system category match, so an error from another category with the
// same number is not mistaken for that errno.
bool isSystemError(const boost::system::error_code& ec, int value) {
    return ec.value() == value && ec.category() == boost::system::system_category();
}

devmgr_exception::ErrorCode openErrorCode(const boost::system::error_code& ec) {
    // EIO, and EBUSY for a port another process holds exclusively: the port is busy.
    if (isSystemError(ec, EIO) || isSystemError(ec, EBUSY)) return devmgr_exception::ERR_BUSY;
    // Permission denied maps to ERR_OPEN, and enable also logs a permission hint for it. Any other
    // open error becomes ERR_COMMAND_FAILED.
    if (isSystemError(ec, EACCES)) return devmgr_exception::ERR_OPEN;
    return devmgr_exception::ERR_COMMAND_FAILED;
}

// 87 is the invalid-parameter value some drivers report.
devmgr_exception::ErrorCode optionErrorCode(const boost::system::error_code& ec, bool einval) {
    // EINVAL counts as an unsupported value only when the caller asks for it (setBaudRate does;
    // data and stop bits do not), whereas 87 counts in every case.
    if (ec.value() == 87 || (einval && ec.value() == EINVAL)) return devmgr_exception::ERR_UNSUPPORTED_VALUE;
    return devmgr_exception::ERR_COMMAND_FAILED;
}

// Gives the text of a raw errno value. write uses it because it works on the descriptor and so has
// errno rather than an error_code.
std::string systemText(int error) { return boost::system::error_code(error, boost::system::system_category()).message(); }

}  // namespace

// m_serial_device is null when the parent is not a serial_device, and log and the permission hint
// then stay silent. The descriptor is UART index 0, named after the port path.
serial_uart_bridge_interface::serial_uart_bridge_interface(hardware_device_api* parent, const std::string& portPath)
    : uart_bridge_interface(parent),
      m_serial_device(dynamic_cast<serial_device*>(parent)),
      m_port_path(portPath),
      m_desc(interface_desc::IF_UART, 0, portPath.c_str()),
      m_io(std::make_unique<boost::asio::io_context>()),
      m_port(std::make_unique<boost::asio::serial_port>(*m_io)),
      m_timer(std::make_unique<boost::asio::steady_timer>(*m_io)) {}

// Each step has its own try, so one failure still lets the rest run. The order is: disable, join
// the reception thread, close the port, then drop the port and timer before the context they are
// bound to.
serial_uart_bridge_interface::~serial_uart_bridge_interface() {
    try {
        if (isEnabled()) disable();
    } catch (...) {
    }
    // Whatever happened above, no reception thread outlives the object.
    try {
        if (m_rx_thread.joinable()) stopAsyncRead();
    } catch (...) {
    }
    try {
        boost::system::error_code ec;
        if (m_port->is_open()) m_port->close(ec);
        m_port.reset();
        m_timer->cancel();
        m_timer.reset();
        m_io.reset();
    } catch (...) {
    }
    // Logged after teardown; log writes only while the device has not been detached.
    log("serial_uart_bridge_interface::~serial_uart_bridge_interface " + m_port_path);
}

const interface_desc& serial_uart_bridge_interface::getInterfaceDescriptor() { return m_desc; }

void serial_uart_bridge_interface::enable() {
    // Exclusive, so no read, write or setter holding the shared lock runs while the port object is
    // opened.
    std::unique_lock<std::shared_mutex> io(m_io_mutex);
    // Cleared before opening so a port that disable closed can be used again.
    m_closing = false;
    boost::system::error_code ec;
    m_port->open(m_port_path, ec);
    if (ec) {
        if (isSystemError(ec, EACCES)) {
            // The device mutex keeps detachFromDevice on another thread from clearing
            // m_serial_device during the warning.
            std::lock_guard<std::mutex> device(m_device_mutex);
            if (m_serial_device) {
                try {
                    m_serial_device->getLogMgr() << logger::logmsg("devmgr", logger::logmsg::msgtype::Warning, 0)
                                                 << permissionHint(m_port_path) << logmgr::end;
                } catch (...) {
                }
            }
        }
        throw devmgr_exception(openErrorCode(ec), fmt("{1} Open Error: {2}", m_port_path, ec.message()));
    }
    io.unlock();  // the setters take the lock shared
    // The line is set to 8N1 on every enable, whatever it was set to before.
    try {
        setDataBits(8);
        setStopBits(StopBitsOne);
        setParity(ParityNone);
    } catch (...) {
        // A port the line cannot be set on is left closed, as it was.
        io.lock();
        // Re-locked exclusively (above) so the close does not run under a reader.
        boost::system::error_code ignored;
        m_port->close(ignored);
        throw;
    }
    m_port->set_option(serial_port_base::flow_control(serial_port_base::flow_control::none), ec);
}

void serial_uart_bridge_interface::disable() {
    // Reception ends before the port closes: the reception thread is inside a read on it.
    if (m_reading_async.load() || m_rx_thread.joinable()) stopAsyncRead();
    // A read on the client's thread returns from its run at once; a write stops waiting.
    m_closing = true;
    // This must come before the exclusive lock below. A timedRead holds the shared lock for its
    // whole run, so without the stop the lock would wait out its time-out. That read then throws
    // ERR_COMMAND_FAILED.
    m_io->stop();
    std::unique_lock<std::shared_mutex> io(m_io_mutex);
    // close without an error_code, so a failure leaves as boost::system::system_error.
    if (m_port->is_open()) m_port->close();
}

// A null port reads as disabled.
bool serial_uart_bridge_interface::isEnabled() { return m_port && m_port->is_open(); }

// Stops only a running reception thread. A thread that already ended by itself is left for
// readAsync or disable to join.
void serial_uart_bridge_interface::stopReception() {
    if (m_reading_async.load()) stopAsyncRead();
}

void serial_uart_bridge_interface::setBaudRate(unsigned int baud) {
    // Each option setter takes the reader mutex, stops reception, then takes the shared I/O lock,
    // in the same order as timedRead. The line is never changed under a running read.
    std::lock_guard<std::mutex> reader(m_read_mutex);
    stopReception();
    std::shared_lock<std::shared_mutex> io(m_io_mutex);
    boost::system::error_code ec;
    m_port->set_option(serial_port_base::baud_rate(baud), ec);
    if (ec)
        throw devmgr_exception(optionErrorCode(ec, true), fmt("{1} Set Baud Rate error: {2}", m_port_path, ec.message()));
    // The driver's new speed takes effect before the next transfer.
    platform::sleepFor(BaudSettle);
}

void serial_uart_bridge_interface::setDataBits(unsigned char bits) {
    std::lock_guard<std::mutex> reader(m_read_mutex);
    stopReception();
    std::shared_lock<std::shared_mutex> io(m_io_mutex);
    // The range check comes after reception is stopped, so even an invalid value ends a running
    // reception.
    if (bits < 5 || bits > 8)
        throw devmgr_exception(devmgr_exception::ERR_UNSUPPORTED_VALUE,
                               "Invalid value for serial_uart_bridge_interface::setDataBits");
    boost::system::error_code ec;
    m_port->set_option(serial_port_base::character_size(bits), ec);
    if (ec)
        throw devmgr_exception(optionErrorCode(ec, false), fmt("{1} Set Data Bits error: {2}", m_port_path, ec.message()));
}

void serial_uart_bridge_interface::setStopBits(StopBits bits) {
    std::lock_guard<std::mutex> reader(m_read_mutex);
    stopReception();
    std::shared_lock<std::shared_mutex> io(m_io_mutex);
    serial_port_base::stop_bits::type type;
    switch (bits) {
    case StopBitsOne:
        type = serial_port_base::stop_bits::one;
        break;
    case StopBitsOnePointFive:
        type = serial_port_base::stop_bits::onepointfive;
        break;
    case StopBitsTwo:
        type = serial_port_base::stop_bits::two;
        break;
    // Any other value is ERR_UNSUPPORTED_VALUE; setParity reports ERR_INVALID_VALUE for the same
    // case.
    default:
        throw devmgr_exception(devmgr_exception::ERR_UNSUPPORTED_VALUE,
                               "Invalid value for serial_uart_bridge_interface::setStopBits");
    }
    boost::system::error_code ec;
    m_port->set_option(serial_port_base::stop_bits(type), ec);
    if (ec)
        throw devmgr_exception(optionErrorCode(ec, false), fmt("{1} Set Stop Bits error: {2}", m_port_path, ec.message()));
}

void serial_uart_bridge_interface::setParity(ParityType parity) {
    std::lock_guard<std::mutex> reader(m_read_mutex);
    stopReception();
    std::shared_lock<std::shared_mutex> io(m_io_mutex);
    serial_port_base::parity::type type;
    switch (parity) {
    case ParityOdd:
        type = serial_port_base::parity::odd;
        break;
    case ParityEven:
        type = serial_port_base::parity::even;
        break;
    case ParityNone:
        type = serial_port_base::parity::none;
        break;
    default:
        throw devmgr_exception(devmgr_exception::ERR_INVALID_VALUE,
                               "Invalid value for serial_uart_bridge_interface::setParity");
    }
    // Failures keep the serial library's own error.
    m_port->set_option(serial_port_base::parity(type));
}

void serial_uart_bridge_interface::write(const std::vector<unsigned char>& data) {
    // An empty buffer returns before any lock or port check, so it succeeds even on a closed port.
    if (data.empty()) return;
    // Shared only: writes may run alongside reads and setters, but not while enable or disable
    // holds the lock exclusively.
    std::shared_lock<std::shared_mutex> io(m_io_mutex);
    // Straight on the descriptor: the reception thread may be inside the I/O context with a
    // read on the port, and the port object is not safe to share between the two threads.
    const int fd = m_port->is_open() ? m_port->native_handle() : -1;
    auto fail = [this](int error) {
        return devmgr_exception(devmgr_exception::ERR_COMMAND_FAILED,
                                fmt("{1} Write Error: {2}", m_port_path, systemText(error)));
    };
    if (fd < 0) throw fail(EBADF);
    std::size_t done = 0;
    // Loops until every byte is out: partial writes advance done, and EINTR retries. Example: 10
    // bytes accepted as 6 then 4 take two passes.
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The driver's buffer is full: wait until it takes more.
            if (m_closing.load()) throw fail(EBADF);
            pollfd p{fd, POLLOUT, 0};
            // Waits at most 100 ms per pass, so m_closing is checked again at least that often
            // while the buffer stays full.
            const int r = ::poll(&p, 1, 100);
            if (r < 0 && errno != EINTR) throw fail(errno);
            // Only an error, hang-up or invalid-descriptor report without writability fails. A
            // poll time-out (r == 0) or EINTR just retries.
            if (r > 0 && !(p.revents & POLLOUT) && (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
                throw fail(EIO);
            continue;
        }
        // Any other errno fails with its own text; a zero return with nothing written counts as
        // EIO.
        throw fail(n < 0 ? errno : EIO);
    }
}

void serial_uart_bridge_interface::readAsync(std::vector<unsigned char>& buffer, callback_type callback) {
    // Refused because a read into zero bytes would complete at once with no data.
    if (buffer.empty())
        throw devmgr_exception(devmgr_exception::ERR_INVALID_ARGUMENT,
                               "serial_uart_bridge_interface::readAsync: the receive buffer is empty");
    std::lock_guard<std::mutex> reader(m_read_mutex);
    // One reception thread at a time: an earlier one (running, or ended by itself) is joined.
    if (m_rx_thread.joinable()) stopAsyncRead();
    std::shared_lock<std::shared_mutex> io(m_io_mutex);
    // Set before the thread starts so its loop condition holds on entry; a failed thread creation
    // clears it again.
    m_reading_async = true;
    m_timed_out = false;
    boost::system::error_code ec;
    // Cancels any read still pending on the port before the new thread issues its own.
    m_port->cancel(ec);
    try {
        // The thread gets its own copy of buffer. Received data reaches the caller only through
        // the callback's arguments.
        m_rx_thread = std::thread(&serial_uart_bridge_interface::rxThread, this, buffer, std::move(callback));
    } catch (...) {
        m_reading_async = false;
        throw;
    }
}

void serial_uart_bridge_interface::rxThread(std::vector<unsigned char> buffer, callback_type callback) {
    log("serial_uart_bridge_interface::rxThread started");
    // Each pass issues one async_read_some and runs the context until it finishes. restart is
    // needed because run stopped at the end of the previous pass.
    while (m_reading_async.load()) {
        m_received = 0;
        m_port->async_read_some(boost::asio::buffer(buffer), [this](const boost::system::error_code& error,
                                                                    std::size_t count) { read_complete(error, count); });
        m_io->restart();
        m_read_complete = false;
        m_io->run();
        // run returned without a completed read: the read ended in error (cancellation or
        // disconnect) or the context was stopped. The thread exits, and m_reading_async may still
        // be true.
        if (!m_read_complete) {
            log("serial_uart_bridge_interface::rxThread No read complete flag. Probably device was disconnected");
            break;
        }
        try {
            // Gets the thread's buffer and the byte count of this read. Its exceptions are logged,
            // and reception goes on with the next read.
            callback(buffer, m_received);
        } catch (const std::exception& e) {
            log(std::string("serial_uart_bridge_interface::rxThread callback failed: ") + e.what());
        } catch (...) {
            log("serial_uart_bridge_interface::rxThread callback failed");
        }
    }
    log("serial_uart_bridge_interface::rxThread stopped");
}

void serial_uart_bridge_interface::stopAsyncRead() {
    log("serial_uart_bridge_interface::stopAsyncRead enter");
    // Cleared first so the loop starts no new read after the cancelled one returns.
    m_reading_async = false;
    if (m_rx_thread.joinable()) {
        // A thread cannot join itself, and join here would throw.
        if (m_rx_thread.get_id() == std::this_thread::get_id()) {
            // Called from the callback: the thread is outside the context and ends when the
            // callback returns; it is joined later.
        } else {
            // The reception thread alone runs the context: the cancellation goes through it.
            boost::asio::post(*m_io, [this] {
                boost::system::error_code ec;
                m_port->cancel(ec);
            });
            // Waits until the cancelled read has returned and the loop has ended.
            m_rx_thread.join();
        }
    }
    // A cancellation the thread never ran (it had left its last run already) must not hit
    // the next read: run it now, with nothing pending.
    m_io->restart();
    m_io->poll();
    m_io->restart();
    log("serial_uart_bridge_interface::stopAsyncRead exit");
}

unsigned int serial_uart_bridge_interface::read(std::vector<unsigned char>& buffer, unsigned int timeout) {
    return timedRead(buffer, timeout, true);
}

unsigned int serial_uart_bridge_interface::readSinglePacket(std::vector<unsigned char>& buffer, unsigned int timeout) {
    return timedRead(buffer, timeout, false);
}

// whole uses async_read and waits for the entire buffer; otherwise the first chunk that arrives
// completes the read.
unsigned int serial_uart_bridge_interface::timedRead(std::vector<unsigned char>& buffer, unsigned int timeout,
                                                      bool whole) {
    std::lock_guard<std::mutex> reader(m_read_mutex);
    stopReception();
    std::shared_lock<std::shared_mutex> io(m_io_mutex);
    // Reset before each read because read_complete and read_time_out set these flags from inside
    // run.
    m_received = 0;
    m_timed_out = false;
    m_read_complete = false;
    m_io->restart();
    // A close that stopped the context before the restart above is seen here.
    if (m_closing.load() || !m_port->is_open())
        throw devmgr_exception(devmgr_exception::ERR_COMMAND_FAILED, fmt("{1} Check device connection", m_port_path));
    auto done = [this](const boost::system::error_code& error, std::size_t count) { read_complete(error, count); };
    if (whole) boost::asio::async_read(*m_port, boost::asio::buffer(buffer), done);
    else m_port->async_read_some(boost::asio::buffer(buffer), done);
    // Timer and read race in one run, and whichever finishes first cancels the other. Example:
    // timeout 500 with 3 of 8 bytes in whole mode. The timer fires, the port is cancelled, the
    // read completes aborted, and m_timed_out gives ERR_TIMEOUT.
    m_timer->expires_after(std::chrono::milliseconds(timeout));
    m_timer->async_wait([this](const boost::system::error_code& error) { read_time_out(error); });
    m_io->run();
    // Data that arrived counts even when the time-out expired in the same run.
    if (m_read_complete) return m_received;
    if (m_timed_out) throw devmgr_exception(devmgr_exception::ERR_TIMEOUT, fmt("{1} Read Timeout", m_port_path));
    // Neither flag is set: the read failed for a reason other than the timer, or disable stopped
    // the context.
    throw devmgr_exception(devmgr_exception::ERR_COMMAND_FAILED, fmt("{1} Check device connection", m_port_path));
}

void serial_uart_bridge_interface::read_complete(const boost::system::error_code& error, std::size_t count) {
    // Cancels the timer whether or not the read succeeded, so run can return without waiting out
    // the time-out.
    m_timer->cancel();
    // On error, m_received stays 0 and m_read_complete stays false.
    if (error) return;
    m_received = static_cast<unsigned int>(count);
    m_read_complete = true;
}

void serial_uart_bridge_interface::read_time_out(const boost::system::error_code& error) {
    // Cancelled: the read finished first. Expired after the read completed: nothing to stop.
    if (error || m_read_complete) return;
    boost::system::error_code ec;
    // Cancelling makes the pending read complete with operation_aborted.
    m_port->cancel(ec);
    m_timed_out = true;
}

bool serial_uart_bridge_interface::isReadingAsync() const { return m_reading_async.load(); }

void serial_uart_bridge_interface::detachFromDevice() noexcept {
    std::lock_guard<std::mutex> device(m_device_mutex);
    // From now on, log and the permission hint in enable write nothing. The lock keeps this from
    // happening during a log call.
    m_serial_device = nullptr;
}

void serial_uart_bridge_interface::log(const std::string& text) noexcept {
    std::lock_guard<std::mutex> device(m_device_mutex);
    if (!m_serial_device) return;
    try {
        m_serial_device->getLogMgr() << getOperMessage() << text << logmgr::end;
    } catch (...) {
        // Logging is best effort.
    }
}

}  // namespace morvane::devices
