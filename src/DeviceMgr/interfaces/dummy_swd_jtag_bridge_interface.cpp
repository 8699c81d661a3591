/*
 * Implements a placeholder SWD or JTAG bridge. The constructor builds the descriptor once from the
 * index and the jtag flag. After that, every query answers from that descriptor, a boolean flag or
 * the borrowed frequency table.
 */
#include "DeviceMgr/interfaces/dummy_swd_jtag_bridge_interface.h"

#include "DeviceMgr/api/devmgr_exception.h"

namespace morvane::devices {

using devicemgrapi::devmgr_exception;
using devicemgrapi::hardware_device_api;
using devicemgrapi::interface_desc;

namespace {

interface_desc descriptorFor(int index, bool jtag) {
    // The descriptor takes an unsigned short index, so the int is converted modulo 65536; for
    // example, 2 stays 2.
    const auto i = static_cast<unsigned short>(index);
    return jtag ? interface_desc(interface_desc::IF_JTAG, i, "JTAG Bridge Interface")
                : interface_desc(interface_desc::IF_SWD, i, "SWD Bridge Interface");
}

// Marked noreturn so getCurrentFrequency can end in this call without a return statement.
[[noreturn]] void notConfigurable() {
    throw devmgr_exception(devmgr_exception::ERR_INVALID_REQUEST, "Do not support configurable frequencies");
}

}  // namespace

dummy_swd_jtag_bridge_interface::dummy_swd_jtag_bridge_interface(hardware_device_api* parent, int index,
                                                                 const std::vector<unsigned int>& frequencies,
                                                                 bool jtag)
    : swd_jtag_bridge_interface(parent), m_desc(descriptorFor(index, jtag)), m_frequencies(&frequencies) {}

dummy_swd_jtag_bridge_interface::~dummy_swd_jtag_bridge_interface() = default;

const interface_desc& dummy_swd_jtag_bridge_interface::getInterfaceDescriptor() { return m_desc; }

void dummy_swd_jtag_bridge_interface::enable() { m_enabled = true; }

void dummy_swd_jtag_bridge_interface::disable() { m_enabled = false; }

bool dummy_swd_jtag_bridge_interface::isEnabled() { return m_enabled; }

// Example: a table {1000000} gives false and {1000000, 4000000} gives true. In both cases
// setFrequency still throws.
bool dummy_swd_jtag_bridge_interface::isFreqConfigurable() { return m_frequencies->size() >= 2; }

const std::vector<unsigned int>& dummy_swd_jtag_bridge_interface::getFrequencies() { return *m_frequencies; }

void dummy_swd_jtag_bridge_interface::setFrequency(unsigned int) { notConfigurable(); }

unsigned int dummy_swd_jtag_bridge_interface::getCurrentFrequency() { notConfigurable(); }

}  // namespace morvane::devices
