/*
 * Common base of the USB device managers: it loads the device database once per process, builds a
 * hardware device from a matched database configuration, and keeps one backend object per created
 * device so devices can be announced on arrival and on removal. A scan begins with startScanning,
 * and each new device goes through announceDevice, which lists it and emits the connected signal.
 * Removal by bus location runs removeBackendObject, which calls removeUsbDevice to emit the
 * disconnected signal and unlist the device before the backend object is dropped. stopScanning
 * closes and removes every backend object under the scan mutex.
 */
#include "DeviceMgr/usb_devicemgr.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/device_manager_dir.h"
#include "DeviceMgr/devices/daplink.h"
#include "DeviceMgr/devices/device_state_props.h"
#include "DeviceMgr/devices/jlink.h"
#include "DeviceMgr/devices/selvo_bt.h"
#include "DeviceMgr/devices/selvo_wifi.h"
#include "DeviceMgr/devices/serial_device.h"
#include "DeviceMgr/devices/supported_devices.h"
#include "DeviceMgr/devices/tallvex2.h"
#include "DeviceMgr/devices/tallvex_bootloader.h"
#include "DeviceMgr/devices/tallvex_bulk.h"
#include "DeviceMgr/devices/tallvex_hid.h"
#include "DeviceMgr/devices/supported_host_protocols.h"
#include "Logger/logmgr.h"

#include <boost/filesystem/path.hpp>

#include <tuple>
#include <utility>

namespace morvane::devices {

using devicemgrapi::devmgr_exception;
using devicemgrapi::hardware_device_api;
using logger::logmgr;
namespace names = supported_devices;

// Set by the first manager constructed and kept by every later one; loadDatabase reads and writes
// it only while holding g_db_mutex.
std::shared_ptr<devicedb> usb_devicemgr::m_db_p;

namespace {
std::mutex g_db_mutex;  // guards m_db_p: two library objects may start at once
}

usb_devicemgr::usb_devicemgr(const char* name, logmgr& log, uint8_t platformId,
                             const std::shared_ptr<param_db>& store, std::recursive_mutex& scanMutex)
    : hwdev_manager(log, platformId), m_scan_mutex(scanMutex), m_name(name ? name : ""), m_params(store) {
    loadDatabase();
}

void usb_devicemgr::loadDatabase() {
    std::lock_guard<std::mutex> lock(g_db_mutex);
    // A manager built after the first finds the database already set and shares it instead of
    // parsing the files again.
    if (m_db_p) return;
    const boost::filesystem::path dir(device_manager_dir::getFWDir());
    // The device description and its schema are both read from the firmware directory.
    m_db_p = devicedb::shared(m_log, dir / "devdb.xml", dir / "devdb.xsd");
}

void usb_devicemgr::deviceConnectedOrDisconnected() { lookForDeviceChange(); }

void usb_devicemgr::startScanning(const char* logText) {
    m_log << m_mgr_message << logText << logmgr::end;
    // The log line is written before the scan mutex is taken, so it appears even while another
    // thread's scan holds the mutex.
    std::lock_guard<std::recursive_mutex> lock(m_scan_mutex);
    m_started = true;
    lookForDeviceChange();
}

void usb_devicemgr::announceDevice(std::shared_ptr<usbdevice> object,
                                   const std::shared_ptr<devicemgrapi::hardware_device_api>& device) {
    // The backend object is kept and the device listed before the connected signal runs, so both
    // lists already hold the device when handlers see it.
    m_backend_objects.push_back(std::move(object));
    addProgrammingDevice(device);
    m_connected_signal(device);
}

void usb_devicemgr::removeBackendObject(const std::string& location) {
    for (const auto& obj : m_backend_objects) {
        if (obj->getLocation() != location) continue;
        auto keep = obj;  // the object outlives the announcement
        // The hardware device is announced gone before its backend object leaves the list; the
        // loop returns at once, so it never steps past the erased node.
        removeUsbDevice(location);
        m_backend_objects.remove(keep);
        return;
    }
}

void usb_devicemgr::stopScanning() {
    std::lock_guard<std::recursive_mutex> lock(m_scan_mutex);
    m_started = false;
    // Iterates a copy because removeBackendObject erases from m_backend_objects while the loop
    // runs; a close that throws is logged and the object is still removed.
    for (const auto& obj : std::list<std::shared_ptr<usbdevice>>(m_backend_objects)) {
        try {
            if (obj->isOpen()) obj->close();
        } catch (const std::exception& e) {
            m_log << m_mgr_message << m_name << "_devicemgr::stop: close failed - " << e.what() << logmgr::end;
        }
        removeBackendObject(obj->getLocation());
    }
    // Empties the list of whatever the removals above left in it.
    m_backend_objects.clear();
}

std::shared_ptr<hardware_device_api> usb_devicemgr::createDevice(std::shared_ptr<devicedb_config> config,
                                                                 std::shared_ptr<usbdevice> dev,
                                                                 std::shared_ptr<devicedb> db,
                                                                 const boost::any& extra) {
    // A missing configuration or backend object gives an empty result, as an unmatched
    // configuration does.
    if (!config || !dev) return nullptr;
    const std::string& n = config->getName();
    const std::string& p = config->getProtocol();
    const std::string& d = config->getDeviceName();

    if (n == names::Tallvex2Name) return std::make_shared<tallvex2>(dev, m_log, config);
    if (n == names::JLinkName) return std::make_shared<jlink>(dev, m_log, config);
    const bool hidNames = n == names::Tl3CmsisDap1Name || n == names::Tl2CmsisDap1Name || n == names::Tallvex3Name ||
                          n == names::Nimbrel4Name || n == names::Nb4CmsisDap1Name;
    if (hidNames && p == supported_host_protocols::hid) return std::make_shared<tallvex_hid>(dev, m_log, config, db);
    // Tallvex3Name and Nimbrel4Name appear in both name sets, so the protocol alone picks HID or
    // bulk for them; a name from only one set with the other protocol falls through to the checks
    // below.
    const bool bulkNames = n == names::Tl3CmsisDap2Name || n == names::Nb4CmsisDap2Name || n == names::Tallvex3Name ||
                           n == names::Nimbrel4Name;
    if (bulkNames && p == supported_host_protocols::bulk) {
        std::tuple<int, unsigned char, unsigned char> endpoints;
        try {
            // Any other payload, including an empty one, is reported as ERR_INVALID_ARGUMENT
            // carrying the cast's message.
            endpoints = boost::any_cast<std::tuple<int, unsigned char, unsigned char>>(extra);
        } catch (const boost::bad_any_cast& e) {
            throw devmgr_exception(devmgr_exception::ERR_INVALID_ARGUMENT, e.what());
        }
        // Only the second and third tuple elements, the IN and OUT endpoints, reach the bulk
        // device.
        return std::make_shared<tallvex_bulk>(dev, m_log, config, db, std::get<1>(endpoints), std::get<2>(endpoints));
    }
    if (n == names::DapLinkCmsisDap2Name) return std::make_shared<daplink>(dev, m_log, config, db);
    if (n == names::SerialName) return std::make_shared<serial_device>(dev, m_log);
    // The Selvo checks look for the name anywhere in the configuration's device name, not for an
    // exact configuration name.
    if (d.find(names::SelvoWiFiName) != std::string::npos) return std::make_shared<selvo_wifi>(dev, m_log, config);
    if (d.find(names::SelvoBTName) != std::string::npos) return std::make_shared<selvo_bt>(dev, m_log, db);
    if (n == names::BootloaderName) {
        // Quick start is on only when a parameter store exists and has a QuickStart entry; the
        // entry's presence alone counts.
        const bool quickStart = m_params && m_params->has(device_state_props::QuickStart);
        return std::make_shared<tallvex_bootloader>(dev, m_log, config, quickStart);
    }
    return nullptr;
}

void usb_devicemgr::removeUsbDevice(const std::string& location) {
    for (const auto& device : getProgrammingDevices()) {
        // Devices that are not USB hardware devices are skipped.
        auto usbdev = std::dynamic_pointer_cast<usbhardwaredev>(device);
        if (!usbdev || usbdev->getUsbDevice()->getLocation() != location) continue;
        m_log << m_mgr_message << "usb_devicemgr::removeDevice: location = " << location << logmgr::end;
        try {
            // If the signal throws bad_function_call, the failure is logged and the device stays
            // listed.
            m_disconnected_signal(device);
        } catch (const boost::bad_function_call&) {
            m_log << m_mgr_message << "usb_devicemgr::removeDevice failed: location = " << location << logmgr::end;
            return;
        }
        // The list lock is taken only after the signal has returned, so the device-list mutex is
        // never held during the signal.
        std::lock_guard<std::recursive_mutex> lock(m_devices_mutex);
        m_programming_devices.remove(device);
        return;
    }
}

}  // namespace morvane::devices
