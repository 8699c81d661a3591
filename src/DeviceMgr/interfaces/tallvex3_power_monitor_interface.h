#pragma once

#include "DeviceMgr/interfaces/tallvex_power_monitor_interface.h"

namespace morvane::devices {

class tallvex_common;

// The third-generation probe's target voltage meter (index 0); it measures no current.
// enable() sends nothing to the probe.
//
// Ownership: created and held by its device, which outlives it. Threads: the device's thread.
class tallvex3_power_monitor_interface : public tallvex_power_monitor_interface {
public:
    // `parent` should be a tallvex_common; any other device leaves the meter without a probe
    // to ask (getVoltage fails with ERR_NOT_OPEN).
    explicit tallvex3_power_monitor_interface(devicemgrapi::hardware_device_api* parent);
    ~tallvex3_power_monitor_interface() override;

private:
    void attach() override;
    unsigned int measuredVoltage() override;

    tallvex_common* m_device;
};

}  // namespace morvane::devices
