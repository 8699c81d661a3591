#pragma once

#include "DeviceMgr/api/interface_desc.h"
#include "DeviceMgr/interfaces/usb_bridge_interface.h"
#include "DeviceMgr/interfaces/usb_transport.h"

#include <memory>
#include <vector>

namespace morvane::devices {

// Raw writes to the third-generation probe's bridge endpoint: one report or one bulk packet
// per call, as the transport's kind decides, with no answer read and nothing checked.
//
// Ownership: created and held by its device, which outlives it; the transport is shared
// with the device and its other interfaces. Threads: the device's thread, like the transport.
class tallvex3_usb_bridge_interface : public devicemgrapi::usb_bridge_interface {
public:
    tallvex3_usb_bridge_interface(devicemgrapi::hardware_device_api* parent, std::shared_ptr<usb_transport> transport);
    ~tallvex3_usb_bridge_interface() override;

    const devicemgrapi::interface_desc& getInterfaceDescriptor() override;
    // ERR_ALREADY_ENABLED when enabled; otherwise tells the parent device, then marks enabled.
    void enable() override;
    // Only marks the interface disabled: nobody is told.
    void disable() override;
    bool isEnabled() override;
    // Sends whether enabled or not; the transport's own errors reach the caller unchanged.
    void sendData(const std::vector<unsigned char>& data) override;

private:
    devicemgrapi::interface_desc m_desc;
    std::shared_ptr<usb_transport> m_transport;
    bool m_enabled = false;
};

}  // namespace morvane::devices
