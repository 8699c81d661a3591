#pragma once

#include "DeviceMgr/devices/usbhardwaredev.h"
#include "Logger/tracer.h"

#include <memory>

namespace morvane::devices {

// Any serial port the serial backend finds that no more specific class claims. Its hardware
// ID is the port name; it offers one UART bridge (IF_UART, 0) on the port's device node,
// created with the device. open() and close() only mark the device: the client enables the
// bridge, which opens the port.
//
// Threads: open/close/isOpen and destruction take m_mutex. Destruction disables the bridge
// while holding it, which joins the bridge's reception thread: a reception callback must not
// wait for this lock unconditionally (see serial_uart_bridge_interface::isReadingAsync).
class serial_device : public usbhardwaredev {
public:
    serial_device(std::shared_ptr<usbdevice> dev, logger::logmgr& log);
    ~serial_device() override;

    void open() override;
    // Marks the device closed; the bridge stays as it is (enabled or not) and stays stored.
    void close() override;
    bool isOpen() override;
    bool upgradeFirmware(const char* file) override;
    bool isFirmwareUpgradePossible(const char* file, bool flag) override;
    bool isFirmwareUpgradeRequired(const char* file, bool flag) override;

    // Where the bridge (and every other part of this device) logs.
    logger::logmgr& getLogMgr() { return *m_log; }

protected:

    logger::tracer m_oper_tracer;
    bool m_is_open = false;
};

}  // namespace morvane::devices
