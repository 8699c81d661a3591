#include "DeviceMgr/devices/serial_device.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/interfaces/serial_uart_bridge_interface.h"
#include "DeviceMgr/devices/supported_host_protocols.h"
#include "Logger/modules.h"

#include <utility>
#include <vector>

namespace morvane::devices {

using devicemgrapi::devmgr_exception;
using devicemgrapi::interface_desc;
using logger::logmgr;

serial_device::serial_device(std::shared_ptr<usbdevice> dev, logmgr& log)
    : usbhardwaredev(std::move(dev), "Serial Device", log), m_oper_tracer(log, modules::Oper) {
    logOper("serial_device::serial_device called");
    takeUsbIdentity();
    const std::string name = m_usbdevice->getName();
    setHardwareID(name);
    setShortHardwareID(name);
    m_host_protocol = supported_host_protocols::serial;

    m_interface_list.emplace_back(interface_desc::IF_UART, 0, "Serial bridge interface");
    // The location of a serial port is its device node path.
    addInterface(interface_desc(interface_desc::IF_UART, 0, "UART serial bridge interface"),
                 std::make_shared<serial_uart_bridge_interface>(this, getLocation()));
    m_is_open = false;
}

serial_device::~serial_device() {
    // Reception is stopped while the lock is held: the bridge's delivery gives up waiting for
    // it once reception is stopping, so joining the reception thread here cannot hang.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    logOper("serial_device::~serial_device enter " + getHardwareID());
    try {
        if (isOpen()) close();
    } catch (const std::exception& e) {
        logError(std::string("Error =  ") + e.what());
    } catch (...) {
        logError("Error =  unknown exception while closing the device");
    }
    try {
        auto t = m_oper_tracer.trace("shutdownInterfaces");
        std::vector<std::pair<interface_desc, std::shared_ptr<interface_base>>> interfaces(m_interfaces.begin(),
                                                                                           m_interfaces.end());
        std::vector<std::weak_ptr<serial_uart_bridge_interface>> bridges;
        for (const auto& entry : interfaces) {
            if (!entry.second) continue;
            try {
                if (entry.second->isEnabled()) entry.second->disable();
            } catch (const std::exception& e) {
                logError(std::string("Error =  ") + e.what());
            } catch (...) {
                logError("Error =  unknown exception while disabling " + entry.first.getName());
            }
            if (auto uart = std::dynamic_pointer_cast<serial_uart_bridge_interface>(entry.second)) bridges.push_back(uart);
        }
        interfaces.clear();
        // The bridge points back at this device: it goes before the device's members do.
        m_interfaces.clear();
        // A client may still hold a bridge for an operation under way: from here on it must
        // not log through this device.
        for (const auto& weak : bridges)
            if (auto uart = weak.lock()) uart->detachFromDevice();
    } catch (...) {
        logError("Error =  unknown exception while releasing the interfaces");
    }
    logOper("serial_device::~serial_device exit" + getHardwareID());
}

void serial_device::open() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    logOper("serial_device::open called " + getHardwareID());
    m_usbdevice->open();
    m_is_open = true;
}

void serial_device::close() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_usbdevice->close();
    logOper("serial_device::close called " + getHardwareID());
    m_is_open = false;
}

bool serial_device::isOpen() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_is_open;
}

bool serial_device::upgradeFirmware(const char*) {
    throw devmgr_exception(devmgr_exception::ERR_NOT_SUPPORTED,
                           "upgradeFirmware is not supported by serial device manager");
}

bool serial_device::isFirmwareUpgradePossible(const char*, bool) { return false; }

bool serial_device::isFirmwareUpgradeRequired(const char*, bool) { return false; }

}  // namespace morvane::devices
