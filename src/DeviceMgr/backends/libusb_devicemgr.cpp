/*
 * Finds raw-USB probes with libusb. Each scan lists the devices and removes backend objects whose
 * bus-and-port location, VID and PID are gone. It then walks the first configuration of each
 * device and turns every per-interface or vendor-specific interface that has a bulk database
 * configuration, and passes the family filter, into a libusb_deviceobj and a hardware device.
 * J-Link probes are recognised by vendor and product range and get a configuration built here
 * rather than one from the database. Scoped wrappers release libusb lists, descriptors and handles
 * on every exit, including the exceptions addDevice throws, which the scan catches per device.
 */
#include "DeviceMgr/backends/libusb_devicemgr.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/backends/permission_hint.h"
#include "DeviceMgr/database/devicedb_device.h"
#include "DeviceMgr/devices/device_state_props.h"
#include "DeviceMgr/devices/supported_devices.h"
#include "DeviceMgr/devices/supported_host_protocols.h"
#include "Logger/modules.h"
#include "Platform/sleep.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <regex>
#include <tuple>

namespace morvane::devices {

using devicemgrapi::devmgr_exception;
using logger::logmgr;
using logger::logmsg;

// Used as the J-Link record and configuration name, and by the factory to decide
// productFromInterface.
const std::string libusb_devicemgr::JlinkName = "JLink";

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The device list of one scan; freed (and its devices unreferenced) on every path.
struct device_list {
    libusb_device** list = nullptr;
    ssize_t count = 0;
    // On failure count holds the negative libusb error code; lookForDeviceChange checks it before
    // reading the list.
    explicit device_list(libusb_context* ctx) { count = libusb_get_device_list(ctx, &list); }
    ~device_list() {
        if (list) libusb_free_device_list(list, 1);
    }
    device_list(const device_list&) = delete;
    device_list& operator=(const device_list&) = delete;
};

struct config_descriptor {
    libusb_config_descriptor* config = nullptr;
    int result = 0;
    // result is 0 on success; callers check both result and the pointer.
    config_descriptor(libusb_device* device, uint8_t index)
        : result(libusb_get_config_descriptor(device, index, &config)) {}
    ~config_descriptor() {
        if (config) libusb_free_config_descriptor(config);
    }
    config_descriptor(const config_descriptor&) = delete;
    config_descriptor& operator=(const config_descriptor&) = delete;
};

struct device_handle {
    libusb_device_handle* handle = nullptr;
    int result = 0;
    // The handle is closed when the wrapper leaves scope, so callers keep it only for the block
    // they need it in.
    explicit device_handle(libusb_device* device) : result(libusb_open(device, &handle)) {}
    ~device_handle() {
        if (handle) libusb_close(handle);
    }
    device_handle(const device_handle&) = delete;
    device_handle& operator=(const device_handle&) = delete;
};

}  // namespace

libusb_devicemgr::libusb_devicemgr(logmgr& log, uint8_t platformId, const std::shared_ptr<param_db>& store,
                                   std::recursive_mutex& scanMutex)
    : usb_devicemgr("libusb", log, platformId, store, scanMutex), m_session(std::make_shared<libusb_session>()),
      m_tracer(log, modules::Devmgr) {
    auto trace = m_tracer.enterexit("libusb_devicemgr");
    // Without a store the text is empty, no code matches, and every flag is false.
    const std::string supported = store ? store->get(device_state_props::SupportedDevices) : std::string();
    auto has = [&](unsigned int code) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%08x", code);
        return supported.find(buf) != std::string::npos;
    };
    // Code 0 allows everything. Otherwise 1 allows CMSIS-DAP, 32 J-Link, 64 wireless, and either 2
    // or 8 third-generation bulk. Example: "0x00000008" alone enables only third-generation bulk;
    // code 4 by itself enables nothing here.
    if (has(0)) {
        m_jlink_allowed = m_cmsis_allowed = m_wireless_allowed = m_tl3_bulk_allowed = true;
    } else {
        m_cmsis_allowed = has(1);
        m_jlink_allowed = has(32);
        m_wireless_allowed = has(64);
        m_tl3_bulk_allowed = has(2) || has(8);
    }
}

libusb_devicemgr::~libusb_devicemgr() {
    try {
        auto trace = m_tracer.enterexit("~libusb_devicemgr");
        m_log << m_mgr_message << "~libusb_devicemgr() Enter" << logmgr::end;
        if (m_started) stop();
    } catch (...) {
    }
    // Each object made by LibusbDeviceFactory is handed the session pointer, so the libusb context
    // stays alive while any object holds it.
    m_backend_objects.clear();
    try {
        m_log << m_mgr_message << "~jlink_devicemgr() Exit" << logmgr::end;
    } catch (...) {
    }
    // The context goes with the last device object still holding it.
}

bool libusb_devicemgr::isJlink(const libusb_device_descriptor& d) {
    // Vendor 0x1366 with a product in 0x0101–0x0108 or 0x1001–0x102F: for example 0x1015 passes
    // and 0x0109 does not.
    if (d.idVendor != 0x1366) return false;
    return (d.idProduct >= 0x0101 && d.idProduct <= 0x0108) || (d.idProduct >= 0x1001 && d.idProduct <= 0x102F);
}

std::string libusb_devicemgr::formatLocation(uint8_t bus, const uint8_t* ports, int count) {
    // Example: bus 3 with ports {1, 4, 2} and count 3 gives "3:1,4,2". A zero or negative count
    // leaves the loop idle and gives "3:".
    std::string location = std::to_string(static_cast<int>(bus)) + ":";
    for (int i = 0; i < count; ++i) {
        if (i) location += ",";
        location += std::to_string(static_cast<int>(ports[i]));
    }
    return location;
}

std::shared_ptr<devicedb_config> libusb_devicemgr::makeJLinkConfig(uint16_t vid, uint16_t pid) {
    auto record = std::make_shared<devicedb_device>(JlinkName);
    // The record is not in any database: the configuration's deleter keeps it alive, so
    // getDevice() stays valid for as long as anyone holds the configuration.
    return std::shared_ptr<devicedb_config>(
        new devicedb_config(record.get(), JlinkName, JlinkName, vid, pid, supported_host_protocols::bulk, 0, 0),
        [record](devicedb_config* c) { delete c; });
}

bool libusb_devicemgr::interfaceAllowed(const std::string& configName, const std::string& deviceName,
                                        const std::string& interfaceText) const {
    // Wireless is told from the owning record's name, not from the configuration name.
    const bool wireless = contains(deviceName, supported_devices::SelvoWiFiName);
    // CMSIS-DAP configurations need the CMSIS flag, and on a wireless module the wireless flag as
    // well. Other wireless interfaces are refused when wireless is not allowed.
    if (contains(configName, supported_devices::CmsisDapName)) return m_cmsis_allowed && (!wireless || m_wireless_allowed);
    if (wireless && !m_wireless_allowed) return false;
    // Built once, on the first call; regex_search finds either product name anywhere in
    // deviceName.
    static const std::regex products(supported_devices::Tallvex3Name + "|" + supported_devices::Nimbrel4Name,
                                     std::regex::ECMAScript);
    // The alternation splits the whole pattern: it matches "tallvex3" alone or "nimbrel4 bridge".
    // It is tested against the lowercased interface text, so case does not matter.
    static const std::regex bridge("tallvex3|nimbrel4 bridge", std::regex::ECMAScript);
    // Only these interfaces depend on the third-generation bulk flag; everything else that reaches
    // here passes.
    if (std::regex_search(deviceName, products) && std::regex_search(lower(interfaceText), bridge))
        return m_tl3_bulk_allowed;
    return true;
}

void libusb_devicemgr::start() {
    auto trace = m_tracer.enterexit("start");
    startScanning("libusb_devicemgr initializing");
}

void libusb_devicemgr::deviceConnectedOrDisconnected() {
    auto trace = m_tracer.enterexit("deviceConnectedOrDisconnected");
    lookForDeviceChange();
}

void libusb_devicemgr::lookForDeviceChange() {
    auto trace = m_tracer.enterexit("lookForDeviceChange");
    std::lock_guard<std::recursive_mutex> lock(m_scan_mutex);
    if (!m_started) return;
    platform::sleepFor(std::chrono::milliseconds(200));
    m_log << m_mgr_message << "libusb_devicemgr lookForDeviceChange() Enter" << logmgr::end;
    {
        device_list devices(m_session->get());
        // On a list error nothing is removed or added. The hidapi manager differs: there a null
        // list removes every object.
        if (devices.count < 0) {
            m_log << logmsg(modules::Devmgr, logmsg::msgtype::Error, 1) << logmgr::hex << "Error "
                  << static_cast<long>(devices.count) << " requesting USB device list via libusb_get_device_list"
                  << logmgr::end;
        } else {
            m_log << m_mgr_message << logmgr::hex << "libusb_devicemgr::lookForDeviceChange. Number of connected devices = "
                  << static_cast<long>(devices.count) << logmgr::end;
            // A copy again, because removeDevice changes m_backend_objects.
            for (const auto& obj : std::list<std::shared_ptr<usbdevice>>(m_backend_objects)) {
                if (!found(obj->getLocation(), obj->getVID(), obj->getPID(), devices.count, devices.list))
                    removeDevice(obj->getLocation());
            }
            for (ssize_t i = 0; i < devices.count; ++i) {
                try {
                    addDevice(devices.list[i]);
                } catch (const std::exception& e) {
                    // Tried again on the next scan.
                    m_log << m_mgr_message << "libusb_devicemgr addDevice() Failed: " << e.what() << logmgr::end;
                } catch (...) {
                }
            }
        }
    }
    m_log << m_mgr_message << "libusb_devicemgr lookForDeviceChange() Exit" << logmgr::end;
}

std::string libusb_devicemgr::getLocation(libusb_device* device) {
    auto trace = m_tracer.enterexit("getLocation");
    uint8_t ports[m_max_port_depth] = {};
    // Returns the number of ports, or a negative error; formatLocation then writes only the bus
    // part.
    int count = libusb_get_port_numbers(device, ports, m_max_port_depth);
    if (count == LIBUSB_ERROR_OVERFLOW)
        m_log << logmsg(modules::Devmgr, logmsg::msgtype::Warning, 1)
              << "libusb_get_port_numbers() failed - path to the device to too long (> 32 levels)" << logmgr::end;
    return formatLocation(libusb_get_bus_number(device), ports, count);
}

bool libusb_devicemgr::found(const std::string& location, uint16_t vid, uint16_t pid, ssize_t count,
                             libusb_device** list) {
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor d{};
        // A device whose descriptor cannot be read is skipped and cannot match.
        if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
        // VID and PID are compared first, so the location string is built only for candidate
        // devices.
        if (d.idVendor == vid && d.idProduct == pid && getLocation(list[i]) == location) return true;
    }
    return false;
}

bool libusb_devicemgr::deviceExists(const std::string& location, uint16_t vid, uint16_t pid) const {
    for (const auto& obj : m_backend_objects)
        if (obj->getLocation() == location && obj->getVID() == vid && obj->getPID() == pid) return true;
    return false;
}

bool libusb_devicemgr::deviceExists(const std::string& location, uint16_t vid, uint16_t pid,
                                    int interfaceNumber) const {
    // Per-interface check: one composite device can hold several objects at the same location, one
    // for each interface.
    for (const auto& obj : m_backend_objects)
        if (obj->getLocation() == location && obj->getVID() == vid && obj->getPID() == pid &&
            obj->getCurrentInterface() == interfaceNumber)
            return true;
    return false;
}

libusb_devicemgr::interface_config libusb_devicemgr::getUsbInterfaceConfig(libusb_device* device,
                                                                           int interfaceNumber) {
    // Index 0 is the device's first configuration descriptor.
    config_descriptor cfg(device, 0);
    if (cfg.result != 0 || !cfg.config)
        throw devmgr_exception(devmgr_exception::ERR_NOT_FOUND, "Could not get libusb config descriptor");
    if (interfaceNumber < 0 || interfaceNumber >= cfg.config->bNumInterfaces)
        throw devmgr_exception(devmgr_exception::ERR_INVALID_ARGUMENT, "Invalid 'interface_num' argument passed");
    const libusb_interface& iface = cfg.config->interface[interfaceNumber];
    // Only alternate setting 0 is used, and an interface with no endpoints there is rejected.
    if (iface.num_altsetting < 1 || iface.altsetting[0].bNumEndpoints == 0)
        throw devmgr_exception(devmgr_exception::ERR_NOT_FOUND, "Failed to get number of endpoints");
    const libusb_interface_descriptor& alt = iface.altsetting[0];

    interface_config out;
    {
        // The handle is opened only to read the interface string and is closed at the end of this
        // block.
        device_handle h(device);
        if (h.result == LIBUSB_ERROR_ACCESS) {
            // Without access the probe never reaches the list, so this is the only place a
            // person can learn why it is missing.
            const std::string node = usbfsNode(libusb_get_bus_number(device), libusb_get_device_address(device));
            // insert().second is true only the first time a node is refused, so the hint is logged
            // once per node across all scans.
            if (m_refused_nodes.insert(node).second)
                m_log << logmsg(modules::Devmgr, logmsg::msgtype::Warning, 0) << permissionHint(node) << logmgr::end;
        }
        if (h.result != 0 || !h.handle)
            throw devmgr_exception(devmgr_exception::ERR_PATH_TOO_LONG, "Failed to open libusb device");
        unsigned char buf[128] = {};
        // An iInterface of 0 means the interface has no string; n stays 0 and the text stays
        // empty.
        const int n = alt.iInterface ? libusb_get_string_descriptor_ascii(h.handle, alt.iInterface, buf, sizeof buf)
                                     : 0;
        if (n < 0)
            m_log << m_mgr_message << "Could not get string descriptor for iface: " << interfaceNumber << logmgr::end;
        else
            out.text.assign(reinterpret_cast<const char*>(buf),
                            std::find(buf, buf + std::min<int>(n, sizeof buf), '\0') - buf);
    }
    for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const uint8_t address = alt.endpoint[e].bEndpointAddress;
        // Direction comes from the IN bit of the address. When several endpoints share a
        // direction, the last one read is kept.
        if (address & LIBUSB_ENDPOINT_IN)
            out.endpointIn = address;
        else
            out.endpointOut = address;
    }
    m_log << m_mgr_message << "\t\t Interface # [" << interfaceNumber << "] is in bulk, descriptor: " << out.text
          << logmgr::end;
    m_log << m_mgr_message << logmgr::hex << "\t\t Endpoints: " << static_cast<int>(alt.bNumEndpoints)
          << ", ep_in: " << static_cast<int>(out.endpointIn) << ", ep_out: " << static_cast<int>(out.endpointOut)
          << logmgr::end;
    return out;
}

void libusb_devicemgr::addDevice(libusb_device* device) {
    auto trace = m_tracer.enterexit("addDevice");
    libusb_device_descriptor descriptor{};
    const int rc = libusb_get_device_descriptor(device, &descriptor);
    if (rc != 0) {
        m_log << logmsg(modules::Devmgr, logmsg::msgtype::Warning, 1) << logmgr::hex
              << "libusb_get_device_descriptor() failed - error code " << rc << ", this device has been skipped"
              << logmgr::end;
        return;
    }
    const uint16_t vid = descriptor.idVendor;
    const uint16_t pid = descriptor.idProduct;
    m_log << m_mgr_message << logmgr::hex << "libusb_devicemgr::addDevice: processing VID=" << static_cast<int>(vid)
          << " PID = " << static_cast<int>(pid) << logmgr::end;
    // J-Link probes skip the database, and when J-Link is not allowed the bulk configurations are
    // not tried either.
    if (isJlink(descriptor)) {
        if (m_jlink_allowed) addJLink(device, descriptor);
        return;
    }
    // A cheap filter on VID and PID alone, before the per-interface lookup.
    if (!m_db_p || !m_db_p->getBulkConfig(vid, pid)) return;
    const std::string location = getLocation(device);
    if (location.empty()) return;

    config_descriptor cfg(device, 0);
    if (cfg.result != 0 || !cfg.config)
        throw devmgr_exception(devmgr_exception::ERR_NOT_FOUND, "Could not get libusb config descriptor");
    for (int i = 0; i < cfg.config->bNumInterfaces; ++i) {
        const libusb_interface& iface = cfg.config->interface[i];
        if (iface.num_altsetting < 1) continue;
        const uint8_t cls = iface.altsetting[0].bInterfaceClass;
        // Only per-interface-class and vendor-specific interfaces are considered; for example a
        // HID-class interface is skipped.
        if (cls != LIBUSB_CLASS_PER_INTERFACE && cls != LIBUSB_CLASS_VENDOR_SPEC) continue;

        // This opens the device and may throw, which abandons the device's remaining interfaces
        // until the next scan. It runs before the configuration lookup, so every candidate
        // interface is opened.
        const interface_config ifc = getUsbInterfaceConfig(device, i);
        auto config = m_db_p->getBulkConfigEx(vid, pid, i);
        if (!config) {
            m_log << m_mgr_message << "\t\t Bulk config not found for Interface number: " << i << logmgr::end;
            continue;
        }
        m_log << m_mgr_message << "\t\t Found Bulk devicedb config: " << config->getName() << logmgr::end;
        if (!interfaceAllowed(config->getName(), config->getDeviceName(), ifc.text)) continue;
        m_log << m_mgr_message << logmgr::hex << "libusb_devicemgr::addDevice: VID=" << static_cast<int>(vid)
              << " PID = " << static_cast<int>(pid) << " Interface number = " << i << " Location =" << location
              << logmgr::end;
        // The per-interface overload is used here, so a second interface of the same device is
        // still added.
        if (deviceExists(location, vid, pid, i)) continue;
        auto obj = LibusbDeviceFactory::create(config->getDeviceName(), *this, device, location, descriptor, i,
                                               ifc.endpointIn, ifc.endpointOut);
        attach(config, obj, i, ifc.endpointIn, ifc.endpointOut);
    }
}

void libusb_devicemgr::addJLink(libusb_device* device, const libusb_device_descriptor& descriptor) {
    auto config = makeJLinkConfig(descriptor.idVendor, descriptor.idProduct);
    const std::string location = getLocation(device);
    if (location.empty()) return;
    m_log << m_mgr_message << logmgr::hex << "libusb_devicemgr::addJLink: VID=" << static_cast<int>(descriptor.idVendor)
          << " Location =" << location << logmgr::end;
    if (deviceExists(location, descriptor.idVendor, descriptor.idProduct)) return;
    // J-Link objects use interface 0 and no endpoints, and are deduplicated on location, VID and
    // PID alone.
    auto obj = LibusbDeviceFactory::create(JlinkName, *this, device, location, descriptor, 0, 0, 0);
    attach(config, obj, 0, 0, 0);
}

void libusb_devicemgr::attach(const std::shared_ptr<devicedb_config>& config,
                              const std::shared_ptr<libusb_deviceobj>& obj, int interfaceNumber, uint8_t endpointIn,
                              uint8_t endpointOut) {
    m_log << m_mgr_message << "\t\tlibusb_deviceobj created" << logmgr::end;
    // Interface number and both endpoints travel to createDevice packed as a tuple in a
    // boost::any.
    const boost::any extra = std::tuple<int, unsigned char, unsigned char>(interfaceNumber, endpointIn, endpointOut);
    auto device = createDevice(config, obj, m_db_p, extra);
    if (!device) {
        m_log << m_mgr_message << "\t\t LibUSB createDevice is nullptr" << logmgr::end;
        return;
    }
    m_log << m_mgr_message << "\t\t LibUSB createDevice is successful" << logmgr::end;
    announceDevice(obj, device);
}

void libusb_devicemgr::removeDevice(const std::string& location) {
    auto trace = m_tracer.enterexit("removeDevice");
    removeBackendObject(location);
}

void libusb_devicemgr::stop() { stopScanning(); }

std::shared_ptr<libusb_deviceobj> LibusbDeviceFactory::create(const std::string& recordName,
                                                              libusb_devicemgr& manager, libusb_device* device,
                                                              const std::string& location,
                                                              const libusb_device_descriptor& descriptor,
                                                              int interfaceNumber, uint8_t endpointIn,
                                                              uint8_t endpointOut) {
    // False for J-Link and DAPLink records, true for every other record name.
    const bool productFromInterface =
        recordName != libusb_devicemgr::JlinkName && recordName != supported_devices::DapLinkName;
    return std::make_shared<libusb_deviceobj>(manager.getLog(), manager.getScanMutex(), manager.getSession(), device,
                                              recordName, location, descriptor, interfaceNumber, endpointIn,
                                              endpointOut, productFromInterface);
}

}  // namespace morvane::devices
