#pragma once

#include "DeviceMgr/api/interface_desc.h"
#include "DeviceMgr/interfaces/swd_jtag_bridge_interface.h"

#include <vector>

namespace morvane::devices {

// An SWD or JTAG port a device announces without driving it: a fixed list of clock
// frequencies and no traffic. Enabling and disabling only flip a flag; no signal is emitted
// and the device is not told.
//
// Ownership: held by its device. `frequencies` is a class-wide table of the device class,
// not owned, and must outlive every placeholder made on it.
class dummy_swd_jtag_bridge_interface : public devicemgrapi::swd_jtag_bridge_interface {
public:
    dummy_swd_jtag_bridge_interface(devicemgrapi::hardware_device_api* parent, int index,
                                    const std::vector<unsigned int>& frequencies, bool jtag);
    ~dummy_swd_jtag_bridge_interface() override;

    const devicemgrapi::interface_desc& getInterfaceDescriptor() override;
    void enable() override;
    void disable() override;
    bool isEnabled() override;

    // True with two or more frequencies to choose from.
    bool isFreqConfigurable() override;
    const std::vector<unsigned int>& getFrequencies() override;
    // Both always fail with ERR_INVALID_REQUEST, whatever the table offers.
    void setFrequency(unsigned int hz) override;
    unsigned int getCurrentFrequency() override;

private:
    bool m_enabled = false;
    devicemgrapi::interface_desc m_desc;
    const std::vector<unsigned int>* m_frequencies;
};

}  // namespace morvane::devices
