#pragma once

#include "DeviceMgr/api/interface_desc.h"
#include "DeviceMgr/interfaces/power_monitor_interface.h"

#include <string>

namespace morvane::devices {

class tallvex2;

// The second-generation probe's target voltage meter (index 0); it measures no current.
//
// Ownership: created and held by its device, which outlives it. Threads: the device's thread.
class tallvex2_power_monitor_interface : public devicemgrapi::power_monitor_interface {
public:
    // `device` should be a tallvex2; any other device leaves the meter without a probe to
    // ask (getVoltage fails with ERR_NOT_OPEN).
    explicit tallvex2_power_monitor_interface(devicemgrapi::hardware_device_api* device);
    ~tallvex2_power_monitor_interface() override;

    const devicemgrapi::interface_desc& getInterfaceDescriptor() override;
    // A second enable() without disable() is ERR_ALREADY_ENABLED.
    void enable() override;
    void disable() override;
    bool isEnabled() override;

    unsigned long getNumberSupplies() const override;
    unsigned long getTargetSupplyIndex() const override;
    std::string getSupplyName(unsigned long index) const override;
    bool canMeasureVoltage(unsigned long index) override;
    unsigned int getVoltage(unsigned long index) override;
    bool canMeasureCurrent(unsigned long index) override;
    unsigned int getCurrent(unsigned long index) override;

private:
    void checkIndex(unsigned long index) const;
    tallvex2& device() const;

    devicemgrapi::interface_desc m_desc;
    bool m_enabled = false;
    std::string m_supply_name;
    tallvex2* m_device;
};

}  // namespace morvane::devices
