/*
 * Holds the I2C/SPI bridge behaviour that the probe generations share: a fixed descriptor, an
 * enabled flag set after the subclass's attach(), no fixed SPI clock list, and one error text for
 * an unsupported I2C clock.
 */
#include "DeviceMgr/interfaces/tallvex_i2c_spi_bridge_interface.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "Logger/format.h"

#include <string>

namespace morvane::devices {

using devicemgrapi::devmgr_exception;
using devicemgrapi::interface_desc;

tallvex_i2c_spi_bridge_interface::tallvex_i2c_spi_bridge_interface(devicemgrapi::hardware_device_api* parent,
                                                                   unsigned short index, const char* name)
    : i2c_spi_bridge_interface(parent), m_desc(interface_desc::IF_I2C_SPI, index, name) {}

tallvex_i2c_spi_bridge_interface::~tallvex_i2c_spi_bridge_interface() = default;

const interface_desc& tallvex_i2c_spi_bridge_interface::getInterfaceDescriptor() { return m_desc; }

void tallvex_i2c_spi_bridge_interface::enable() {
    // attach() runs on every enable(), even when the interface is already enabled; if it throws,
    // m_enabled keeps its old value.
    attach();
    m_enabled = true;
}

void tallvex_i2c_spi_bridge_interface::disable() { m_enabled = false; }

bool tallvex_i2c_spi_bridge_interface::isEnabled() { return m_enabled; }

bool tallvex_i2c_spi_bridge_interface::isSpiFreqPredefined() { return false; }

void tallvex_i2c_spi_bridge_interface::unsupportedI2cFrequency(unsigned int hz,
                                                               const std::vector<unsigned int>& offered) {
    std::string list;
    // Each frequency is followed by a blank, so {100000, 400000} becomes "100000 400000 ", which
    // fills the second placeholder of the message.
    for (unsigned int f : offered) list += std::to_string(f) + " ";
    throw devmgr_exception(devmgr_exception::ERR_UNSUPPORTED_VALUE,
                           logger::fmt("Requested frequency '{1} Hz' is not supported by this device. "
                                       "(Supported frequencies, Hz: {2})",
                                       hz, list));
}

}  // namespace morvane::devices
