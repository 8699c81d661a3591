#pragma once

#include "DeviceMgr/database/devicedb_config.h"
#include "DeviceMgr/devices/usbhardwaredev.h"
#include "Logger/tracer.h"

#include <memory>
#include <vector>

namespace morvane::devices {

// A J-Link probe found by the libusb backend. It needs no command protocol here: open()
// announces an SWD and a JTAG port as placeholders with a fixed frequency list. Each open()
// appends the two descriptor entries again and replaces the stored placeholders.
//
// Threads: close() takes m_mutex; open() and isOpen() take no lock.
class jlink : public usbhardwaredev {
public:
    static const std::vector<unsigned int> m_freqtable;

    // The configuration is accepted and not used.
    jlink(std::shared_ptr<usbdevice> dev, logger::logmgr& log, std::shared_ptr<devicedb_config> config);
    ~jlink() override;

    void open() override;
    // Closes the USB object only; the placeholders stay announced and stored.
    void close() override;
    bool isOpen() override;
    bool upgradeFirmware(const char* file) override;
    bool isFirmwareUpgradePossible(const char* file, bool flag) override;
    bool isFirmwareUpgradeRequired(const char* file, bool flag) override;

private:

    logger::tracer m_jlink_tracer;
    bool m_is_open = false;
};

}  // namespace morvane::devices
