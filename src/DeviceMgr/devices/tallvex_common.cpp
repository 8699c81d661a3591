/*
 * Implements the probe's application-firmware device on top of whichever transport a derived class
 * supplies. The constructor checks its inputs, takes the USB identity, picks the host protocol
 * from the transport and creates a CMSIS-DAP helper when the configuration name asks for one.
 * open() opens the transport and runs queryHardware() once: that method reads CMSIS-DAP
 * capabilities and the vendor version and capability answers, and registers one interface per
 * feature found. m_queried links the two and becomes true only when a query completes. Requests go
 * through command(), which overwrites its buffer with the answer, and answers are read with
 * answerByte(). modeSwitch() and upgradeFirmware() send the probe into its bootloader.
 */
#include "DeviceMgr/devices/tallvex_common.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/devices/supported_devices.h"
#include "DeviceMgr/devices/supported_host_protocols.h"
#include "DeviceMgr/interfaces/dummy_swd_jtag_bridge_interface.h"
#include "DeviceMgr/interfaces/tallvex3_i2c_spi_bridge_interface.h"
#include "DeviceMgr/interfaces/tallvex3_power_control_interface.h"
#include "DeviceMgr/interfaces/tallvex3_power_monitor_interface.h"
#include "DeviceMgr/interfaces/tallvex3_usb_bridge_interface.h"
#include "Platform/sleep.h"

#include <chrono>
#include <iomanip>
#include <sstream>
#include <utility>

namespace morvane::devices {

using devicemgrapi::devmgr_exception;
using devicemgrapi::interface_desc;

namespace {

// Vendor command codes. CmdGetPower is not sent alone; it follows CmdPower as a sub-command in the
// same request.
enum command : unsigned char {
    CmdGetVersion = 0x80,
    CmdModeSwitch = 0x82,
    CmdPower = 0x84,
    CmdGetPower = 0x11,
    CmdCapabilities = 0x90,
};

// Bits of byte 2 of the capabilities (CmdCapabilities) answer.
constexpr unsigned char CapI2c = 0x01, CapSpi = 0x02, CapPowerControl = 0x10, CapPowerMonitor = 0x20;
// Bits of the capabilities value returned by the CMSIS-DAP info request.
constexpr unsigned int DapCapSwd = 0x01, DapCapJtag = 0x02;
// CMSIS-DAP info identifiers queried by queryHardware().
constexpr unsigned char DapInfoCapabilities = 0xF0, DapInfoFirmware = 0x04;
constexpr std::chrono::milliseconds SettlePause{200};

// Little-endian 16-bit read: bytes 0x05, 0x01 at i and i+1 give 0x0105 = 261. A byte past the end
// reads as 0, so a short answer yields a small or zero value rather than an exception.
unsigned short le16(const std::vector<unsigned char>& a, std::size_t i) {
    return static_cast<unsigned short>(tallvex_common::answerByte(a, i) |
                                       (tallvex_common::answerByte(a, i + 1) << 8));
}

// Only builds the exception; callers throw it. Every refusal becomes ERR_COMMAND_FAILED with the
// command's name in the text.
devmgr_exception noSuccess(const std::string& command) {
    return devmgr_exception(devmgr_exception::ERR_COMMAND_FAILED,
                            "No SUCCESS response to '" + command + "' command");
}

}  // namespace

// Handed to every SWD and JTAG bridge interface that queryHardware() creates.
const std::vector<unsigned int> tallvex_common::m_swd_freqtable;

// The transport is moved into the member before the body runs, so the null check below sees what
// the caller passed.
tallvex_common::tallvex_common(std::shared_ptr<usbdevice> dev, logger::logmgr& log,
                               std::shared_ptr<devicedb_config> config, std::shared_ptr<usb_transport> transport,
                               const std::shared_ptr<devicedb>& db)
    : tallvex_upgrade(dev, "Morvane Tallvex Programming Device", log, config),
      m_transport(std::move(transport)),
      m_db(db) {
    auto t = m_oper_tracer.trace("tallvex_common");
    logHeader("tallvex_common::tallvex_common called");
    // The transport is checked before takeIdentity() and before the host protocol is chosen,
    // because both later steps use it.
    if (!m_transport)
        throw devmgr_exception(devmgr_exception::ERR_INVALID_ARGUMENT, "tallvex_common: no transport");
    if (!m_config)
        throw devmgr_exception(devmgr_exception::ERR_INVALID_ARGUMENT, "tallvex_common: no device configuration");
    // Sets the hardware IDs from the configuration name and the serial number; it repeats the
    // configuration check itself.
    takeIdentity();
    m_host_protocol = m_transport->isHid() ? supported_host_protocols::hid : supported_host_protocols::bulk;

    // The helper shares the transport. Its presence changes what queryHardware() registers and
    // what leaveWith() sends before a mode switch.
    if (m_config->getName().find(supported_devices::CmsisDapName) != std::string::npos)
        m_cmsisdap = std::make_shared<cmsisdap>(m_transport, log);
    // Makes the first open() query the hardware.
    m_queried = false;
    m_reenum_by_bootldr = true;
    platform::sleepFor(SettlePause);
}

// Each step sits in its own try so that a failing log or close still lets the interfaces be
// dropped and the destructor never throws.
tallvex_common::~tallvex_common() {
    try {
        auto t = m_oper_tracer.trace("~tallvex_common");
        logHeader("tallvex_common::~tallvex_common called");
    } catch (...) {
    }
    try {
        // Only an open transport is closed, so a device already closed by close() is not closed a
        // second time.
        if (m_transport && m_transport->isOpen()) m_transport->close();
    } catch (const std::exception& e) {
        logError(std::string("Error =  ") + e.what());
    } catch (...) {
        logError("Error =  unknown exception while closing the device");
    }
    // noexcept: clears the interface map under the device mutex and swallows any failure.
    dropInterfaces();
}

// For a 3-byte answer, answerByte(a, 2) returns a[2] and answerByte(a, 3) returns 0.
unsigned char tallvex_common::answerByte(const std::vector<unsigned char>& answer, std::size_t i) {
    return i < answer.size() ? answer[i] : 0;
}

// The same vector is the request and the answer. Afterwards byte 1 holds the status, which every
// caller compares with 0.
void tallvex_common::command(std::vector<unsigned char>& cmd) {
    m_transport->transmitDataResponseCheck(cmd, cmd, false, true);
}

void tallvex_common::open() {
    auto t = m_oper_tracer.trace("open");
    logHeader("tallvex_common::open called");
    // m_queried is passed by value, so queryHardware() must set it itself. A failed query closes
    // the transport and rethrows.
    openAndQuery(*m_transport, m_queried, [this] { queryHardware(); });
}

void tallvex_common::close() {
    logHeader("tallvex_common::close called");
    m_transport->close();
}

bool tallvex_common::isOpen() { return m_transport->isOpen(); }

// The order is CMSIS-DAP interfaces, then vendor commands, then the USB bridge. m_queried is set
// only on the last step, so any throw along the way leaves the device unqueried and the next
// open() asks again.
void tallvex_common::queryHardware() {
    logHeader("tallvex_common::queryHardware called");

    if (m_cmsisdap) {
        std::string text;
        unsigned int caps = 0;
        // caps starts at 0, so if info() leaves it unchanged, no SWD or JTAG interface is added.
        m_cmsisdap->info(DapInfoCapabilities, text, caps);
        // Both bridges use index 0. The final argument is false for SWD and true for JTAG.
        if (caps & DapCapSwd)
            addEntry(interface_desc(interface_desc::IF_SWD, 0, "Tallvex SWD bridge interface"),
                     interface_desc(interface_desc::IF_SWD, 0, "SWD Bridge interface"),
                     std::make_shared<dummy_swd_jtag_bridge_interface>(this, 0, m_swd_freqtable, false));
        if (caps & DapCapJtag)
            addEntry(interface_desc(interface_desc::IF_JTAG, 0, "Tallvex JTAG bridge interface"),
                     interface_desc(interface_desc::IF_JTAG, 0, "JTAG Bridge interface"),
                     std::make_shared<dummy_swd_jtag_bridge_interface>(this, 0, m_swd_freqtable, true));
        // Only the firmware text is wanted; the numeric output of this request is discarded.
        unsigned int unused = 0;
        m_cmsisdap->info(DapInfoFirmware, text, unused);
        logHeader("CMSIS-DAP FW ver = " + text);
    }

    // A second-generation probe running this firmware family answers no vendor command.
    const bool secondGeneration =
        m_config && m_config->getName().find(supported_devices::Tallvex2Name) != std::string::npos;
    // Version answer layout: byte 1 is the status, bytes 2-3 the FW major, 4-5 the FW minor, 6-7
    // the hardware version, 8-9 the protocol major and minor, and 10-11 the build. For example,
    // bytes 2-5 = 01 00 0A 00 give FW 1.10.
    if (!secondGeneration) {
        std::vector<unsigned char> version{CmdGetVersion};
        command(version);
        if (answerByte(version, 1) != 0) throw noSuccess("Get version (0x80)");
        m_fw_major = le16(version, 2);
        m_fw_minor = le16(version, 4);
        // The same little-endian read as le16(), but kept as unsigned int.
        m_hw_version = answerByte(version, 6) + 256u * answerByte(version, 7);
        m_prot_major = answerByte(version, 8);
        m_prot_minor = answerByte(version, 9);
        m_fw_build = le16(version, 10);
        {
            std::ostringstream s;
            s << "Tallvex3: FW = " << m_fw_major << "." << m_fw_minor << " FW Build number = " << m_fw_build
              << " HW = " << m_hw_version << " HostProtocol = " << m_prot_major << "." << m_prot_minor;
            logHeader(s.str());
        }

        std::ostringstream key;
        // The hardware version is written as upper-case hex with at least two digits: 5 gives
        // "hwid_05" and 0x1A gives "hwid_1A".
        key << "hwid_" << std::uppercase << std::hex << std::setw(2) << std::setfill('0') << m_hw_version;
        if (m_config && m_config->hasProperty(key.str())) {
            m_detected_kits = m_config->getPropertyValue(key.str());
            logHeader(" Detected kits = " + m_detected_kits);
        } else {
            m_detected_kits = "None";
        }

        std::vector<unsigned char> caps{CmdCapabilities};
        command(caps);
        if (answerByte(caps, 1) != 0) throw noSuccess("Probe info/capabilities (0x90)");
        const unsigned char bits = answerByte(caps, 2);
        // With a CMSIS-DAP helper present, no I2C/SPI interface is created even if either bit is
        // set.
        if (!m_cmsisdap && (bits & (CapI2c | CapSpi)))
            addEntry(interface_desc(interface_desc::IF_I2C_SPI, 0, "Tallvex3 I2C SPI interface"),
                     interface_desc(interface_desc::IF_I2C_SPI, 0, "Tallvex3 I2C SPI interface"),
                     std::make_shared<tallvex3_i2c_spi_bridge_interface>(this, 0));
        // Firmware 1.0 predates the power commands.
        if (!(m_fw_major == 1 && m_fw_minor == 0)) {
            if (bits & CapPowerMonitor)
                addEntry(interface_desc(interface_desc::IF_POWER_MONITOR, 0, "Tallvex3 power monitor interface"),
                         interface_desc(interface_desc::IF_POWER_MONITOR, 0, "Tallvex3 power monitor interface"),
                         std::make_shared<tallvex3_power_monitor_interface>(this));
            // Power control is also added when byte 14 of the answer is non-zero, even if its
            // capability bit is clear.
            if ((bits & CapPowerControl) || answerByte(caps, 14) != 0)
                addEntry(interface_desc(interface_desc::IF_POWER_CONTROL, 0, "Tallvex3 power control interface"),
                         interface_desc(interface_desc::IF_POWER_CONTROL, 0, "Tallvex3 power control interface"),
                         std::make_shared<tallvex3_power_control_interface>(this));
        }
    } else {
        // A second-generation probe gets fixed version values (1.10, build 0) without any request
        // being sent, and it gets no I2C/SPI or power interfaces.
        m_fw_major = 1;
        m_fw_minor = 10;
        m_fw_build = 0;
        m_hw_version = 0;
        m_prot_major = 0;
        m_prot_minor = 0;
    }

    // Added in every case. It shares the device's transport.
    addEntry(interface_desc(interface_desc::IF_USB, 0, "Tallvex3 USB Bridge interface"),
             interface_desc(interface_desc::IF_USB, 0, "Tallvex3 USB Bridge interface"),
             std::make_shared<tallvex3_usb_bridge_interface>(this, m_transport));
    m_queried = true;
    logHeader("tallvex_common::queryHardware completed");
}

// Answer layout: byte 1 is the status, byte 2 on/off, bytes 3-4 the measured voltage and bytes 5-6
// the last set voltage. For example, bytes 3-4 = E4 0C give 0x0CE4 = 3300 mV.
void tallvex_common::getPower(bool& isOn, unsigned short& voltage, unsigned short& lastSetVoltage) {
    auto t = m_oper_tracer.trace("getPower");
    std::vector<unsigned char> cmd{CmdPower, CmdGetPower};
    command(cmd);
    if (answerByte(cmd, 1) != 0) throw noSuccess("Get Power (0x84)");
    isOn = answerByte(cmd, 2) != 0;
    voltage = le16(cmd, 3);
    lastSetVoltage = le16(cmd, 5);
}

void tallvex_common::modeSwitch(unsigned char mode) {
    logHeaderNoThrow("tallvex_common::modeSwitch enter");
    // leaveWith() reports a disconnect to the CMSIS-DAP helper, drops it, then sends the two-byte
    // request without reading an answer. Errors are only logged.
    leaveWith(m_cmsisdap, *m_transport, {CmdModeSwitch, mode});
    logHeaderNoThrow("tallvex_common::modeSwitch exit");
}

void tallvex_common::bootloaderStart() {
    auto t = m_oper_tracer.trace("bootloaderStart");
    logHeader("TL3 Enter Bootloader Command");
    // Mode 0 is the value that sends the probe to its bootloader.
    modeSwitch(0);
    logHeader("Tallvex bootloader has to be started");
}

bool tallvex_common::upgradeFirmware(const char*) {
    auto t = m_oper_tracer.trace("upgradeFirmware");
    // The file argument is ignored here. handOverToBootloader() waits, runs bootloaderStart(),
    // closes the device and returns true.
    return handOverToBootloader("tallvex_common", [this] { bootloaderStart(); });
}

}  // namespace morvane::devices
