// Data operations on the opened device: I2C and SPI transfers, the multi-command I2C
// transaction, UART, raw USB writes and target power.
//
// None of them takes the device manager's lock: each copies the handles it needs under the
// handles lock first and then works on the copy, so a removal on the hot-plug thread never
// frees an interface or device under a running transfer. Nothing is thrown out of them.
#include "Pavix/pavix.h"

#include "DeviceMgr/api/devmgr_exception.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

namespace morvane::pavix {

using devicemgrapi::devmgr_exception;
using devicemgrapi::uart_bridge_interface;
using logger::logmsg;
using T = logmsg::msgtype;

namespace {

using namespace devicemgrapi;

// Maps the flags byte to a start condition. Bit 0x2 asks for a start and wins over bit 0x4, which
// asks for a repeated start. With neither bit set, the transfer continues without one. Example:
// flags 0x6 gives i2c_start and flags 0x5 gives i2c_restart. Bit 0x1, the read bit, is read by the
// callers, not here.
i2c_start_condition startOf(unsigned char flags) {
    if (flags & 0x2) return i2c_start;
    if (flags & 0x4) return i2c_restart;
    return i2c_no_start;
}

// Bit 0x8 of the same flags byte ends the transfer with a stop condition, so flags 0x0B (read,
// start, stop) gives i2c_start and i2c_stop.
i2c_stop_condition stopOf(unsigned char flags) { return (flags & 0x8) ? i2c_stop : i2c_no_stop; }

// Turns a device manager error into the status of an I2C or SPI transfer. A timeout and a
// cancellation keep codes of their own, so a caller can tell a cancelTransfer() apart from a hung
// bus. Every other code becomes the execution error.
int transferStatus(const devmgr_exception& e) {
    switch (e.getErrorCode()) {
    case devmgr_exception::ERR_TIMEOUT: return PavixErrAbortedByTimeout;
    case devmgr_exception::ERR_CANCELLED: return PavixErrTransferCanceled;
    default: return PavixErrExecution;
    }
}

// Gives the status for setVoltage(): a value the power control rejects and a failed power change
// are reported apart, and any other code falls back to the execution error.
int setVoltageStatus(const devmgr_exception& e) {
    switch (e.getErrorCode()) {
    case devmgr_exception::ERR_UNSUPPORTED_VALUE: return PavixErrUnsupportedValue;
    case devmgr_exception::ERR_POWER: return PavixErrSetVoltageFailed;
    default: return PavixErrExecution;
    }
}

// Used by the UART reads and by i2cExecuteCommands(), where only a timeout has a code of its own.
int timeoutStatus(const devmgr_exception& e) {
    return e.getErrorCode() == devmgr_exception::ERR_TIMEOUT ? PavixErrAbortedByTimeout : PavixErrExecution;
}

// Used by setUartParam(), where the interface may reject a rate or format it cannot do.
int unsupportedValueStatus(const devmgr_exception& e) {
    return e.getErrorCode() == devmgr_exception::ERR_UNSUPPORTED_VALUE ? PavixErrUnsupportedValue
                                                                       : PavixErrExecution;
}

// Only ASCII digits and a to f in either case count, so spaces, a second 0x prefix or a NUL inside
// the given length make usbWrite() refuse the text.
bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Precondition: isHexDigit(c) is true, because any other character falls through to the last line.
// Example: 'B' and 'b' both give 11, and '7' gives 7.
unsigned char hexValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    return static_cast<unsigned char>(c - 'A' + 10);
}

}  // namespace

// ---- shared helpers ---------------------------------------------------------------------

int PavixImpl::openedWith(needs what, opened_handles& h) const {
    {
        // Only what the operation uses: every copy here is paid on each data operation.
        std::lock_guard<std::mutex> lock(m_handles_mutex);
        // The opened flag is always copied. Handles are copied only for the need asked for, and
        // the checks run after the lock is released. The shared pointers in h keep the interfaces
        // alive for the caller's whole operation. A nonzero result means h must not be used.
        h.opened = m_device_opened;
        // A closed device gives the same status whatever was asked, before any handle is read.
        if (!h.opened) return PavixErrDeviceNotOpened;
        switch (what) {
        case needs::device: break;
        // The four bridge needs copy the same set: one i2c_spi interface serves both buses, and
        // the two supported flags tell which of the buses the device has.
        case needs::bridge:
        case needs::bridge_for_spi:
        case needs::i2c:
        case needs::spi:
            h.device = m_device;
            h.i2c_spi = m_i2c_spi;
            h.i2c_supported = m_i2c_supported;
            h.spi_supported = m_spi_supported;
            break;
        case needs::power_monitor: h.power_monitor = m_power_monitor; break;
        case needs::power_control: h.power_control = m_power_control; break;
        case needs::swd: h.swd = m_swd; break;
        case needs::jtag: h.jtag = m_jtag; break;
        case needs::uart: h.uart = m_uart; break;
        case needs::usb: h.usb = m_usb; break;
        }
    }
    // Runs on the copies outside the lock. bridge and bridge_for_spi ask only for the interface
    // and differ only in the error a missing one gives. i2c and spi also require the matching
    // supported flag.
    switch (what) {
    case needs::device: return PavixOk;
    case needs::bridge: return h.i2c_spi ? PavixOk : PavixErrNoI2c;
    case needs::bridge_for_spi: return h.i2c_spi ? PavixOk : PavixErrNoSpi;
    case needs::i2c: return h.i2c_spi && h.i2c_supported ? PavixOk : PavixErrNoI2c;
    case needs::spi: return h.i2c_spi && h.spi_supported ? PavixOk : PavixErrNoSpi;
    case needs::power_monitor: return h.power_monitor ? PavixOk : PavixErrNoPowerMonitor;
    case needs::power_control: return h.power_control ? PavixOk : PavixErrNoPowerControl;
    case needs::swd: return h.swd ? PavixOk : PavixErrNoSwd;
    case needs::jtag: return h.jtag ? PavixOk : PavixErrNoJtag;
    case needs::uart: return h.uart ? PavixOk : PavixErrNoUart;
    case needs::usb: return h.usb ? PavixOk : PavixErrNoUsb;
    }
    // Reached only when what holds a value that none of the cases above lists.
    return PavixErrExecution;
}

// Every public operation here runs this first; it reads no handle and takes no lock.
int PavixImpl::stateCheck() const {
    if (!m_initialized) return PavixErrNotInitialized;
    // Initialization failed to create the device manager: nothing can work.
    if (!m_api_p) return PavixErrExecution;
    return PavixOk;
}

void PavixImpl::logErrorText(const std::string& text) { logLine(T::Error, 0, "Error =  " + text); }

// Each transaction method calls this before reading m_i2c_state. When m_open_generation differs
// from the value last recorded here, the state is reset to not started with no lengths or answers.
// The bridge's own buffer is left as it is.
void PavixImpl::syncTransaction() {
    const unsigned int generation = m_open_generation.load();
    if (generation == m_i2c_generation) return;
    m_i2c_generation = generation;
    m_i2c_state = PavixI2cTransactionNotStarted;
    m_i2c_lengths.clear();
    m_i2c_responses.clear();
}

// ---- power ------------------------------------------------------------------------------

int PavixImpl::getVoltage(int* millivolts, unsigned char iface) {
    // Checks run in this order: library state, interface number, an open device with a power
    // monitor, then the output pointer. So a null millivolts on a closed device reports the
    // device, not the argument.
    if (int rc = stateCheck()) return rc;
    if (iface != 0) return PavixErrUnsupportedInterfaceNumber;
    opened_handles h;
    if (int rc = openedWith(needs::power_monitor, h)) return rc;
    if (!millivolts) return PavixErrInvalidArgument;
    return guarded([&] {
        // Only channel 0 is used. A monitor that cannot measure it gives PavixErrNotSupported, and
        // millivolts is left unwritten.
        if (!h.power_monitor->canMeasureVoltage(0)) return static_cast<int>(PavixErrNotSupported);
        *millivolts = static_cast<int>(h.power_monitor->getVoltage(0));
        return static_cast<int>(PavixOk);
    });
}

int PavixImpl::setVoltage(unsigned int millivolts, unsigned char iface) {
    if (int rc = stateCheck()) return rc;
    if (iface != 0) return PavixErrUnsupportedInterfaceNumber;
    opened_handles h;
    if (int rc = openedWith(needs::power_control, h)) return rc;
    // setVoltageStatus classifies a thrown error, and the text names the requested millivolts for
    // the log.
    const failure_map map{setVoltageStatus, false, "setVoltage(" + std::to_string(millivolts) + "). Error =  "};
    return guarded(
        [&] {
            // Channel 0 is the only one reachable, which matches the iface check above.
            h.power_control->setVoltage(0, millivolts);
            return PavixOk;
        },
        map);
}

int PavixImpl::powerOn(bool on, unsigned char iface) {
    if (int rc = stateCheck()) return rc;
    if (iface != 0) return PavixErrUnsupportedInterfaceNumber;
    opened_handles h;
    if (int rc = openedWith(needs::power_control, h)) return rc;
    // Unlike setVoltage(), no status mapper is given; the map carries only the log text naming the
    // requested state.
    const failure_map map{nullptr, false, std::string("powerOn(") + (on ? "true" : "false") + "). Error =  "};
    return guarded(
        [&] {
            // Switches target power on channel 0 on or off, as on says.
            h.power_control->onOff(0, on);
            return PavixOk;
        },
        map);
}

// ---- single I2C and SPI transfers -------------------------------------------------------

int PavixImpl::i2cDataTransfer(unsigned char address, unsigned char flags, unsigned int readCount,
                               const unsigned char* writeData, unsigned int writeCount, unsigned char* out,
                               unsigned int outSize, unsigned char iface) {
    if (int rc = stateCheck()) return rc;
    opened_handles h;
    if (int rc = openedWith(needs::bridge, h)) return rc;
    // Bit 0x1 selects a read. For a read, out receives the ack byte and then the data. For a
    // write, it receives the ack byte and then one ack per written byte.
    const bool read = (flags & 0x1) != 0;
    // 64 bits: a count of 0xFFFFFFFF must not wrap to an out size of 0.
    const uint64_t count = read ? readCount : writeCount;
    // out must hold one byte more than the count. Example: writing 4 bytes needs outSize of at
    // least 5. Reading 4 bytes needs exactly 5, as the check below adds.
    if (!out || outSize == 0 || static_cast<uint64_t>(outSize) < count + 1) return PavixErrInvalidArgument;
    // A zero-length write may pass a null writeData, for example to address the slave with no
    // payload.
    if (!read && writeCount != 0 && !writeData) return PavixErrInvalidArgument;
    if (iface != 0) return PavixErrUnsupportedInterfaceNumber;
    if (read && static_cast<uint64_t>(outSize) != count + 1) {
        logLine(T::Error, 0, "Out buffer has to be one byte bigger than number of bytes to read");
        return PavixErrInvalidArgument;
    }
    // A transfer without a start continues one whose slave acknowledged.
    bool ack = true;
    // ack is passed by reference into the interface call, which sets it for the transfer.
    return guarded(
        [&] {
            if (read) {
                // The buffer starts with readCount zeros. At most readCount bytes are copied back
                // from out[1], so if the interface shortens data, the rest of out keeps its former
                // contents.
                std::vector<unsigned char> data(readCount, 0);
                h.i2c_spi->i2cReadData(startOf(flags), stopOf(flags), address, data, ack);
                std::copy_n(data.begin(), std::min<size_t>(data.size(), readCount), out + 1);
            } else {
                // The caller's bytes are copied, and one ack slot is made per byte. The interface
                // fills the slots, which land at out[1] onwards.
                std::vector<unsigned char> data(writeData, writeData + writeCount);
                std::vector<unsigned char> acks(writeCount, 0);
                h.i2c_spi->i2cSendData(startOf(flags), stopOf(flags), address, data, ack, acks);
                std::copy_n(acks.begin(), std::min<size_t>(acks.size(), writeCount), out + 1);
            }
            // out[0] is written only after the interface returned without throwing. On failure it
            // keeps its former value.
            out[0] = ack ? 1 : 0;
            return PavixOk;
        },
        {transferStatus, true});
}

// Unlike needs::spi, bridge_for_spi does not check the SPI supported flag; a missing interface
// still reports PavixErrNoSpi. Both buffers must hold size bytes, and exactly size bytes are sent.
int PavixImpl::spiDataTransfer(unsigned char flags, const unsigned char* writeData, unsigned char* readData,
                               unsigned int size, unsigned char iface) {
    if (int rc = stateCheck()) return rc;
    opened_handles h;
    if (int rc = openedWith(needs::bridge_for_spi, h)) return rc;
    if (!writeData || !readData || size == 0) return PavixErrInvalidArgument;
    if (iface != 0) return PavixErrUnsupportedInterfaceNumber;
    return guarded(
        [&] {
            std::vector<unsigned char> out(writeData, writeData + size);
            std::vector<unsigned char> in;
            // Bits 0x1 and 0x2 of flags become the two booleans in that order. Example: flags 0x2
            // passes false, true, and flags 0x3 passes true, true.
            h.i2c_spi->spiTransferData((flags & 0x1) != 0, ((flags >> 1) & 0x1) != 0, out, in);
            // When fewer than size bytes come back, the tail of readData keeps its former
            // contents.
            std::copy_n(in.begin(), std::min<size_t>(in.size(), size), readData);
            return PavixOk;
        },
        {transferStatus, true});
}

int PavixImpl::cancelTransfer() {
    if (int rc = stateCheck()) return rc;
    // Any thread: only the handles lock, never the device manager's, which a removal or a
    // scan may hold for long.
    opened_handles h;
    // Needs only the bridge, not I2C support. An aborted transfer that throws ERR_CANCELLED then
    // reports PavixErrTransferCanceled through transferStatus.
    if (int rc = openedWith(needs::bridge, h)) return rc;
    return guarded([&] {
        h.i2c_spi->cancelTransfer();
        return PavixOk;
    });
}

// ---- raw USB ----------------------------------------------------------------------------

int PavixImpl::usbWrite(const char* hex, unsigned int length) {
    if (int rc = stateCheck()) return rc;
    opened_handles h;
    if (int rc = openedWith(needs::usb, h)) return rc;
    // The text is taken as exactly length characters and is sent as one sendData call.
    if (!hex || length == 0) return PavixErrInvalidArgument;
    size_t pos = 0;
    // Only a lowercase x prefix is skipped; "0X" fails the digit check at the X.
    if (length >= 2 && hex[0] == '0' && hex[1] == 'x') pos = 2;
    // Character by character: a NUL within `length` is not a digit, so nothing past the
    // end of a shorter text is read.
    for (size_t i = pos; i < length; ++i)
        if (!isHexDigit(hex[i])) return PavixErrInvalidArgument;
    return guarded(
        [&] {
            std::vector<unsigned char> bytes;
            // Half the digit count, rounded up, is enough for both odd layouts below.
            bytes.reserve((length - pos) / 2 + 1);
            size_t i = pos;
            // Without a prefix, an odd digit count makes the lone digit the first byte. Example:
            // "abc" gives 0x0A, 0xBC.
            if (pos == 0 && (length % 2) == 1) bytes.push_back(hexValue(hex[i++]));
            while (i < length) {
                // With the prefix, an odd count leaves the lone digit last. Example: "0xabc" gives
                // 0xAB, 0x0C.
                if (i + 1 < length) {
                    bytes.push_back(static_cast<unsigned char>(hexValue(hex[i]) << 4 | hexValue(hex[i + 1])));
                    i += 2;
                } else {
                    bytes.push_back(hexValue(hex[i]));
                    i += 1;
                }
            }
            h.usb->sendData(bytes);
            return PavixOk;
        },
        {nullptr, true});
}

// ---- UART -------------------------------------------------------------------------------

int PavixImpl::uartWrite(const unsigned char* data, unsigned int size) {
    if (int rc = stateCheck()) return rc;
    opened_handles h;
    if (int rc = openedWith(needs::uart, h)) return rc;
    if (!data || size == 0) return PavixErrInvalidArgument;
    return guarded(
        [&] {
            // All size bytes go out in a single write call on the copied interface.
            h.uart->write(std::vector<unsigned char>(data, data + size));
            return PavixOk;
        },
        {nullptr, true});
}

// Shared body of the two blocking reads. read receives the UART interface and a zeroed buffer of
// size bytes, and returns the count it reports. A timeout thrown by the interface becomes
// PavixErrAbortedByTimeout.
template <typename Read>
int PavixImpl::uartReadWith(unsigned char* data, unsigned int size, Read&& read) {
    if (int rc = stateCheck()) return rc;
    opened_handles h;
    if (int rc = openedWith(needs::uart, h)) return rc;
    if (!data || size == 0) return PavixErrInvalidArgument;
    return guarded(
        [&] {
            std::vector<unsigned char> buffer(size, 0);
            const unsigned int n = read(*h.uart, buffer);
            // Never more than the caller's buffer, whatever the interface reports.
            const size_t got =
                std::min<size_t>({static_cast<size_t>(n), buffer.size(), static_cast<size_t>(size)});
            std::copy_n(buffer.begin(), got, data);
            // The byte count is the positive result, capped at 0x7FFFFFFF so it can never read as
            // a negative error status. A read that got nothing returns 0.
            return static_cast<int>(std::min<size_t>(got, 0x7FFFFFFF));
        },
        {timeoutStatus, true});
}

int PavixImpl::uartRead(unsigned char* data, unsigned int size, unsigned int timeoutMs) {
    return uartReadWith(data, size, [&](uart_bridge_interface& uart, std::vector<unsigned char>& buffer) {
        // Returns whatever count uart.read reports, waiting at most timeoutMs as passed.
        return uart.read(buffer, timeoutMs);
    });
}

int PavixImpl::uartReadSinglePacket(unsigned char* data, unsigned int size, unsigned int timeoutMs) {
    return uartReadWith(data, size, [&](uart_bridge_interface& uart, std::vector<unsigned char>& buffer) {
        // Same as uartRead(), but through readSinglePacket on the interface.
        return uart.readSinglePacket(buffer, timeoutMs);
    });
}

// m_uart_stopping stays set after this call; only a new start in uartReadAsync() clears it.
bool PavixImpl::stopUartReception(bool* stopped) {
    // First, so that a delivery waiting for the device manager's lock gives up.
    m_uart_stopping = true;
    std::shared_ptr<devicemgrapi::uart_bridge_interface> running;
    {
        // The callback, user data and receiving interface are taken together under the pair mutex.
        // stopAsyncRead runs after that lock is released, because uartReceviced takes the same
        // mutex on the reception thread.
        std::lock_guard<std::mutex> lock(m_uart_callback_mutex);
        running = std::move(m_uart_receiving);
        m_uart_receiving.reset();
        m_uart_callback = nullptr;
        m_uart_user_data = nullptr;
    }
    // Tells the caller whether this call took a running reception, which uartReadAsync() uses to
    // decide on its own stop.
    if (stopped) *stopped = running != nullptr;
    if (!running) return true;
    try {
        running->stopAsyncRead();
        return true;
    } catch (const std::exception& e) {
        logErrorText(e.what());
    } catch (...) {
        logErrorText("unknown exception");
    }
    // Reached only when stopAsyncRead threw. The pair is already cleared at that point, so no
    // further delivery reaches the old callback.
    return false;
}

int PavixImpl::uartReadAsync(PavixUartReceiveCallback callback, unsigned char* buffer, unsigned int size,
                             void* userData) {
    if (int rc = stateCheck()) return rc;
    opened_handles h;
    if (int rc = openedWith(needs::uart, h)) return rc;
    bool installed;
    {
        std::lock_guard<std::mutex> lock(m_uart_callback_mutex);
        installed = m_uart_callback != nullptr;
    }
    // While reception runs even the call that stops it must carry a buffer.
    if (installed && (!buffer || size == 0)) return PavixErrInvalidArgument;
    // Reception into nothing would deliver empty packets for ever.
    if (callback && (!buffer || size == 0)) return PavixErrInvalidArgument;
    try {
        bool wasRunning = false;
        // A second start stops the running reception (and joins its thread) first.
        if (!stopUartReception(&wasRunning)) return PavixErrExecution;
        // A null callback means stop. With nothing running, stopAsyncRead is still called on the
        // device's interface.
        if (!callback) {
            if (!wasRunning) h.uart->stopAsyncRead();
            return PavixOk;
        }
        // m_uart_buffer is a member, so it outlives this call while readAsync fills it. It starts
        // as a copy of the caller's buffer, which is not written afterwards.
        m_uart_buffer.assign(buffer, buffer + size);
        {
            std::lock_guard<std::mutex> lock(m_uart_callback_mutex);
            m_uart_callback = callback;
            m_uart_user_data = userData;
            m_uart_receiving = h.uart;
        }
        // Cleared only after the pair is installed, so a delivery that sees stopping false also
        // finds the callback.
        m_uart_stopping = false;
        h.uart->readAsync(m_uart_buffer,
                          [this](std::vector<unsigned char>& data, unsigned int count) { uartReceviced(data, count); });
        return PavixOk;
    } catch (const std::bad_alloc&) {
        // The pair may already be installed, so stopUartReception() undoes the partial start.
        stopUartReception();
        return PavixErrNoMemory;
    } catch (const std::exception& e) {
        logErrorText(e.what());
    } catch (...) {
        logErrorText("unknown exception");
    }
    {
        // Every other failure empties the pair, so a late delivery finds no callback and returns.
        std::lock_guard<std::mutex> lock(m_uart_callback_mutex);
        m_uart_callback = nullptr;
        m_uart_user_data = nullptr;
        m_uart_receiving.reset();
    }
    return PavixErrExecution;
}

void PavixImpl::uartReceviced(std::vector<unsigned char>& data, unsigned int count) {
    // The data reach the client under the device manager's lock, never beside hot-plug
    // handling or an open or close. Whoever holds that lock may be stopping this very
    // reception (closeDevice() on removal joins this thread): so never wait for it, try
    // again until it is free or reception is stopping.
    for (;;) {
        // An empty lock when m_lock is null: the delivery then goes ahead without the device
        // manager's lock.
        std::unique_lock<std::recursive_mutex> lock;
        if (m_lock) {
            lock = std::unique_lock<std::recursive_mutex>(*m_lock, std::try_to_lock);
            if (!lock.owns_lock()) {
                // Giving up here drops this packet.
                if (m_uart_stopping) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
        }
        // Checked again once the lock is held, because a stop may have begun while the loop was
        // retrying.
        if (m_uart_stopping) return;
        PavixUartReceiveCallback callback;
        void* userData;
        {
            // Read together so the callback and the user data always come from the same
            // uartReadAsync() call.
            std::lock_guard<std::mutex> pairLock(m_uart_callback_mutex);
            callback = m_uart_callback;
            userData = m_uart_user_data;
        }
        if (!callback) return;
        try {
            // count is clamped to the vector's size. Anything the client's callback throws is
            // swallowed, so none of it reaches the reception thread.
            callback(data.data(), static_cast<unsigned int>(std::min<size_t>(count, data.size())), userData);
        } catch (...) {
        }
        // One delivery per call. The loop repeats only while the lock is busy.
        return;
    }
}

int PavixImpl::setUartParam(PavixUartSetParams param, unsigned int value) {
    if (int rc = stateCheck()) return rc;
    opened_handles h;
    if (int rc = openedWith(needs::uart, h)) return rc;
    using uart = devicemgrapi::uart_bridge_interface;
    // Values are checked before the interface is touched. Stop bits and parity accept 0 to 2 and
    // are then cast to the interface's enums. The baud rate is not checked here. An unknown param
    // is refused.
    switch (param) {
    case PavixUartBaudRate: break;
    case PavixUartStopBits:
    case PavixUartParity:
        if (value >= 3) return PavixErrInvalidArgument;
        break;
    case PavixUartDataBits:
        // Eight bits: a larger value must not pass for its low byte.
        if (value > 0xFF) return PavixErrInvalidArgument;
        break;
    default: return PavixErrInvalidArgument;
    }
    return guarded(
        [&] {
            // Only the four params let through above reach here.
            switch (param) {
            case PavixUartBaudRate: h.uart->setBaudRate(value); break;
            case PavixUartStopBits: h.uart->setStopBits(static_cast<uart::StopBits>(value)); break;
            case PavixUartParity: h.uart->setParity(static_cast<uart::ParityType>(value)); break;
            case PavixUartDataBits: h.uart->setDataBits(static_cast<unsigned char>(value)); break;
            }
            return PavixOk;
        },
        {unsupportedValueStatus});
}

// ---- multi-command I2C transaction ------------------------------------------------------

void PavixImpl::abandonTransaction(devicemgrapi::i2c_spi_bridge_interface& bridge) {
    // Resets to not started and empties the bridge's command buffer. A failure there is swallowed,
    // because every caller already returns an error.
    m_i2c_state = PavixI2cTransactionNotStarted;
    m_i2c_lengths.clear();
    m_i2c_responses.clear();
    try {
        bridge.i2cInitExecuteBuffer();
    } catch (...) {
    }
}

// A transaction runs start, append, execute once, read answers by index, then stop. Only a started
// transaction blocks a new start, so a start after execution begins again from empty.
int PavixImpl::i2cStartMultipleTransaction(unsigned char iface) {
    if (int rc = stateCheck()) return rc;
    opened_handles h;
    if (int rc = openedWith(needs::i2c, h)) return rc;
    if (iface != 0) return PavixErrUnsupportedInterfaceNumber;
    syncTransaction();
    if (m_i2c_state == PavixI2cTransactionStarted) {
        logLine(T::Error, 0, "i2cStartMultipleTransaction() Failed - previous transaction already started");
        return PavixErrExecution;
    }
    const int rc = guarded([&] {
        h.i2c_spi->i2cInitExecuteBuffer();
        m_i2c_responses.clear();
        m_i2c_responses.reserve(64);
        m_i2c_lengths.clear();
        m_i2c_state = PavixI2cTransactionStarted;
        return PavixOk;
    });
    // A failed buffer init leaves the transaction not started, even if the lambda already set the
    // state to started.
    if (rc != PavixOk) m_i2c_state = PavixI2cTransactionNotStarted;
    return rc;
}

int PavixImpl::i2cAppendCommand(unsigned char address, unsigned char flags, const unsigned char* data,
                                unsigned int size) {
    if (int rc = stateCheck()) return rc;
    opened_handles h;
    // Without the check the call would go to an interface the device does not have.
    if (int rc = openedWith(needs::i2c, h)) return rc;
    // A read needs no data: the bytes appended for it are size zeros.
    if (size == 0) return PavixErrInvalidArgument;
    const bool read = (flags & 0x1) != 0;
    if (!read && !data) return PavixErrInvalidArgument;
    syncTransaction();
    if (m_i2c_state != PavixI2cTransactionStarted) return PavixErrExecution;
    try {
        const unsigned long current = h.i2c_spi->i2cGetCurrentBufferSize();
        logLine(T::Debug, 1,
                ">> i2cAppendCommand(): I2C buffer size: " + std::to_string(current) +
                    ", cmd_size: " + std::to_string(size));
        // 64 bits: a huge count must not wrap around the probe's 64-byte limit.
        if (static_cast<uint64_t>(size) + 4 + static_cast<uint64_t>(current) > 64) {
            logLine(T::Debug, 1, "No free space in the buffer to append !2C command");
            return PavixErrNoMemory;
        }
        std::vector<unsigned char> bytes = read ? std::vector<unsigned char>(size, 0)
                                                : std::vector<unsigned char>(data, data + size);
        h.i2c_spi->i2cAppendBufferData(read ? devicemgrapi::i2c_read : devicemgrapi::i2c_write, startOf(flags),
                                       stopOf(flags), address, bytes);
        // The check above limits size to 60, so the cast to unsigned char keeps its value.
        m_i2c_lengths.push_back(static_cast<unsigned char>(size));
        return PavixOk;
    } catch (const std::exception& e) {
        logLine(T::Error, 0, std::string("Could not append i2c command, Error = ") + e.what());
    } catch (...) {
        logLine(T::Error, 0, "Could not append i2c command");
    }
    // Any exception from the bridge abandons the whole transaction, not just this command.
    abandonTransaction(*h.i2c_spi);
    return PavixErrExecution;
}

int PavixImpl::i2cExecuteCommands() {
    if (int rc = stateCheck()) return rc;
    opened_handles h;
    if (int rc = openedWith(needs::i2c, h)) return rc;
    syncTransaction();
    if (m_i2c_state == PavixI2cTransactionExecuted) {
        logLine(T::Error, 0, "i2cExecuteCommands() Failed - transaction already executed");
        return PavixErrExecution;
    }
    if (m_i2c_state == PavixI2cTransactionNotStarted) {
        logLine(T::Error, 0, "i2cExecuteCommands() Failed - transaction was not started");
        return PavixErrExecution;
    }
    int status = PavixErrExecution;
    try {
        logLine(T::Debug, 1,
                ">> i2cExecuteCommands(), executing: " + std::to_string(m_i2c_lengths.size()) +
                    " commands of total size: " + std::to_string(h.i2c_spi->i2cGetCurrentBufferSize()));
        // Sized before execution: the answers are written at the commands' offsets.
        size_t total = 0;
        // Example: lengths 2 and 3 give 5 answer bytes, with command 1's answer at offset 2.
        for (unsigned char n : m_i2c_lengths) total += n;
        m_i2c_responses.assign(total, 0);
        // The answers for all commands land in m_i2c_responses, and i2cGetCmdResponse() later
        // reads them there.
        h.i2c_spi->i2cSendBufferData(m_i2c_responses);
        m_i2c_state = PavixI2cTransactionExecuted;
        // Success returns the number of commands executed, not a byte count.
        return static_cast<int>(m_i2c_lengths.size());
    } catch (const devmgr_exception& e) {
        logLine(T::Error, 0, std::string("Could not execute multiple i2c transaction, Error =  ") + e.what());
        // Only a device manager timeout gets its own status; every other failure stays the
        // execution error.
        status = timeoutStatus(e);
    } catch (const std::exception& e) {
        logLine(T::Error, 0, std::string("Could not execute multiple i2c transaction, Error =  ") + e.what());
    } catch (...) {
        logLine(T::Error, 0, "Could not execute multiple i2c transaction");
    }
    // Any failure abandons the transaction, so the caller must start again.
    abandonTransaction(*h.i2c_spi);
    return status;
}

int PavixImpl::i2cGetCmdResponse(unsigned int index, unsigned char* out, unsigned int size) {
    // The arguments are checked first, even before the library state.
    if (!out || size == 0) return PavixErrInvalidArgument;
    if (int rc = stateCheck()) return rc;
    opened_handles h;
    // Needs only an open device, because the answers are held here and not read from the bridge.
    if (int rc = openedWith(needs::device, h)) return rc;
    syncTransaction();
    if (m_i2c_state != PavixI2cTransactionExecuted) {
        logLine(T::Error, 0,
                "i2cGetCmdResponse() Failed - invalid i2c transaction state, no commands were executed");
        return PavixErrExecution;
    }
    if (m_i2c_lengths.empty()) {
        logLine(T::Error, 0, "i2cGetCmdResponse() Failed - no i2c commands were executed");
        return PavixErrExecution;
    }
    if (index >= m_i2c_lengths.size()) {
        logLine(T::Error, 0, "i2cGetCmdResponse() Failed - invalid cmd_index passed");
        return PavixErrInvalidArgument;
    }
    // Exactly this length is copied and returned, so size may be larger than needed but never
    // smaller.
    const size_t length = m_i2c_lengths[index];
    if (length > size) {
        logLine(T::Error, 0, "i2cGetCmdResponse() Failed - invalid resp_buffer size");
        return PavixErrInvalidArgument;
    }
    size_t offset = 0;
    // Example: lengths 2, 3 and 1 with index 2 give offset 5 and length 1.
    for (unsigned int i = 0; i < index; ++i) offset += m_i2c_lengths[i];
    // Keeps the copy within the answers when they hold fewer bytes than the lengths add up to.
    if (offset + length > m_i2c_responses.size()) {
        logLine(T::Error, 0, "i2cGetCmdResponse() Failed - internal error occured");
        return PavixErrExecution;
    }
    std::memcpy(out, m_i2c_responses.data() + offset, length);
    return static_cast<int>(length);
}

int PavixImpl::i2cStopMultipleTransaction() {
    if (int rc = stateCheck()) return rc;
    opened_handles h;
    if (int rc = openedWith(needs::i2c, h)) return rc;
    syncTransaction();
    // The local state is cleared before the bridge call, so the transaction counts as not started
    // even when that call fails.
    m_i2c_responses.clear();
    m_i2c_lengths.clear();
    m_i2c_state = PavixI2cTransactionNotStarted;
    return guarded([&] {
        h.i2c_spi->i2cInitExecuteBuffer();
        return PavixOk;
    });
}

}  // namespace morvane::pavix
