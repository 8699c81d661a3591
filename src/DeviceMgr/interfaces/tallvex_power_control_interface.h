#pragma once

#include "DeviceMgr/api/interface_desc.h"
#include "DeviceMgr/interfaces/power_control_interface.h"

#include <string>

namespace morvane::devices {

// What the second- and third-generation target supplies share: one supply (index 0) switched
// on and off globally, enabled once until disabled. A generation supplies the voltages and
// how the probe is told.
//
// Ownership: created and held by its device, which outlives it. Threads: the device's thread.
class tallvex_power_control_interface : public devicemgrapi::power_control_interface {
public:
    const devicemgrapi::interface_desc& getInterfaceDescriptor() override;
    // A second enable() without disable() is ERR_ALREADY_ENABLED.
    void enable() override;
    void disable() override;
    bool isEnabled() override;

    unsigned long getNumberSupplies() const override;
    unsigned long getTargetSupplyIndex() const override;
    std::string getSupplyName(unsigned long index) const override;
    bool isOnOffGlobal() const override;

protected:
    // `family` ("Tallvex2", "Tallvex3") begins the interface's name and its index error.
    tallvex_power_control_interface(devicemgrapi::hardware_device_api* parent, const std::string& family);
    ~tallvex_power_control_interface() override;

    // Registers the supply with its probe and reads what it needs; called by enable(), which
    // marks the interface enabled only when this returns.
    virtual void attach() = 0;
    // ERR_INVALID_ARGUMENT for any index but 0.
    void checkIndex(unsigned long index) const;
    // onOff() also takes all ones (every supply).
    void checkOnOffIndex(unsigned long index) const;

private:
    std::string m_family;
    std::string m_supply_name;
    devicemgrapi::interface_desc m_desc;
    bool m_enabled = false;
};

}  // namespace morvane::devices
