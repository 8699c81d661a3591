#pragma once

#include "DeviceMgr/interfaces/tallvex_power_control_interface.h"

#include <string>
#include <vector>

namespace morvane::devices {

class tallvex2;

// The second-generation probe's one target supply (index 0): on/off and any voltage from
// 1800 to 5000 mV through its digital potentiometer. Nothing is cached: the state is asked of
// the probe each time.
//
// Ownership: created and held by its tallvex2, which outlives it. Threads: the device's thread.
class tallvex2_power_control_interface : public tallvex_power_control_interface {
public:
    explicit tallvex2_power_control_interface(tallvex2* device);
    ~tallvex2_power_control_interface() override;

    void enable() override;
    void disable() override;

    bool isContinous(unsigned long index) const override;
    unsigned int getMinimumVoltage(unsigned long index) override;
    unsigned int getMaximumVoltage(unsigned long index) override;
    // Always fails: the voltage is continuous.
    std::vector<unsigned int>& getVoltages(unsigned long index) override;
    unsigned int getLastSetVoltage(unsigned long index) override;
    bool isPoweredByThisInterface(unsigned long index) override;
    // Outside 1800-5000 mV: ERR_UNSUPPORTED_VALUE, nothing sent.
    void setVoltage(unsigned long index, unsigned int mv) override;
    bool isOnOffSupported(unsigned long index) const override;
    bool isVoltControlSupported(unsigned long index) const override;
    // Index 0 or all ones (every supply).
    void onOff(unsigned long index, bool on) override;

private:
    void attach() override;

    tallvex2* m_device;
};

}  // namespace morvane::devices
