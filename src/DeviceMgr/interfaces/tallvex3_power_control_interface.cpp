/*
 * Drives a third-generation probe's target power output through its tallvex_common's vendor
 * commands. getHwParams() reads the capabilities once: whether power can be switched, and which
 * fixed voltages the probe offers. attach() reads them if needed, then copies the probe's current
 * on state and last set voltage into m_powered and m_requested. setVoltage() and onOff() send Set
 * Power commands built from those fields. Both decode the answer's status and reason bytes into
 * devmgr_exception errors.
 */
#include "DeviceMgr/interfaces/tallvex3_power_control_interface.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/devices/tallvex_common.h"
#include "Logger/format.h"

#include <algorithm>

namespace morvane::devices {

using devicemgrapi::devmgr_exception;
using devicemgrapi::hardware_device_api;
using logger::fmt;

namespace {

constexpr unsigned char CmdPower = 0x84, CmdSetPower = 0x10, CmdCapabilities = 0x90;
constexpr unsigned char ModeOff = 0, ModeOn = 1, ModeOnAtVoltage = 2;
constexpr unsigned char CapPowerControl = 0x10;
constexpr unsigned char ReasonVoltageNotSet = 0x80, ReasonNoPotentiometer = 0xFF;
constexpr unsigned int VoltageChoices[] = {1800, 2500, 3300, 5000};  // bits 0-3 of byte 14
// Builds the five-byte Set Power command: command, sub-command, mode, then millivolts low byte
// first. For example, 3300 mV (0x0CE4) goes out as 0xE4, 0x0C. Only the low 16 bits of `mv` are
// sent.
std::vector<unsigned char> setPower(unsigned char mode, unsigned int mv) {
    return {CmdPower, CmdSetPower, mode, static_cast<unsigned char>(mv & 0xFF),
            static_cast<unsigned char>((mv >> 8) & 0xFF)};
}

}  // namespace

// The dynamic_cast yields null for any parent that is not a tallvex_common, and device() then
// throws ERR_NOT_OPEN.
tallvex3_power_control_interface::tallvex3_power_control_interface(hardware_device_api* parent)
    : tallvex_power_control_interface(parent, "Tallvex3"), m_device(dynamic_cast<tallvex_common*>(parent)) {}

tallvex3_power_control_interface::~tallvex3_power_control_interface() = default;

tallvex_common& tallvex3_power_control_interface::device() const {
    if (!m_device)
        throw devmgr_exception(devmgr_exception::ERR_NOT_OPEN, "Tallvex3 power control interface has no device");
    return *m_device;
}

std::string tallvex3_power_control_interface::noVoltControlText() const {
    return fmt("'{1}' does not support voltage control", m_device ? m_device->getHardwareID() : std::string());
}

void tallvex3_power_control_interface::checkVoltControl(unsigned long index) const {
    if (!m_volt_control) throw devmgr_exception(devmgr_exception::ERR_PROTOCOL_NOT_SUPPORTED, noVoltControlText());
    checkIndex(index);
}

// Capabilities must be read before m_volt_control is tested below. Syncing m_requested from the
// probe means a later onOff() switches on at the voltage the probe already holds.
void tallvex3_power_control_interface::attach() {
    device().enableBridgeInterface(this);
    if (!m_caps_read) getHwParams();
    m_powered = isPoweredByThisInterface(0);
    if (m_volt_control) m_requested = getLastSetVoltage(0);
}

void tallvex3_power_control_interface::getHwParams() {
    std::vector<unsigned char> cmd{CmdCapabilities};
    device().command(cmd);
    if (tallvex_common::answerByte(cmd, 1) != 0)
        throw devmgr_exception(devmgr_exception::ERR_COMMAND_FAILED,
                               "No SUCCESS response to 'Probe info/capabilities (0x90)' command");
    // Byte 14 is a bitmask over VoltageChoices. For example, 0x05 sets bits 0 and 2, giving the
    // list {1800, 3300} and the text "1800,3300".
    const unsigned char voltages = tallvex_common::answerByte(cmd, 14);
    // Nothing changes until the answer proved usable.
    std::vector<unsigned int> list;
    std::string text;
    // A zero mask means no voltage control at all, not an error.
    if (voltages != 0) {
        for (unsigned bit = 0; bit < 4; ++bit) {
            if (!(voltages & (1u << bit))) continue;
            list.push_back(VoltageChoices[bit]);
            text += (text.empty() ? "" : ",") + std::to_string(VoltageChoices[bit]);
        }
        // A nonzero mask with only bits 4-7 set yields an empty list and throws, leaving all
        // cached fields as they were.
        if (list.empty())
            throw devmgr_exception(devmgr_exception::ERR_COMMAND_FAILED,
                                   "No supported voltages in 'Probe info/capabilities (0x90)' command");
    }
    // On/off support comes from byte 2 independently of the voltage mask, so a probe may switch
    // power without offering any voltage choice.
    m_onoff_supported = (tallvex_common::answerByte(cmd, 2) & CapPowerControl) != 0;
    m_volt_control = voltages != 0;
    m_voltages = std::move(list);
    // The bits are scanned in ascending order over an ascending table, so front() and back() are
    // the minimum and maximum.
    m_min = m_voltages.empty() ? 0 : m_voltages.front();
    m_max = m_voltages.empty() ? 0 : m_voltages.back();
    m_voltage_text = std::move(text);
    m_caps_read = true;
}

// Only discrete voltages exist, so after the check the answer is false.
bool tallvex3_power_control_interface::isContinous(unsigned long index) const {
    checkVoltControl(index);
    return false;
}

unsigned int tallvex3_power_control_interface::getMinimumVoltage(unsigned long index) {
    checkVoltControl(index);
    return m_min;
}

unsigned int tallvex3_power_control_interface::getMaximumVoltage(unsigned long index) {
    checkVoltControl(index);
    return m_max;
}

std::vector<unsigned int>& tallvex3_power_control_interface::getVoltages(unsigned long index) {
    checkVoltControl(index);
    return m_voltages;
}

// Each call queries the probe rather than returning m_requested, so it reflects a voltage set by
// any means.
unsigned int tallvex3_power_control_interface::getLastSetVoltage(unsigned long index) {
    if (!m_volt_control) throw devmgr_exception(devmgr_exception::ERR_UNSUPPORTED_VALUE, noVoltControlText());
    checkIndex(index);
    bool on = false;
    unsigned short measured = 0, lastSet = 0;
    device().getPower(on, measured, lastSet);
    return lastSet;
}

bool tallvex3_power_control_interface::isPoweredByThisInterface(unsigned long index) {
    checkIndex(index);
    bool on = false;
    unsigned short measured = 0, lastSet = 0;
    device().getPower(on, measured, lastSet);
    return on;
}

void tallvex3_power_control_interface::setVoltage(unsigned long index, unsigned int mv) {
    checkVoltControl(index);
    if (std::find(m_voltages.begin(), m_voltages.end(), mv) == m_voltages.end())
        throw devmgr_exception(
            devmgr_exception::ERR_UNSUPPORTED_VALUE,
            fmt("Requested voltage '{1} mV' is not supported by this device. Supported voltages in mV: {2}", mv,
                m_voltage_text));
    // Stored before the power check, so while power is off the value waits for onOff(true). It is
    // kept even if the command below fails.
    m_requested = mv;
    // Off: the voltage goes out with the next switch-on.
    if (!m_powered) return;
    auto cmd = setPower(ModeOnAtVoltage, mv);
    device().command(cmd);
    // Answer byte 1 of zero means success; otherwise byte 2 carries the reason for the failure.
    if (tallvex_common::answerByte(cmd, 1) == 0) return;
    switch (tallvex_common::answerByte(cmd, 2)) {
    case ReasonVoltageNotSet:
        throw devmgr_exception(devmgr_exception::ERR_POWER, "Failed to set desired voltage");
    case ReasonNoPotentiometer:
        throw devmgr_exception(devmgr_exception::ERR_POWER,
                               fmt("'{1}' does not have onboard Digital Potentiometer", device().getHardwareID()));
    default:
        throw devmgr_exception(devmgr_exception::ERR_POWER, "No SUCCESS response to 'Set Power (0x84)' command");
    }
}

bool tallvex3_power_control_interface::isOnOffSupported(unsigned long index) const {
    checkIndex(index);
    return m_onoff_supported;
}

bool tallvex3_power_control_interface::isVoltControlSupported(unsigned long index) const {
    checkIndex(index);
    return m_volt_control;
}

void tallvex3_power_control_interface::onOff(unsigned long index, bool on) {
    if (!m_onoff_supported)
        throw devmgr_exception(
            devmgr_exception::ERR_PROTOCOL_NOT_SUPPORTED,
            fmt("'{1}' does not support control of power On/Off ", m_device ? m_device->getHardwareID() : ""));
    checkOnOffIndex(index);
    // Switching off still sends m_requested as the voltage field. Switching on uses
    // ModeOnAtVoltage with m_requested only when voltage control exists, and ModeOn otherwise.
    auto cmd = setPower(!on ? ModeOff : m_volt_control ? ModeOnAtVoltage : ModeOn, m_requested);
    device().command(cmd);
    if (tallvex_common::answerByte(cmd, 1) != 0)
        throw devmgr_exception(devmgr_exception::ERR_COMMAND_FAILED,
                               "No SUCCESS response to 'Set Power (0x84)' command");
    // Updated only after a successful answer, because setVoltage() relies on m_powered to decide
    // whether to send its command at once.
    m_powered = on;
}

}  // namespace morvane::devices
