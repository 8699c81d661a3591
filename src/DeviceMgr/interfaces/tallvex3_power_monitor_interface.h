#pragma once

#include "DeviceMgr/api/interface_desc.h"
#include "DeviceMgr/interfaces/power_monitor_interface.h"

#include <string>

namespace morvane::devices {

class tallvex_common;

// The third-generation probe's target voltage meter (index 0); it measures no current.
//
// Ownership: created and held by its device, which outlives it. Threads: the device's thread.
class tallvex3_power_monitor_interface : public devicemgrapi::power_monitor_interface {
public:
    // `parent` should be a tallvex_common; any other device leaves the meter without a probe
    // to ask (getVoltage fails with ERR_NOT_OPEN).
    explicit tallvex3_power_monitor_interface(devicemgrapi::hardware_device_api* parent);
    ~tallvex3_power_monitor_interface() override;

    const devicemgrapi::interface_desc& getInterfaceDescriptor() override;
    // Sends nothing to the probe.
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

    devicemgrapi::interface_desc m_desc;
    std::string m_supply_name;
    tallvex_common* m_device;
    bool m_enabled = false;
};

}  // namespace morvane::devices
