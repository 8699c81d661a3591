#pragma once

#include "DeviceMgr/interfaces/tallvex_power_control_interface.h"

#include <string>
#include <vector>

namespace morvane::devices {

class tallvex_common;

// The third-generation probe's one target supply (index 0): on/off and, on probes with a
// digital potentiometer, a voltage from a short list. What the probe can do is read at the
// first enable(); the on/off state and set voltage are asked of the probe where the caller
// wants them current.
//
// Ownership: created and held by its device, which outlives it. Threads: the device's thread.
class tallvex3_power_control_interface : public tallvex_power_control_interface {
public:
    // `parent` should be a tallvex_common; any other device leaves the interface without a
    // probe to talk to (its commands fail with ERR_NOT_OPEN).
    explicit tallvex3_power_control_interface(devicemgrapi::hardware_device_api* parent);
    ~tallvex3_power_control_interface() override;

    bool isContinous(unsigned long index) const override;
    unsigned int getMinimumVoltage(unsigned long index) override;
    unsigned int getMaximumVoltage(unsigned long index) override;
    std::vector<unsigned int>& getVoltages(unsigned long index) override;
    unsigned int getLastSetVoltage(unsigned long index) override;
    bool isPoweredByThisInterface(unsigned long index) override;
    // Stores the voltage; sends it only while the supply is on, otherwise the next switch-on
    // applies it.
    void setVoltage(unsigned long index, unsigned int mv) override;
    bool isOnOffSupported(unsigned long index) const override;
    bool isVoltControlSupported(unsigned long index) const override;
    // Index 0 or all ones (every supply).
    void onOff(unsigned long index, bool on) override;

    // Reads the capabilities (0x90) into the fields below.
    void getHwParams();

private:
    // Reads the capabilities the first time and the supply's state.
    void attach() override;
    tallvex_common& device() const;
    void checkVoltControl(unsigned long index) const;
    std::string noVoltControlText() const;

    tallvex_common* m_device;
    bool m_caps_read = false;
    bool m_onoff_supported = false;
    bool m_volt_control = false;
    std::vector<unsigned int> m_voltages;
    unsigned int m_min = 0;
    unsigned int m_max = 0;
    std::string m_voltage_text;
    bool m_powered = false;
    unsigned int m_requested = 0;
};

}  // namespace morvane::devices
