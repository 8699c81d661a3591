/*
 * Reads a second-generation probe's target voltage for the power monitor through the same
 * getVoltage query the power control uses. Without a tallvex2 behind it, the meter does nothing on
 * attach and fails when read.
 */
#include "DeviceMgr/interfaces/tallvex2_power_monitor_interface.h"

#include "DeviceMgr/devices/tallvex2.h"

namespace morvane::devices {

tallvex2_power_monitor_interface::tallvex2_power_monitor_interface(devicemgrapi::hardware_device_api* device)
    : tallvex_power_monitor_interface(device, "Tallvex2"), m_device(dynamic_cast<tallvex2*>(device)) {}

tallvex2_power_monitor_interface::~tallvex2_power_monitor_interface() = default;

void tallvex2_power_monitor_interface::attach() {
    // m_device is null when the parent was not a tallvex2, so there is nothing to register.
    if (!m_device) return;
    auto t = m_device->getTracer().trace("enable");
    m_device->enableBridgeInterface(this);
}

unsigned int tallvex2_power_monitor_interface::measuredVoltage() {
    if (!m_device) noDevice();
    auto t = m_device->getTracer().trace("getVoltage");
    bool on = false;
    unsigned short measured = 0, lastSet = 0;
    m_device->getVoltage(on, measured, lastSet);
    return measured;
}

}  // namespace morvane::devices
