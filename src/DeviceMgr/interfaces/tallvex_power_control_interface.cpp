/*
 * Serves the one target supply that the probe generations share. It names the supply after the
 * family, rejects any index but 0, and reports a single, globally switched supply. Enabling runs
 * the subclass's attach() once, and a second enable() fails until disable() is called.
 */
#include "DeviceMgr/interfaces/tallvex_power_control_interface.h"

#include "DeviceMgr/api/devmgr_exception.h"

#include <limits>

namespace morvane::devices {

using devicemgrapi::devmgr_exception;
using devicemgrapi::hardware_device_api;
using devicemgrapi::interface_desc;

tallvex_power_control_interface::tallvex_power_control_interface(hardware_device_api* parent,
                                                                 const std::string& family)
    : power_control_interface(parent),
      m_family(family),
      m_supply_name(family + " power control interface"),
      m_desc(interface_desc::IF_POWER_CONTROL, 0, m_supply_name.c_str()) {}

tallvex_power_control_interface::~tallvex_power_control_interface() = default;

void tallvex_power_control_interface::checkIndex(unsigned long index) const {
    if (index != 0)
        throw devmgr_exception(devmgr_exception::ERR_INVALID_ARGUMENT, m_family + " supports only '0' index of supply");
}

void tallvex_power_control_interface::checkOnOffIndex(unsigned long index) const {
    // All ones (ULONG_MAX) passes unchecked as "every supply"; any other index goes through
    // checkIndex, so 1 throws ERR_INVALID_ARGUMENT.
    if (index != std::numeric_limits<unsigned long>::max()) checkIndex(index);
}

const interface_desc& tallvex_power_control_interface::getInterfaceDescriptor() { return m_desc; }

void tallvex_power_control_interface::enable() {
    if (m_enabled) throw devmgr_exception(devmgr_exception::ERR_ALREADY_ENABLED, "This interface is already enabled");
    // If attach() throws, m_enabled stays false and enable() may be retried.
    attach();
    m_enabled = true;
}

void tallvex_power_control_interface::disable() { m_enabled = false; }

bool tallvex_power_control_interface::isEnabled() { return m_enabled; }

// Both counts are fixed: one supply at index 0, matching checkIndex.
unsigned long tallvex_power_control_interface::getNumberSupplies() const { return 1; }

unsigned long tallvex_power_control_interface::getTargetSupplyIndex() const { return 0; }

std::string tallvex_power_control_interface::getSupplyName(unsigned long index) const {
    checkIndex(index);
    return m_supply_name;
}

bool tallvex_power_control_interface::isOnOffGlobal() const { return true; }

}  // namespace morvane::devices
