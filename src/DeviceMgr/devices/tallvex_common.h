#pragma once

#include "DeviceMgr/devices/usbhardwaredev.h"
#include "DeviceMgr/interfaces/usb_transport.h"

#include <memory>

namespace morvane::devices {

// A third-generation probe in its application firmware. Its vendor commands travel over one
// transport (HID reports or a bulk endpoint pair), which the device owns and shares with its
// interfaces.
//
// This is the part of the device its interfaces rely on: the transport and the firmware
// version. The hardware query that fills the version and creates the interfaces comes with
// the full device; until then the version is stored with setFwVersion().
//
// Threads: the device's owner thread, as for every device; the interfaces may hand the
// transport's cancelTransfer() to another thread.
class tallvex_common : public usbhardwaredev {
public:
    // Throws ERR_INVALID_ARGUMENT without a transport.
    tallvex_common(std::shared_ptr<usbdevice> dev, logger::logmgr& log, std::shared_ptr<usb_transport> transport);
    ~tallvex_common() override;

    // The transport carries the device; interface objects and the descriptor list outlive a
    // close, so a later open() finds them again.
    void open() override;
    void close() override;
    bool isOpen() override;

    bool upgradeFirmware(const char* file) override;
    bool isFirmwareUpgradePossible(const char* file, bool flag) override;
    bool isFirmwareUpgradeRequired(const char* file, bool flag) override;

    // The version the probe reported for its firmware.
    void setFwVersion(unsigned int major, unsigned int minor, unsigned int build);

    const std::shared_ptr<usb_transport>& getTransport() const { return m_transport; }

protected:
    std::shared_ptr<usb_transport> m_transport;
};

}  // namespace morvane::devices
