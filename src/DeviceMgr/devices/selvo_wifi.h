#pragma once

#include "DeviceMgr/database/devicedb_config.h"
#include "DeviceMgr/devices/usbhardwaredev.h"
#include "Logger/tracer.h"

#include <memory>
#include <vector>

namespace morvane::devices {

// A wireless WiFi module on the libusb backend. open() announces a JTAG placeholder without
// frequencies; each open() appends the descriptor entry again and replaces the object.
//
// Threads: close() takes m_mutex; open() and isOpen() take no lock.
class selvo_wifi : public usbhardwaredev {
public:
    static const std::vector<unsigned int> m_freqtable;

    selvo_wifi(std::shared_ptr<usbdevice> dev, logger::logmgr& log, std::shared_ptr<devicedb_config> config);
    ~selvo_wifi() override;

    void open() override;
    void close() override;
    bool isOpen() override;
    bool upgradeFirmware(const char* file) override;
    bool isFirmwareUpgradePossible(const char* file, bool flag) override;
    bool isFirmwareUpgradeRequired(const char* file, bool flag) override;

private:

    logger::tracer m_oper_tracer;
    bool m_is_open = false;
};

}  // namespace morvane::devices
