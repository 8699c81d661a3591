/*
 * Asks the third-generation probe for its power state and returns only the measured target
 * voltage. enable() registers the meter with its probe as a bridge interface when the parent is a
 * tallvex_common.
 */
#include "DeviceMgr/interfaces/tallvex3_power_monitor_interface.h"

#include "DeviceMgr/devices/tallvex_common.h"

namespace morvane::devices {

tallvex3_power_monitor_interface::tallvex3_power_monitor_interface(devicemgrapi::hardware_device_api* parent)
    : tallvex_power_monitor_interface(parent, "Tallvex3"), m_device(dynamic_cast<tallvex_common*>(parent)) {}

tallvex3_power_monitor_interface::~tallvex3_power_monitor_interface() = default;

void tallvex3_power_monitor_interface::attach() {
    if (m_device) m_device->enableBridgeInterface(this);
}

unsigned int tallvex3_power_monitor_interface::measuredVoltage() {
    // noDevice() throws, so the query below never runs without a probe.
    if (!m_device) noDevice();
    bool on = false;
    unsigned short measured = 0, lastSet = 0;
    // The on state and the last set value come back from the same query and are dropped here.
    m_device->getPower(on, measured, lastSet);
    return measured;
}

}  // namespace morvane::devices
