/*
 * Represents a WiFi module on the USB backend. The constructor requires a database configuration
 * and builds the long and short hardware IDs from its names plus the serial number, or the USB
 * location when there is none. open() opens the USB object and registers a JTAG placeholder with
 * an empty frequency table. close() closes it under m_mutex, and firmware upgrade is refused.
 */
#include "DeviceMgr/devices/selvo_wifi.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/interfaces/dummy_swd_jtag_bridge_interface.h"
#include "Logger/modules.h"

#include <utility>

namespace morvane::devices {

using devicemgrapi::devmgr_exception;
using devicemgrapi::interface_desc;
using logger::logmgr;

const std::vector<unsigned int> selvo_wifi::m_freqtable = {};

selvo_wifi::selvo_wifi(std::shared_ptr<usbdevice> dev, logmgr& log, std::shared_ptr<devicedb_config> config)
    : usbhardwaredev(std::move(dev), "selvo_wifi Programming Device", log), m_oper_tracer(log, modules::Oper) {
    // Checked first, since every name, kit and type below comes from the configuration.
    if (!config) throw devmgr_exception(devmgr_exception::ERR_INVALID_ARGUMENT, "selvo_wifi: no configuration");
    auto t = m_oper_tracer.trace("selvo_wifi");
    logOper("selvo_wifi::selvo_wifi called");
    takeUsbIdentity();
    const std::string serial = getSerialNum();
    // A module without a serial number is told apart by where it is plugged.
    const std::string s = serial.empty() ? m_usbdevice->getLocation() : serial;
    // Name "N", short name "n" and serial "S" give "N-S" and "n-S".
    setHardwareID(config->getName() + "-" + s);
    setShortHardwareID(config->getShortName() + "-" + s);
    m_kits = config->getKits();
    m_type_name = config->getDeviceName();
    m_is_open = false;
}

selvo_wifi::~selvo_wifi() {
    try {
        auto t = m_oper_tracer.trace("~selvo_wifi");
        logOper("selvo_wifi::~selvo_wifi called");
    } catch (...) {
        // Tracing is best effort; a destructor throws nothing.
    }
}

// m_is_open is set only after the USB open returns, so a failing open leaves the device marked
// closed.
void selvo_wifi::open() {
    auto t = m_oper_tracer.trace("open");
    logOper("selvo_wifi::open called");
    m_usbdevice->open();
    m_interface_list.emplace_back(interface_desc::IF_JTAG, 0, "JTAG bridge interface");
    addInterface(interface_desc(interface_desc::IF_JTAG, 0, "JTAG Bridge interface"),
                 std::make_shared<dummy_swd_jtag_bridge_interface>(this, 0, m_freqtable, true));
    m_is_open = true;
}

void selvo_wifi::close() {
    auto t = m_oper_tracer.trace("close");
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_usbdevice->close();
    m_is_open = false;
}

// Reports only the flag set by open() and close(), not the state of the USB object.
bool selvo_wifi::isOpen() { return m_is_open; }

// Always throws ERR_NOT_SUPPORTED.
bool selvo_wifi::upgradeFirmware(const char*) {
    throw devmgr_exception(devmgr_exception::ERR_NOT_SUPPORTED, "upgradeFirmware is not supported by selvo device");
}

bool selvo_wifi::isFirmwareUpgradePossible(const char*, bool) { return false; }

bool selvo_wifi::isFirmwareUpgradeRequired(const char*, bool) { return false; }

}  // namespace morvane::devices
