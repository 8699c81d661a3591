/*
 * Presents serial ports as devices. start and connect or disconnect notices lead to
 * lookForDeviceChange. Under the scan mutex, it lists ports through a replaceable port_source,
 * relisting while any port lacks IDs. It then removes objects whose port is gone and adds the
 * ports not yet held. A port with both IDs nonzero and a database serial config is probed as a
 * wireless device under a per-port lock. Otherwise, if UART use is allowed, the port gets a plain
 * serial config. Which kinds are allowed is read from the supported-devices property at
 * construction.
 */
#include "DeviceMgr/backends/serial_devicemgr.h"

#include "DeviceMgr/backends/serial_deviceobj.h"
#include "DeviceMgr/backends/serial_ports_enumerator.h"
#include "DeviceMgr/database/devicedb_device.h"
#include "DeviceMgr/devices/device_state_props.h"
#include "DeviceMgr/devices/port_probe_lock.h"
#include "DeviceMgr/devices/supported_devices.h"
#include "DeviceMgr/devices/supported_host_protocols.h"
#include "Logger/modules.h"
#include "Platform/sleep.h"

#include <algorithm>
#include <cstdio>

namespace morvane::devices {

using devicemgrapi::serial_port;
using logger::logmgr;

namespace {

// The real enumerator and platform sleep. The second constructor fills any function its source
// leaves empty from here.
serial_devicemgr::port_source defaultSource() {
    serial_devicemgr::port_source s;
    s.getPorts = [] { return serial_ports_enumerator::getPorts(); };
    s.sleep = [](std::chrono::milliseconds d) { platform::sleepFor(d); };
    return s;
}

// A port counts as lacking IDs only when VID and PID are both zero.
bool noIds(const serial_port& p) { return p.getVid() == 0 && p.getPid() == 0; }

// The configuration of a port that only carries data: a record of its own, kept alive by the
// configuration's deleter for as long as anyone holds the configuration.
std::shared_ptr<devicedb_config> makeSerialConfig(uint16_t vid, uint16_t pid) {
    const std::string& name = supported_devices::SerialName;
    auto record = std::make_shared<devicedb_device>(name);
    return std::shared_ptr<devicedb_config>(
        new devicedb_config(record.get(), name, name, vid, pid, supported_host_protocols::serial, 0, 0),
        [record](devicedb_config* c) { delete c; });
}

}  // namespace

serial_devicemgr::serial_devicemgr(logmgr& log, uint8_t platformId, const std::shared_ptr<param_db>& store,
                                   std::recursive_mutex& scanMutex)
    : serial_devicemgr(log, platformId, store, scanMutex, defaultSource()) {}

serial_devicemgr::serial_devicemgr(logmgr& log, uint8_t platformId, const std::shared_ptr<param_db>& store,
                                   std::recursive_mutex& scanMutex, port_source source)
    : usb_devicemgr("serial", log, platformId, store, scanMutex), m_tracer(log, modules::Devmgr),
      m_source(std::move(source)) {
    // A source that sets only one function keeps it and gets the default for the other.
    if (!m_source.getPorts) m_source.getPorts = defaultSource().getPorts;
    if (!m_source.sleep) m_source.sleep = defaultSource().sleep;
    const std::string supported = store ? store->get(device_state_props::SupportedDevices) : std::string();
    // Looks for the code as "0x" plus eight lowercase hex digits anywhere in the text; 16 is
    // searched as "0x00000010".
    auto has = [&](unsigned int code) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%08x", code);
        return supported.find(buf) != std::string::npos;
    };
    // Code 0 enables both kinds. Otherwise code 16 sets m_uart_allowed and code 128 sets
    // m_wireless_allowed.
    if (has(0)) {
        m_uart_allowed = m_wireless_allowed = true;
    } else {
        m_uart_allowed = has(16);
        m_wireless_allowed = has(128);
    }
}

// Stops a running scan and swallows any exception, so destruction cannot throw.
serial_devicemgr::~serial_devicemgr() {
    try {
        auto trace = m_tracer.enterexit("~serial_devicemgr");
        m_log << m_mgr_message << "~serial_devicemgr() Enter" << logmgr::end;
        if (m_started) stop();
        m_log << m_mgr_message << "~serial_devicemgr() Exit" << logmgr::end;
    } catch (...) {
    }
    m_backend_objects.clear();
}

void serial_devicemgr::start() {
    if (idle()) return;
    auto trace = m_tracer.enterexit("start");
    startScanning("serial_devicemgr initializing");
}

void serial_devicemgr::deviceConnectedOrDisconnected() {
    if (idle()) return;
    auto trace = m_tracer.enterexit("deviceConnectedOrDisconnected");
    lookForDeviceChange();
}

// Waits m_settle_time before the first listing. Each retry costs m_rescan_time and one more
// listing; with m_rescan_attempts 3 and a port that never shows IDs, that is three extra sleeps.
// m_started is checked after the lock is taken, so a scan that waited behind stop does nothing.
void serial_devicemgr::lookForDeviceChange() {
    if (idle()) return;
    auto trace = m_tracer.enterexit("lookForDeviceChange");
    std::lock_guard<std::recursive_mutex> lock(m_scan_mutex);
    if (!m_started) return;
    m_log << m_mgr_message << "serial_devicemgr lookForDeviceChange() Enter" << logmgr::end;
    m_source.sleep(m_settle_time);

    // A freshly attached USB port shows no IDs until udev has processed it; on-board,
    // Bluetooth and virtual ports never show any, so they always cost every attempt.
    port_list ports = m_source.getPorts();
    for (int left = m_rescan_attempts; left > 0 && std::any_of(ports.begin(), ports.end(), noIds);) {
        m_source.sleep(m_rescan_time);
        ports = m_source.getPorts();
        --left;
        m_log << m_mgr_message << "UART with vid=0 and poid=0 is detected. Left number of reascan attempts = " << left
              << logmgr::end;
    }
    m_log << m_mgr_message << "number of connected serial  devices = " << ports.size() << logmgr::end;

    // Iterates a copy, so the loop is unaffected if removal changes m_backend_objects.
    for (const auto& object : std::list<std::shared_ptr<usbdevice>>(m_backend_objects))
        if (!found(object, ports)) removeDevice(object);
    // Removal runs before adding. A port whose object was just dropped, such as a swapped probe at
    // the same location, can be added again in this pass, because addDevice skips any location
    // still held.
    for (const auto& port : ports) {
        try {
            addDevice(port);
        } catch (const std::exception& e) {
            // One port that cannot be presented does not hide the others; the next scan
            // tries it again.
            m_log << m_mgr_message << "serial_devicemgr::addDevice failed - " << e.what() << logmgr::end;
        }
    }
    m_log << m_mgr_message << "serial_devicemgr lookForDeviceChange() Exit" << logmgr::end;
}

// A match needs location, VID, PID and serial number all equal.
bool serial_devicemgr::found(const std::shared_ptr<usbdevice>& object, const port_list& ports) const {
    // The serial number counts too: another probe of the same kind at the same node (swapped
    // while the scan waited) is another device, and pairing goes by that number.
    for (const auto& p : ports)
        if (p.getLocation() == object->getLocation() && p.getPid() == object->getPID() &&
            p.getVid() == object->getVID() && p.getSerial() == object->getSerial())
            return true;
    return false;
}

void serial_devicemgr::logPort(const char* lead, const serial_port& port) {
    m_log << m_mgr_message << logmgr::hex << lead << port.getName() << "' location = '" << port.getLocation()
          << "' VID = " << static_cast<int>(port.getVid()) << "' PID = '" << static_cast<int>(port.getPid())
          << "' description = '" << port.getProductString() << "' manufacturer = '" << port.getManufacturer()
          << "' serialNumber = '" << port.getSerial() << "'" << logmgr::end;
}

// Returns at once when an object already holds this location, so repeated scans do not duplicate
// devices. makeObject creates the serial_deviceobj at most once, so a failed wireless attempt and
// the UART fallback share it.
void serial_devicemgr::addDevice(const serial_port& port) {
    logPort("serial_devicemgr::addDevice: processing Name = '", port);
    for (const auto& object : m_backend_objects)
        if (object->getLocation() == port.getLocation()) return;

    std::shared_ptr<serial_deviceobj> object;
    std::shared_ptr<devicemgrapi::hardware_device_api> device;
    auto makeObject = [&] {
        if (object) return;
        object = std::make_shared<serial_deviceobj>(m_log, port);
        m_log << m_mgr_message << "\t\tserial_deviceobj created" << logmgr::end;
    };

    if (m_wireless_allowed && port.getVid() != 0 && port.getPid() != 0) {
        auto config = m_db_p ? m_db_p->getSerialConfig(port.getVid(), port.getPid()) : nullptr;
        if (config) {
            logPort("serial_devicemgr::addDevice: Selvo Name = '", port);
            // Probing resets the controller behind the port: never while another holder
            // (another process of this library, or a device of this one) has it. The port
            // stays unknown, so the next scan tries again.
            port_probe_lock probe(port.getName());
            if (!probe) {
                m_log << m_mgr_message << "serial_devicemgr::addDevice: " << port.getName()
                      << " is in use elsewhere, not probed"
                      << (probe.error().empty() ? std::string() : " - " + probe.error()) << logmgr::end;
                // Returns without the UART fallback, so the port stays unheld and the next scan
                // probes it again.
                return;
            }
            makeObject();
            try {
                // Any exception is swallowed here so the port falls through to the UART path.
                device = createDevice(config, object, m_db_p, boost::any());
            } catch (const std::exception& e) {
                m_log << m_mgr_message << "\t\t Selvo BlueTooth createDevice failed - " << e.what() << logmgr::end;
                device = nullptr;
            } catch (...) {
                device = nullptr;
            }
            if (device) m_log << m_mgr_message << "\t\t Selvo BlueTooth createDevice is successful" << logmgr::end;
        }
    }
    if (!device) {
        if (!m_uart_allowed) {
            m_log << m_mgr_message << "\t\t Serial createDevice is nullptr" << logmgr::end;
            return;
        }
        logPort("serial_devicemgr::addDevice: UART Name = '", port);
        makeObject();
        // Exceptions from this call are not caught here; they reach the per-port catch in
        // lookForDeviceChange.
        device = createDevice(makeSerialConfig(port.getVid(), port.getPid()), object, m_db_p, boost::any());
        if (!device) {
            m_log << m_mgr_message << "\t\t Serial createDevice is nullptr" << logmgr::end;
            return;
        }
        m_log << m_mgr_message << "\t\t Serial createDevice is successful" << logmgr::end;
    }
    announceDevice(object, device);
}

// Removal goes by location only.
void serial_devicemgr::removeDevice(const std::shared_ptr<usbdevice>& object) {
    const std::string location = object->getLocation();
    m_log << m_mgr_message << "serial_devicemgr::~removeDevice enter " << location << logmgr::end;
    removeBackendObject(location);
    m_log << m_mgr_message << "serial_devicemgr::~removeDevice exit " << location << logmgr::end;
}

// m_started is cleared under the scan mutex before objects are removed, so any later
// lookForDeviceChange returns without scanning.
void serial_devicemgr::stop() {
    std::lock_guard<std::recursive_mutex> lock(m_scan_mutex);
    m_started = false;
    for (const auto& object : std::list<std::shared_ptr<usbdevice>>(m_backend_objects)) {
        if (object->isOpen()) object->close();  // a serial object's close only marks it
        removeDevice(object);
    }
    m_backend_objects.clear();
}

}  // namespace morvane::devices
