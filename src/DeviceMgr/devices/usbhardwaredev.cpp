/*
 * Implements the USB-backed hardware device. Open state, VID and PID are read straight from the
 * backend object handed in at construction. Closing first disables and drops the registered
 * interfaces and only then closes the backend. Errors on teardown paths are caught and written to
 * the Devmgr error log, and closeNoThrow wraps close for destructors that must not throw.
 */
#include "DeviceMgr/devices/usbhardwaredev.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "Logger/modules.h"

#include <utility>
#include <vector>

namespace morvane::devices {

using devicemgrapi::devmgr_exception;
using logger::logmgr;
using logger::logmsg;

// A null backend is refused with ERR_INVALID_ARGUMENT; the methods below dereference m_usbdevice
// without a check and rely on this.
usbhardwaredev::usbhardwaredev(std::shared_ptr<usbdevice> dev, const std::string& description, logmgr& log)
    : hwdevice(description, log), m_usbdevice(std::move(dev)) {
    if (!m_usbdevice)
        throw devmgr_exception(devmgr_exception::ERR_INVALID_ARGUMENT, "usbhardwaredev: no USB device object");
}

usbhardwaredev::~usbhardwaredev() = default;

void usbhardwaredev::open() { m_usbdevice->open(); }

bool usbhardwaredev::isOpen() { return m_usbdevice->isOpen(); }

void usbhardwaredev::close() {
    // Interfaces go first so none is still enabled against an already closed backend.
    // shutdownInterfaces swallows its own errors, so the backend close always runs.
    shutdownInterfaces();
    // The backend may take its manager's scan mutex: not under the device lock.
    m_usbdevice->close();
}

void usbhardwaredev::shutdownInterfaces() noexcept {
    try {
        auto t = m_tracer.trace("shutdownInterfaces");
        // A recursive mutex, so a call back into the device on this thread that takes m_mutex
        // again does not deadlock.
        std::unique_lock<std::recursive_mutex> lock(m_mutex);
        // A copy: a disable() may reach back into the registry on this thread.
        std::vector<std::pair<interface_desc, std::shared_ptr<interface_base>>> interfaces(m_interfaces.begin(),
                                                                                           m_interfaces.end());
        for (const auto& entry : interfaces) {
            // Null entries are skipped. Each disable has its own try, so one failing interface
            // does not stop the rest.
            if (!entry.second) continue;
            try {
                if (entry.second->isEnabled()) entry.second->disable();
            } catch (const std::exception& e) {
                logError(std::string("Error =  ") + e.what());
            } catch (...) {
                logError("Error =  unknown exception while disabling " + entry.first.getName());
            }
        }
        // Cleared only after every disable attempt, which drops the device's references to all
        // interface objects.
        m_interfaces.clear();
    } catch (const std::exception& e) {
        logError(std::string("Error =  ") + e.what());
    } catch (...) {
        logError("Error =  unknown exception while shutting down the interfaces");
    }
}

// Fails with ERR_NOT_SUPPORTED for any mode unless a derived class overrides it.
void usbhardwaredev::modeSwitch(unsigned char) {
    throw devmgr_exception(devmgr_exception::ERR_NOT_SUPPORTED, "modeSwitch is not supported by this device");
}

uint16_t usbhardwaredev::getVID() const { return m_usbdevice->getVID(); }

uint16_t usbhardwaredev::getPID() const { return m_usbdevice->getPID(); }

void usbhardwaredev::enableBridgeInterface(interface_base*) {}

void usbhardwaredev::disableBridgeInterface(interface_base* iface) {
    // The notification goes back out through the interface itself; a null pointer is ignored.
    if (iface) iface->notifyDisable();
}

void usbhardwaredev::closeNoThrow() noexcept {
    try {
        close();
    } catch (const std::exception& e) {
        logError(std::string("Error =  ") + e.what());
    } catch (...) {
        logError("Error =  unknown exception while closing the device");
    }
}

void usbhardwaredev::logOper(const std::string& text) noexcept {
    try {
        *m_log << m_oper_message << text << logmgr::end;
    } catch (...) {
        // Logging is best effort.
    }
}

void usbhardwaredev::takeUsbIdentity() {
    setSerialNum(m_usbdevice->getSerial());
    setLocation(m_usbdevice->getLocation());
    m_vid = m_usbdevice->getVID();
    m_pid = m_usbdevice->getPID();
    setProductStr(m_usbdevice->getProductStr());
    setManufacturerStr(m_usbdevice->getManufacturerStr());
}

// Error lines use module Devmgr at level Error. Like logOper, it lets no exception out, so the
// catch handlers above can call it.
void usbhardwaredev::logError(const std::string& text) noexcept {
    try {
        *m_log << logmsg(modules::Devmgr, logmsg::msgtype::Error, 0) << text << logmgr::end;
    } catch (...) {
        // Logging is best effort on error paths.
    }
}

}  // namespace morvane::devices
