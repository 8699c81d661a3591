/*
 * Serves the one target voltage meter that the probe generations share. Every indexed query checks
 * that the index is 0 first, and only a voltage read reaches the subclass, through
 * measuredVoltage(). Current is never measured. enable() runs attach() once, and a second enable()
 * fails until disable() is called.
 */
#include "DeviceMgr/interfaces/tallvex_power_monitor_interface.h"

#include "DeviceMgr/api/devmgr_exception.h"

namespace morvane::devices {

using devicemgrapi::devmgr_exception;
using devicemgrapi::hardware_device_api;
using devicemgrapi::interface_desc;

tallvex_power_monitor_interface::tallvex_power_monitor_interface(hardware_device_api* parent,
                                                                 const std::string& family)
    : power_monitor_interface(parent),
      m_family(family),
      m_supply_name(family + " power monitor interface"),
      m_desc(interface_desc::IF_POWER_MONITOR, 0, m_supply_name.c_str()) {}

tallvex_power_monitor_interface::~tallvex_power_monitor_interface() = default;

void tallvex_power_monitor_interface::noDevice() const {
    // The message carries the family, e.g. "Tallvex3 power monitor interface has no device".
    throw devmgr_exception(devmgr_exception::ERR_NOT_OPEN, m_family + " power monitor interface has no device");
}

void tallvex_power_monitor_interface::checkIndex(unsigned long index) const {
    if (index != 0)
        throw devmgr_exception(devmgr_exception::ERR_INVALID_ARGUMENT, m_family + " supports only '0' index of meter");
}

const interface_desc& tallvex_power_monitor_interface::getInterfaceDescriptor() { return m_desc; }

void tallvex_power_monitor_interface::enable() {
    if (m_enabled) throw devmgr_exception(devmgr_exception::ERR_ALREADY_ENABLED, "This interface is already enabled");
    // m_enabled is set only when attach() returns, so a failed attach leaves the meter disabled.
    attach();
    m_enabled = true;
}

void tallvex_power_monitor_interface::disable() { m_enabled = false; }

bool tallvex_power_monitor_interface::isEnabled() { return m_enabled; }

unsigned long tallvex_power_monitor_interface::getNumberSupplies() const { return 1; }

unsigned long tallvex_power_monitor_interface::getTargetSupplyIndex() const { return 0; }

std::string tallvex_power_monitor_interface::getSupplyName(unsigned long index) const {
    checkIndex(index);
    return m_supply_name;
}

bool tallvex_power_monitor_interface::canMeasureVoltage(unsigned long index) {
    // The index is checked before any answer, so index 1 throws ERR_INVALID_ARGUMENT instead of
    // returning true.
    checkIndex(index);
    return true;
}

unsigned int tallvex_power_monitor_interface::getVoltage(unsigned long index) {
    checkIndex(index);
    // Because the check comes first, measuredVoltage() only ever runs for index 0.
    return measuredVoltage();
}

bool tallvex_power_monitor_interface::canMeasureCurrent(unsigned long index) {
    checkIndex(index);
    return false;
}

unsigned int tallvex_power_monitor_interface::getCurrent(unsigned long index) {
    checkIndex(index);
    // Index 0 still throws, but with ERR_INVALID_REQUEST; a bad index throws ERR_INVALID_ARGUMENT
    // first, so callers can tell the two apart.
    throw devmgr_exception(devmgr_exception::ERR_INVALID_REQUEST, m_family + " does not support current measurement");
}

}  // namespace morvane::devices
