#pragma once

#include "DeviceMgr/database/devicedb.h"
#include "DeviceMgr/database/devicedb_config.h"
#include "DeviceMgr/devices/cmsisdap.h"
#include "DeviceMgr/devices/tallvex_upgrade.h"
#include "DeviceMgr/interfaces/usb_transport.h"

#include <memory>
#include <vector>

namespace morvane::devices {

// A third-generation probe running the DAPLink firmware: CMSIS-DAP v2 over the bulk pair
// OUT 0x01 / IN 0x82 of interface 0, plus the firmware's vendor commands Get version (0xA1)
// and Mode switch (0xA0). It offers an SWD placeholder when the debug unit has SWD and the
// raw USB bridge; it never drives SWD itself.
//
// The first open asks the debug unit and the firmware (three exchanges); later opens send
// nothing. A mode switch or bootloader start releases the debug unit: the probe leaves the
// bus and returns as another device object, so this one is done with the probe.
//
// Threads: the device's owner thread; the transport's cancelTransfer() from any thread.
class daplink : public tallvex_upgrade {
public:
    // Throws ERR_INVALID_ARGUMENT without a configuration.
    daplink(std::shared_ptr<usbdevice> dev, logger::logmgr& log, const std::shared_ptr<devicedb_config>& config,
            const std::shared_ptr<devicedb>& db);
    ~daplink() override;

    // Opens the USB object and, the first time, queries the probe. A failed query closes it
    // again and leaves the device unqueried, so the next open asks again. After a mode switch
    // or bootloader start on a device never queried there is nothing left to ask through:
    // ERR_INVALID_REQUEST, device closed.
    void open() override;
    // Closes the USB object; the interfaces and the descriptor list stay.
    void close() override;
    bool isOpen() override;

    // Waits 200 ms, sends the probe into its bootloader and closes. The file is programmed by
    // the bootloader device once the probe has come back as one.
    bool upgradeFirmware(const char* file) override;
    // Never throws: a probe already gone (or refusing DAP_HostStatus) is logged and left as it is.
    void modeSwitch(unsigned char mode) override;
    void bootloaderStart();

    void queryHardware();

    const std::shared_ptr<usb_transport>& getTransport() const { return m_transport; }
    bool isQueried() const { return m_queried; }

private:
    static const std::vector<unsigned int> m_swd_freqtable;

    std::shared_ptr<cmsisdap> m_cmsisdap;
    std::shared_ptr<devicedb> m_db;
    std::shared_ptr<usb_transport> m_transport;
    bool m_queried = false;
};

}  // namespace morvane::devices
