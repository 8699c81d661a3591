/*
 * Drives a Tallvex2 probe over a HID report channel. Each command is one report, which exchange()
 * writes and then reads back in place; answerByte() and acknowledged() read the answer, giving 0
 * for bytes past its end. open() counts nested opens, and only the first one opens the channel.
 * That first open queries the hardware once per object and registers the bridge, SWD placeholder
 * and power interfaces. Only the matching last close() closes the channel, and power, voltage and
 * bootloader commands reuse the same report form.
 */
#include "DeviceMgr/devices/tallvex2.h"

#include "DeviceMgr/devices/supported_host_protocols.h"
#include "DeviceMgr/interfaces/dummy_swd_jtag_bridge_interface.h"
#include "DeviceMgr/interfaces/tallvex2_i2c_spi_bridge_interface.h"
#include "DeviceMgr/interfaces/tallvex2_power_control_interface.h"
#include "DeviceMgr/interfaces/tallvex2_power_monitor_interface.h"
#include "Logger/format.h"
#include "Logger/modules.h"
#include "Platform/sleep.h"

#include <chrono>
#include <sstream>
#include <utility>

namespace morvane::devices {

using devicemgrapi::devmgr_exception;
using devicemgrapi::interface_desc;

namespace {

// The probe's own commands: shaped like I2C packets to addresses 0x80 and up.
constexpr unsigned char Write = 0x02, Read = 0x03;
// The reports below start with Write or Read, then a zero byte, then one of these command bytes
// and any parameters.
constexpr unsigned char CmdPower = 0x80, CmdVersion = 0x81, CmdBootloader = 0xA0;
constexpr unsigned char PowerOff = 0x00, PowerOn = 0x01, PowerSetVoltage = 0x02;
// Result byte values that powerCommand() treats as failures; any other value counts as success.
constexpr unsigned char ResultFailed = 0x00, ResultNoPotentiometer = 0x08;
constexpr unsigned char HasPowerControl = 0x01;
constexpr std::chrono::milliseconds SettlePause{200};

const char* const NoAck = "No ACK response from Tallvex2 firmware";

// Little-endian 16-bit value from bytes i and i+1, with missing bytes read as 0: bytes 0x34, 0x12
// give 0x1234, which is 4660.
unsigned short le16(const std::vector<unsigned char>& a, std::size_t i) {
    return static_cast<unsigned short>(tallvex2::answerByte(a, i) | (tallvex2::answerByte(a, i + 1) << 8));
}

devmgr_exception malformed() {
    return devmgr_exception(devmgr_exception::ERR_MALFORMED_DEVICE, "Malformed Tallvex2 device - no HID interface found");
}

// 255 SPI rates: index 0 is 8 MHz and index i from 1 is 12 MHz/(i+1), so index 1 is 6 MHz and
// index 254 is 47058 Hz after integer division.
std::vector<unsigned int> spiFrequencies() {
    std::vector<unsigned int> f(255);
    f[0] = 8000000;
    for (unsigned int i = 1; i < f.size(); ++i) f[i] = 12000000 / (i + 1);
    return f;
}

}  // namespace

// Empty, so the SWD placeholder offers no frequencies.
const std::vector<unsigned int> tallvex2::m_swd_freqtable;

tallvex2::tallvex2(std::shared_ptr<usbdevice> dev, logger::logmgr& log, std::shared_ptr<devicedb_config> config)
    : tallvex_upgrade(dev, "Morvane Tallvex2 Programming Device", log, config), m_tl2_tracer(log, modules::Tl2) {
    auto t = m_tl2_tracer.trace("tallvex2");
    logHeader("tallvex2::tallvex2 called");
    // Called only for its check: a device object without a HID channel throws ERR_MALFORMED_DEVICE
    // before any state is set.
    channel();
    takeIdentity();
    m_host_protocol = supported_host_protocols::hid;
    // Fixed names, whatever the configuration is called.
    setHardwareID("Tallvex2-" + getSerialNum());
    setShortHardwareID("TL2-" + getSerialNum());

    // Timeout in ms for every report write and read, also shown in the timeout message of
    // exchange().
    m_timeout = 2000;
    m_i2c_freqs = {50000, 100000, 400000, 1000000};
    m_spi_freqs = spiFrequencies();
    m_reenum_by_bootldr = true;
    m_power_control = false;
    // Makes the first open() run initializeHardware().
    m_queried = false;
    platform::sleepFor(SettlePause);
}

tallvex2::~tallvex2() {
    try {
        auto t = m_tl2_tracer.trace("~tallvex2");
    } catch (...) {
    }
    logHeaderNoThrow("tallvex2::~tallvex2 called");
    // The interfaces point back at this device: they go before its members do.
    shutdownInterfaces();
    // The channel belongs to a backend object that outlives this device; left open, the next
    // device made on it could not open it.
    try {
        // Closed whatever m_open_count says, since the object is going away.
        auto hid = channel();
        if (hid->isOpen()) hid->close();
    } catch (const std::exception& e) {
        logError(std::string("Error =  ") + e.what());
    } catch (...) {
        logError("Error =  unknown exception while closing the device");
    }
}

// A backend exception and a null channel both end in ERR_MALFORMED_DEVICE, so callers see one
// error for a device without reports.
std::shared_ptr<hiddevice> tallvex2::channel() const {
    std::shared_ptr<hiddevice> hid;
    try {
        hid = m_usbdevice->getHIDDevice();
    } catch (const devmgr_exception&) {
        // A device object of a backend without report channels.
    }
    if (!hid) throw malformed();
    return hid;
}

unsigned char tallvex2::answerByte(const std::vector<unsigned char>& answer, std::size_t i) {
    return i < answer.size() ? answer[i] : 0;
}

// Bit 0 of the first answer byte is the ACK; an empty answer reads as not acknowledged.
bool tallvex2::acknowledged(const std::vector<unsigned char>& answer) { return (answerByte(answer, 0) & 0x01) != 0; }

// The same vector carries the command out and the answer back, so the caller's command bytes are
// overwritten.
void tallvex2::exchange(std::vector<unsigned char>& report) {
    auto hid = channel();
    hid->writeReport(report, m_timeout);
    // The channel says whether anything came: a silent probe must not pass for an all-zero
    // answer (a NACK in I2C, zeros clocked in with SPI).
    if (!hid->readReport(report, m_timeout))
        throw devmgr_exception(devmgr_exception::ERR_TIMEOUT,
                               logger::fmt("No response from Tallvex2 firmware within {1} ms", m_timeout));
}

void tallvex2::open() {
    auto t = m_tl2_tracer.trace("open");
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // A nested open is only counted, because the channel and interfaces are already in place.
    if (m_open_count != 0) {
        ++m_open_count;
        return;
    }
    logHeader("Tallvex2::open called");
    auto hid = channel();
    // Opened before the query because queryHardware() checks isOpen(), which asks the channel.
    hid->open();
    try {
        // After the first successful open m_queried stays true, so later opens skip the hardware
        // query and reuse m_power_control.
        if (!m_queried) initializeHardware(false);
        registerInterfaces();
    } catch (...) {
        // On any failure the channel is closed again and the error rethrown; m_open_count stays 0,
        // so the next open starts over.
        try {
            hid->close();
        } catch (const std::exception& e) {
            logError(std::string("Error =  ") + e.what());
        } catch (...) {
        }
        throw;
    }
    m_open_count = 1;
}

void tallvex2::close() {
    auto t = m_tl2_tracer.trace("close");
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Each open needs its own close; a close without an open does nothing.
    if (m_open_count > 1) {
        --m_open_count;
        return;
    }
    if (m_open_count == 0) return;
    logHeader("Tallvex2::close called");
    m_open_count = 0;
    channel()->close();
}

// Follows the channel, not m_open_count; a device without a channel reports closed instead of
// throwing.
bool tallvex2::isOpen() {
    try {
        return channel()->isOpen();
    } catch (const devmgr_exception&) {
        return false;
    }
}

// Runs on every first open, so each close-and-reopen cycle calls addInterface again; power control
// appears only if initializeHardware() found it.
void tallvex2::registerInterfaces() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    addInterface(interface_desc(interface_desc::IF_I2C_SPI, 0, "Tallvex2 I2C SPI interface"),
                 std::make_shared<tallvex2_i2c_spi_bridge_interface>(this, 0));
    addInterface(interface_desc(interface_desc::IF_SWD, 0, "Tallvex2 SWD Bridge interface"),
                 std::make_shared<dummy_swd_jtag_bridge_interface>(this, 0, m_swd_freqtable, false));
    if (m_power_control)
        addInterface(interface_desc(interface_desc::IF_POWER_CONTROL, 0, "Tallvex2 power control interface"),
                     std::make_shared<tallvex2_power_control_interface>(this));
    addInterface(interface_desc(interface_desc::IF_POWER_MONITOR, 0, "Tallvex2 power monitor interface"),
                 std::make_shared<tallvex2_power_monitor_interface>(this));
}

bool tallvex2::initializeHardware(bool) {
    auto t = m_tl2_tracer.trace("initializeHardware");
    logHeader("Tallvex2::initializeHardware called");
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Asked first, because its answer decides whether a power control descriptor is listed below.
    m_power_control = isPowerControlSupported();
    const std::size_t before = m_interface_list.size();
    if (m_power_control)
        m_interface_list.emplace_back(interface_desc::IF_POWER_CONTROL, 0, "Tallvex2 power control interface");
    m_interface_list.emplace_back(interface_desc::IF_POWER_MONITOR, 0, "Tallvex2 power monitor interface");
    m_interface_list.emplace_back(interface_desc::IF_DEVICE_CONTROL, 0, "Tallvex2 device control interface");
    m_interface_list.emplace_back(interface_desc::IF_I2C_SPI, 0, "Tallvex2 I2C SPI interface");
    m_interface_list.emplace_back(interface_desc::IF_SWD, 0, "Tallvex2 SWD bridge interface");
    // If the query fails, the descriptors just appended are dropped by shrinking the list back to
    // its earlier size; the filler argument of resize is never used because the list only shrinks.
    try {
        queryHardware();
    } catch (...) {
        // Kept, they would be announced a second time by the next open.
        m_interface_list.resize(before, interface_desc(interface_desc::IF_SWD, 0, nullptr));
        throw;
    }
    m_queried = true;
    return true;
}

void tallvex2::queryHardware() {
    auto t = m_tl2_tracer.trace("queryHardware");
    if (!isOpen())
        throw devmgr_exception(devmgr_exception::ERR_NOT_OPEN, "queryHardware called when device is not open");
    std::vector<unsigned char> cmd{Write, 0x00, CmdVersion};
    exchange(cmd);
    if (!acknowledged(cmd))
        throw devmgr_exception(devmgr_exception::ERR_COMMAND_FAILED,
                               "No ACK response from Tallvex2 firmware in queryHardware");
    // The version answer carries the major number in byte 3, the minor in byte 2 and a hardware id
    // in byte 1; no build number is read.
    m_fw_major = answerByte(cmd, 3);
    m_fw_minor = answerByte(cmd, 2);
    m_fw_build = 0;
    std::ostringstream s;
    s << "Tallvex2: FW = " << m_fw_major << "." << m_fw_minor
      << " HW id = " << static_cast<unsigned int>(answerByte(cmd, 1));
    logHeader(s.str());
}

bool tallvex2::isPowerControlSupported() {
    auto t = m_tl2_tracer.trace("isPowerControlSupported");
    std::vector<unsigned char> cmd{Read, 0x00, CmdPower};
    exchange(cmd);
    if (!acknowledged(cmd)) throw devmgr_exception(devmgr_exception::ERR_COMMAND_FAILED, NoAck);
    return answerByte(cmd, 9) == HasPowerControl;
}

void tallvex2::getVoltage(bool& isOn, unsigned short& voltage, unsigned short& lastSetVoltage) {
    auto t = m_tl2_tracer.trace("getVoltage");
    std::vector<unsigned char> cmd{Read, 0x00, CmdPower};
    exchange(cmd);
    if (!acknowledged(cmd)) throw devmgr_exception(devmgr_exception::ERR_COMMAND_FAILED, NoAck);
    // Power read layout: byte 1 is the on flag, bytes 3-4 the present voltage and bytes 7-8 the
    // last voltage set, both little-endian.
    isOn = answerByte(cmd, 1) != 0;
    voltage = le16(cmd, 3);
    lastSetVoltage = le16(cmd, 7);
}

// Taken by value, so exchange() overwrites a copy; code is the error the caller chose,
// ERR_COMMAND_FAILED for switching and ERR_POWER for voltage.
void tallvex2::powerCommand(std::vector<unsigned char> cmd, devmgr_exception::ErrorCode code) {
    exchange(cmd);
    if (!acknowledged(cmd)) throw devmgr_exception(code, NoAck);
    switch (answerByte(cmd, 1)) {
    case ResultFailed: throw devmgr_exception(code, "Failed to set desired voltage");
    case ResultNoPotentiometer: throw devmgr_exception(code, "The Tallvex2 does not have Digital Potentiometer");
    default: return;
    }
}

void tallvex2::powerOn(bool on) {
    auto t = m_tl2_tracer.trace("powerOn");
    logHeader(std::string("tallvex2::powerOn(") + (on ? "1" : "0") + ");");
    powerCommand({Write, 0x00, CmdPower, on ? PowerOn : PowerOff}, devmgr_exception::ERR_COMMAND_FAILED);
}

void tallvex2::setVoltage(unsigned short mv) {
    auto t = m_tl2_tracer.trace("setVoltage");
    // Range checked before anything is sent; an out-of-range request throws ERR_COMMAND_FAILED,
    // not ERR_POWER.
    if (mv < MinVoltage || mv > MaxVoltage)
        throw devmgr_exception(devmgr_exception::ERR_COMMAND_FAILED,
                               logger::fmt("Requested voltage '{1} mV' is not supported by Tallvex2. (Supported "
                                           "range of voltages, mV: {2} - {3})",
                                           mv, MinVoltage, MaxVoltage));
    // The voltage goes low byte first: 3300 mV is 0x0CE4, sent as 0xE4 then 0x0C.
    powerCommand({Write, 0x00, CmdPower, PowerSetVoltage, static_cast<unsigned char>(mv & 0xFF),
                  static_cast<unsigned char>(mv >> 8)},
                 devmgr_exception::ERR_POWER);
}

void tallvex2::bootloaderStart() {
    try {
        auto t = m_tl2_tracer.trace("bootloaderStart");
        // Only written, never read back; a write error is logged and not passed on.
        channel()->writeReport({Write, 0x00, CmdBootloader}, m_timeout);
    } catch (const std::exception& e) {
        // The probe may already be on its way out; the manager sees what comes back.
        logError(std::string("Error =  ") + e.what());
    } catch (...) {
    }
    logHeaderNoThrow("TL2 bootloader has to be started");
}

bool tallvex2::upgradeFirmware(const char*) {
    auto t = m_tl2_tracer.trace("upgradeFirmware");
    logHeader("tallvex2::upgradeFirmware enter");
    bootloaderStart();
    // The probe is leaving: a channel that fails to close must not turn the hand-over into a
    // failure.
    try {
        close();
    } catch (const std::exception& e) {
        logError(std::string("Error =  ") + e.what());
    }
    logHeader("tallvex2::upgradeFirmware exit");
    // True whatever the bootloader write and close did; with nested opens, close() here only
    // decrements the count.
    return true;
}

}  // namespace morvane::devices
