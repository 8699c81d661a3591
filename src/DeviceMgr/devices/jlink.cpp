/*
 * Represents a J-Link probe on the USB backend without speaking any probe protocol. The
 * constructor copies the USB identity and builds the hardware ID from the product string and
 * serial. open() opens the USB object and registers a SWD and a JTAG placeholder, both built on
 * the shared frequency table. close() closes the USB object under m_mutex, and firmware upgrade is
 * refused.
 */
#include "DeviceMgr/devices/jlink.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/interfaces/dummy_swd_jtag_bridge_interface.h"
#include "Logger/modules.h"

#include <utility>

namespace morvane::devices {

using devicemgrapi::devmgr_exception;
using devicemgrapi::interface_desc;
using logger::logmgr;

// Nine frequencies from 100 kHz to 15 MHz, offered by both placeholders.
const std::vector<unsigned int> jlink::m_freqtable = {100000,  200000,  400000,  800000,  1000000,
                                                      2000000, 4000000, 8000000, 15000000};

jlink::jlink(std::shared_ptr<usbdevice> dev, logmgr& log, std::shared_ptr<devicedb_config>)
    : usbhardwaredev(std::move(dev), "JLink Programming Device", log), m_jlink_tracer(log, modules::Jlink) {
    auto t = m_jlink_tracer.trace("jlink");
    logOper("jlink::jlink called");
    takeUsbIdentity();
    // The long and short IDs are the same string: product "P" and serial "S" give "P-S".
    const std::string id = m_usbdevice->getProductStr() + "-" + m_usbdevice->getSerial();
    setHardwareID(id);
    setShortHardwareID(id);
    m_type_name = "J-Link";
    m_is_open = false;
}

jlink::~jlink() {
    try {
        auto t = m_jlink_tracer.trace("~jlink");
        logOper("jlink::~jlink called");
    } catch (...) {
        // Tracing is best effort; a destructor throws nothing.
    }
}

void jlink::open() {
    auto t = m_jlink_tracer.trace("open");
    logOper("jlink::open called");
    m_usbdevice->open();
    m_interface_list.emplace_back(interface_desc::IF_SWD, 0, "JLink SWD bridge interface");
    m_interface_list.emplace_back(interface_desc::IF_JTAG, 0, "JLink JTAG bridge interface");
    // The two placeholders differ only in the last constructor flag, which is false here for SWD
    // and true for JTAG.
    addInterface(interface_desc(interface_desc::IF_SWD, 0, "SWD Bridge interface"),
                 std::make_shared<dummy_swd_jtag_bridge_interface>(this, 0, m_freqtable, false));
    addInterface(interface_desc(interface_desc::IF_JTAG, 0, "JTAG Bridge interface"),
                 std::make_shared<dummy_swd_jtag_bridge_interface>(this, 0, m_freqtable, true));
    m_is_open = true;
}

void jlink::close() {
    auto t = m_jlink_tracer.trace("close");
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_usbdevice->close();
    logOper("jlink::close called");
    m_is_open = false;
}

bool jlink::isOpen() {
    auto t = m_jlink_tracer.trace("isOpen");
    return m_is_open;
}

// Always throws ERR_NOT_SUPPORTED, so the bool result is never produced.
bool jlink::upgradeFirmware(const char*) {
    throw devmgr_exception(devmgr_exception::ERR_NOT_SUPPORTED,
                           "upgradeFirmware is not supported by JLink device manager");
}

bool jlink::isFirmwareUpgradePossible(const char*, bool) { return false; }

bool jlink::isFirmwareUpgradeRequired(const char*, bool) { return false; }

}  // namespace morvane::devices
