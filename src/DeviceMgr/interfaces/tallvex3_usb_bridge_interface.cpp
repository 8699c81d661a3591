/*
 * Passes raw packets from the probe's bridge endpoint straight to the shared transport. enable()
 * registers the interface with its parent only when the parent is a USB device, and the interface
 * is marked enabled only after that. Sending works even without a prior enable().
 */
#include "DeviceMgr/interfaces/tallvex3_usb_bridge_interface.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/devices/usbhardwaredev.h"

namespace morvane::devices {

using devicemgrapi::devmgr_exception;
using devicemgrapi::hardware_device_api;
using devicemgrapi::interface_desc;

tallvex3_usb_bridge_interface::tallvex3_usb_bridge_interface(hardware_device_api* parent,
                                                             std::shared_ptr<usb_transport> transport)
    : usb_bridge_interface(parent),
      m_desc(interface_desc::IF_USB, 0, "Tallvex3 usb interface"),
      m_transport(std::move(transport)) {}

tallvex3_usb_bridge_interface::~tallvex3_usb_bridge_interface() = default;

const interface_desc& tallvex3_usb_bridge_interface::getInterfaceDescriptor() { return m_desc; }

void tallvex3_usb_bridge_interface::enable() {
    // The check comes first, so a second enable() neither registers with the device again nor
    // changes any state.
    if (m_enabled) throw devmgr_exception(devmgr_exception::ERR_ALREADY_ENABLED, "This interface is already enabled");
    // Only USB devices keep track of their enabled bridges.
    if (auto* dev = dynamic_cast<usbhardwaredev*>(m_parent)) dev->enableBridgeInterface(this);
    // Set only after registration returns, so a throwing registration leaves the interface
    // disabled and enable() can be tried again.
    m_enabled = true;
}

void tallvex3_usb_bridge_interface::disable() { m_enabled = false; }

bool tallvex3_usb_bridge_interface::isEnabled() { return m_enabled; }

void tallvex3_usb_bridge_interface::sendData(const std::vector<unsigned char>& data) {
    // A null transport fails every send here rather than in the transport.
    if (!m_transport)
        throw devmgr_exception(devmgr_exception::ERR_NOT_OPEN, "Tallvex3 usb interface has no transport");
    m_transport->sendData(data);
}

}  // namespace morvane::devices
