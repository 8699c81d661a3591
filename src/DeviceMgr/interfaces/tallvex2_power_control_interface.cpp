/*
 * Maps the power-control calls for a second-generation probe's single supply onto its tallvex2
 * device. The limits come from tallvex2 constants, and every state read or change goes to the
 * probe. Most calls first open a trace named after the call and keep it until they return. They
 * then check the index before talking to the probe.
 */
#include "DeviceMgr/interfaces/tallvex2_power_control_interface.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/devices/tallvex2.h"
#include "Logger/format.h"

namespace morvane::devices {

using devicemgrapi::devmgr_exception;

tallvex2_power_control_interface::tallvex2_power_control_interface(tallvex2* device)
    : tallvex_power_control_interface(device, "Tallvex2"), m_device(device) {}

tallvex2_power_control_interface::~tallvex2_power_control_interface() = default;

void tallvex2_power_control_interface::enable() {
    auto t = m_device->getTracer().trace("enable");
    tallvex_power_control_interface::enable();
}

// Attaching registers this interface with the device's bridge.
void tallvex2_power_control_interface::attach() { m_device->enableBridgeInterface(this); }

void tallvex2_power_control_interface::disable() {
    auto t = m_device->getTracer().trace("disable");
    tallvex_power_control_interface::disable();
}

bool tallvex2_power_control_interface::isContinous(unsigned long index) const {
    checkIndex(index);
    return true;
}

unsigned int tallvex2_power_control_interface::getMinimumVoltage(unsigned long index) {
    checkIndex(index);
    return tallvex2::MinVoltage;
}

unsigned int tallvex2_power_control_interface::getMaximumVoltage(unsigned long index) {
    checkIndex(index);
    return tallvex2::MaxVoltage;
}

std::vector<unsigned int>& tallvex2_power_control_interface::getVoltages(unsigned long index) {
    checkIndex(index);
    // checkIndex runs first, so a bad index reports its own error rather than this one.
    throw devmgr_exception(devmgr_exception::ERR_INVALID_ARGUMENT, "Tallvex2 does not support discreet voltages");
}

unsigned int tallvex2_power_control_interface::getLastSetVoltage(unsigned long index) {
    auto t = m_device->getTracer().trace("getLastSetVoltage");
    checkIndex(index);
    // One getVoltage query fills all three values; only the last set value is used here, and the
    // same query serves isPoweredByThisInterface and the power monitor's reading.
    bool on = false;
    unsigned short measured = 0, lastSet = 0;
    m_device->getVoltage(on, measured, lastSet);
    return lastSet;
}

bool tallvex2_power_control_interface::isPoweredByThisInterface(unsigned long index) {
    auto t = m_device->getTracer().trace("isPoweredByThisInterface");
    checkIndex(index);
    bool on = false;
    unsigned short measured = 0, lastSet = 0;
    m_device->getVoltage(on, measured, lastSet);
    return on;
}

void tallvex2_power_control_interface::setVoltage(unsigned long index, unsigned int mv) {
    auto t = m_device->getTracer().trace("setVoltage");
    checkIndex(index);
    // Checked here, so an out-of-range request never reaches the probe and the value afterwards
    // fits unsigned short. Example: 1500 mV throws, while 3300 mV goes out as 3300.
    if (mv < tallvex2::MinVoltage || mv > tallvex2::MaxVoltage)
        throw devmgr_exception(devmgr_exception::ERR_UNSUPPORTED_VALUE,
                               logger::fmt("Requested voltage '{1} mV' is not supported by this device. (Supported "
                                           "range of voltages, mV: {2} - {3})",
                                           mv, tallvex2::MinVoltage, tallvex2::MaxVoltage));
    m_device->setVoltage(static_cast<unsigned short>(mv));
}

bool tallvex2_power_control_interface::isOnOffSupported(unsigned long index) const {
    checkIndex(index);
    return true;
}

bool tallvex2_power_control_interface::isVoltControlSupported(unsigned long index) const {
    checkIndex(index);
    return true;
}

void tallvex2_power_control_interface::onOff(unsigned long index, bool on) {
    auto t = m_device->getTracer().trace("onOff");
    // Unlike the other calls, this one uses checkOnOffIndex, which also accepts the all-ones
    // index.
    checkOnOffIndex(index);
    m_device->powerOn(on);
}

}  // namespace morvane::devices
