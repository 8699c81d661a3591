#include "DeviceMgr/interfaces/tallvex3_power_monitor_interface.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/devices/tallvex_common.h"

namespace morvane::devices {

using devicemgrapi::devmgr_exception;
using devicemgrapi::hardware_device_api;
using devicemgrapi::interface_desc;

namespace {
constexpr const char* SupplyName = "Tallvex3 power monitor interface";
}

tallvex3_power_monitor_interface::tallvex3_power_monitor_interface(hardware_device_api* parent)
    : power_monitor_interface(parent),
      m_desc(interface_desc::IF_POWER_MONITOR, 0, SupplyName),
      m_supply_name(SupplyName),
      m_device(dynamic_cast<tallvex_common*>(parent)) {}

tallvex3_power_monitor_interface::~tallvex3_power_monitor_interface() = default;

void tallvex3_power_monitor_interface::checkIndex(unsigned long index) const {
    if (index != 0)
        throw devmgr_exception(devmgr_exception::ERR_INVALID_ARGUMENT, "Tallvex3 supports only '0' index of meter");
}

const interface_desc& tallvex3_power_monitor_interface::getInterfaceDescriptor() { return m_desc; }

void tallvex3_power_monitor_interface::enable() {
    if (m_enabled) throw devmgr_exception(devmgr_exception::ERR_ALREADY_ENABLED, "This interface is already enabled");
    if (m_device) m_device->enableBridgeInterface(this);
    m_enabled = true;
}

void tallvex3_power_monitor_interface::disable() { m_enabled = false; }

bool tallvex3_power_monitor_interface::isEnabled() { return m_enabled; }

unsigned long tallvex3_power_monitor_interface::getNumberSupplies() const { return 1; }

unsigned long tallvex3_power_monitor_interface::getTargetSupplyIndex() const { return 0; }

std::string tallvex3_power_monitor_interface::getSupplyName(unsigned long index) const {
    checkIndex(index);
    return m_supply_name;
}

bool tallvex3_power_monitor_interface::canMeasureVoltage(unsigned long index) {
    checkIndex(index);
    return true;
}

unsigned int tallvex3_power_monitor_interface::getVoltage(unsigned long index) {
    checkIndex(index);
    if (!m_device)
        throw devmgr_exception(devmgr_exception::ERR_NOT_OPEN, "Tallvex3 power monitor interface has no device");
    bool on = false;
    unsigned short measured = 0, lastSet = 0;
    m_device->getPower(on, measured, lastSet);
    return measured;
}

bool tallvex3_power_monitor_interface::canMeasureCurrent(unsigned long index) {
    checkIndex(index);
    return false;
}

unsigned int tallvex3_power_monitor_interface::getCurrent(unsigned long index) {
    checkIndex(index);
    throw devmgr_exception(devmgr_exception::ERR_INVALID_REQUEST, "Tallvex3 does not support current measurement");
}

}  // namespace morvane::devices
