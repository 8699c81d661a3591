#pragma once

#include "DeviceMgr/interfaces/tallvex_power_monitor_interface.h"

namespace morvane::devices {

class tallvex2;

// The second-generation probe's target voltage meter (index 0); it measures no current.
//
// Ownership: created and held by its device, which outlives it. Threads: the device's thread.
class tallvex2_power_monitor_interface : public tallvex_power_monitor_interface {
public:
    // `device` should be a tallvex2; any other device leaves the meter without a probe to
    // ask (getVoltage fails with ERR_NOT_OPEN).
    explicit tallvex2_power_monitor_interface(devicemgrapi::hardware_device_api* device);
    ~tallvex2_power_monitor_interface() override;

private:
    void attach() override;
    unsigned int measuredVoltage() override;

    tallvex2* m_device;
};

}  // namespace morvane::devices
