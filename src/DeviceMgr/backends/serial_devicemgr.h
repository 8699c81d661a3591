#pragma once

#include "DeviceMgr/api/serial_port.h"
#include "DeviceMgr/usb_devicemgr.h"
#include "Logger/tracer.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace morvane::devices {

// Finds the host's serial ports (through udev) and presents each as a device: a port whose
// VID and PID belong to a wireless Bluetooth module of the device database becomes that
// module's device; with plain UARTs selected, every other port becomes a generic serial
// device. With neither family selected the manager stays idle and never waits.
//
// Threads: scans, additions and removals run under the directory's scan mutex, on the thread
// that triggered the scan (client or hot-plug thread). Each scan first waits, with the mutex
// held, for udev to settle newly attached ports.
class serial_devicemgr : public usb_devicemgr {
public:
    using port_list = std::vector<devicemgrapi::serial_port>;
    // How the manager lists ports and waits; tests replace them.
    struct port_source {
        std::function<port_list()> getPorts;
        std::function<void(std::chrono::milliseconds)> sleep;
    };

    serial_devicemgr(logger::logmgr& log, uint8_t platformId, const std::shared_ptr<param_db>& store,
                     std::recursive_mutex& scanMutex);
    serial_devicemgr(logger::logmgr& log, uint8_t platformId, const std::shared_ptr<param_db>& store,
                     std::recursive_mutex& scanMutex, port_source source);
    ~serial_devicemgr() override;

    void stop() override;
    void start() override;
    void lookForDeviceChange() override;
    void deviceConnectedOrDisconnected() override;

    bool uartAllowed() const { return m_uart_allowed; }
    bool wirelessAllowed() const { return m_wireless_allowed; }

    // Wait before every listing, and between listings while a port shows no IDs yet.
    static constexpr std::chrono::milliseconds m_settle_time{1000};
    static constexpr std::chrono::milliseconds m_rescan_time{200};
    static constexpr int m_rescan_attempts = 5;

private:
    bool idle() const { return !m_uart_allowed && !m_wireless_allowed; }
    void addDevice(const devicemgrapi::serial_port& port);
    void removeDevice(const std::shared_ptr<usbdevice>& object);
    bool found(const std::shared_ptr<usbdevice>& object, const port_list& ports) const;
    void logPort(const char* lead, const devicemgrapi::serial_port& port);

    logger::tracer m_tracer;
    bool m_wireless_allowed = false;
    bool m_uart_allowed = false;
    port_source m_source;
};

}  // namespace morvane::devices
