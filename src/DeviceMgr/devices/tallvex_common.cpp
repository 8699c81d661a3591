#include "DeviceMgr/devices/tallvex_common.h"

#include "DeviceMgr/api/devmgr_exception.h"

#include <utility>

namespace morvane::devices {

using devicemgrapi::devmgr_exception;

tallvex_common::tallvex_common(std::shared_ptr<usbdevice> dev, logger::logmgr& log,
                               std::shared_ptr<usb_transport> transport)
    : usbhardwaredev(std::move(dev), "Morvane Tallvex Programming Device", log), m_transport(std::move(transport)) {
    if (!m_transport)
        throw devmgr_exception(devmgr_exception::ERR_INVALID_ARGUMENT, "tallvex_common: no transport");
    m_vid = m_usbdevice->getVID();
    m_pid = m_usbdevice->getPID();
    m_host_protocol = m_transport->isHid() ? "hid" : "bulk";
    m_reenum_by_bootldr = true;
}

tallvex_common::~tallvex_common() {
    try {
        if (m_transport->isOpen()) m_transport->close();
    } catch (const std::exception& e) {
        logError(std::string("Error =  ") + e.what());
    } catch (...) {
        logError("Error =  unknown exception while closing the device");
    }
}

void tallvex_common::open() { m_transport->open(); }

void tallvex_common::close() { m_transport->close(); }

bool tallvex_common::isOpen() { return m_transport->isOpen(); }

bool tallvex_common::upgradeFirmware(const char*) {
    throw devmgr_exception(devmgr_exception::ERR_NOT_SUPPORTED, "upgradeFirmware is not supported by this device");
}

bool tallvex_common::isFirmwareUpgradePossible(const char*, bool) { return false; }

bool tallvex_common::isFirmwareUpgradeRequired(const char*, bool) { return false; }

void tallvex_common::setFwVersion(unsigned int major, unsigned int minor, unsigned int build) {
    m_fw_major = major;
    m_fw_minor = minor;
    m_fw_build = build;
}

}  // namespace morvane::devices
