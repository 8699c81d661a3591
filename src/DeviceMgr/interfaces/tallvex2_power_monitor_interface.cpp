#include "DeviceMgr/interfaces/tallvex2_power_monitor_interface.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/devices/tallvex2.h"

namespace morvane::devices {

using devicemgrapi::devmgr_exception;
using devicemgrapi::hardware_device_api;
using devicemgrapi::interface_desc;

namespace {
constexpr const char* SupplyName = "Tallvex2 power monitor interface";
}

tallvex2_power_monitor_interface::tallvex2_power_monitor_interface(hardware_device_api* device)
    : power_monitor_interface(device),
      m_desc(interface_desc::IF_POWER_MONITOR, 0, SupplyName),
      m_supply_name(SupplyName),
      m_device(dynamic_cast<tallvex2*>(device)) {}

tallvex2_power_monitor_interface::~tallvex2_power_monitor_interface() = default;

tallvex2& tallvex2_power_monitor_interface::device() const {
    if (!m_device)
        throw devmgr_exception(devmgr_exception::ERR_NOT_OPEN, "Tallvex2 power monitor interface has no device");
    return *m_device;
}

void tallvex2_power_monitor_interface::checkIndex(unsigned long index) const {
    if (index != 0)
        throw devmgr_exception(devmgr_exception::ERR_INVALID_ARGUMENT, "Tallvex2 supports only '0' index of meter");
}

const interface_desc& tallvex2_power_monitor_interface::getInterfaceDescriptor() { return m_desc; }

void tallvex2_power_monitor_interface::enable() {
    if (m_enabled) throw devmgr_exception(devmgr_exception::ERR_ALREADY_ENABLED, "This interface is already enabled");
    if (m_device) {
        auto t = m_device->getTracer().trace("enable");
        m_device->enableBridgeInterface(this);
    }
    m_enabled = true;
}

void tallvex2_power_monitor_interface::disable() { m_enabled = false; }

bool tallvex2_power_monitor_interface::isEnabled() { return m_enabled; }

unsigned long tallvex2_power_monitor_interface::getNumberSupplies() const { return 1; }

unsigned long tallvex2_power_monitor_interface::getTargetSupplyIndex() const { return 0; }

std::string tallvex2_power_monitor_interface::getSupplyName(unsigned long index) const {
    checkIndex(index);
    return m_supply_name;
}

bool tallvex2_power_monitor_interface::canMeasureVoltage(unsigned long index) {
    checkIndex(index);
    return true;
}

unsigned int tallvex2_power_monitor_interface::getVoltage(unsigned long index) {
    checkIndex(index);
    tallvex2& dev = device();
    auto t = dev.getTracer().trace("getVoltage");
    bool on = false;
    unsigned short measured = 0, lastSet = 0;
    dev.getVoltage(on, measured, lastSet);
    return measured;
}

bool tallvex2_power_monitor_interface::canMeasureCurrent(unsigned long index) {
    checkIndex(index);
    return false;
}

unsigned int tallvex2_power_monitor_interface::getCurrent(unsigned long index) {
    checkIndex(index);
    throw devmgr_exception(devmgr_exception::ERR_INVALID_REQUEST, "Tallvex2 does not support current measurement");
}

}  // namespace morvane::devices
