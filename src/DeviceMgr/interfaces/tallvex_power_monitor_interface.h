#pragma once

#include "DeviceMgr/api/interface_desc.h"
#include "DeviceMgr/interfaces/power_monitor_interface.h"

#include <string>

namespace morvane::devices {

// What the second- and third-generation target voltage meters share: one supply (index 0),
// voltage only, enabled once until disabled. A generation supplies how the probe is
// registered with and how a voltage is read from it.
//
// Ownership: created and held by its device, which outlives it. Threads: the device's thread.
class tallvex_power_monitor_interface : public devicemgrapi::power_monitor_interface {
public:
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

protected:
    // `family` ("Tallvex2", "Tallvex3") begins the interface's name and its error texts.
    tallvex_power_monitor_interface(devicemgrapi::hardware_device_api* parent, const std::string& family);
    ~tallvex_power_monitor_interface() override;

    // Registers the meter with its probe, if it has one; called by enable().
    virtual void attach() = 0;
    // The probe's measured target voltage in mV; the index is checked already.
    virtual unsigned int measuredVoltage() = 0;
    // ERR_NOT_OPEN: the meter has no probe to ask.
    [[noreturn]] void noDevice() const;

private:
    void checkIndex(unsigned long index) const;

    std::string m_family;
    std::string m_supply_name;
    devicemgrapi::interface_desc m_desc;
    bool m_enabled = false;
};

}  // namespace morvane::devices
