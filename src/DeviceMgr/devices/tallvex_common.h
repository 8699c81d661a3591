#pragma once

#include "DeviceMgr/database/devicedb.h"
#include "DeviceMgr/database/devicedb_config.h"
#include "DeviceMgr/devices/cmsisdap.h"
#include "DeviceMgr/devices/tallvex_upgrade.h"
#include "DeviceMgr/interfaces/usb_transport.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace morvane::devices {

// A third-generation probe in its application firmware. Its vendor commands travel over one
// transport (HID reports or a bulk endpoint pair), which the device owns and shares with its
// interfaces. The first open asks the probe for its versions and capabilities and creates the
// interfaces it offers; later opens find them again.
//
// Answers are read at fixed offsets; a byte the probe did not send reads as 0.
//
// Threads: the device's owner thread, as for every device; the interfaces may hand the
// transport's cancelTransfer() to another thread. Commands on the transport are strictly one
// request, one answer.
class tallvex_common : public tallvex_upgrade {
public:
    // Ends with a 200 ms pause: the probe's firmware is not ready for commands at once.
    // Throws ERR_INVALID_ARGUMENT without a transport or a configuration.
    tallvex_common(std::shared_ptr<usbdevice> dev, logger::logmgr& log, std::shared_ptr<devicedb_config> config,
                   std::shared_ptr<usb_transport> transport, const std::shared_ptr<devicedb>& db);
    ~tallvex_common() override;

    // Opens the transport and, the first time, queries the probe. A failed query closes the
    // transport again and leaves the device unqueried, so the next open() asks again.
    void open() override;
    // Closes the transport only: interface objects and the descriptor list outlive a close.
    void close() override;
    bool isOpen() override;

    // Waits 200 ms, sends the probe into its bootloader and closes. The file is programmed by
    // the bootloader device once the probe has come back as one.
    bool upgradeFirmware(const char* file) override;
    // Never throws: the probe leaves (or not) without answering.
    void modeSwitch(unsigned char mode) override;
    void bootloaderStart();

    void queryHardware();
    // Get Power: on/off, measured and last set target voltage in mV. ERR_COMMAND_FAILED on a
    // refusal.
    void getPower(bool& isOn, unsigned short& voltage, unsigned short& lastSetVoltage);

    const std::shared_ptr<usb_transport>& getTransport() const { return m_transport; }
    bool isQueried() const { return m_queried; }

    // Sends `cmd` and leaves the checked answer in it (no wait answers, not cancellable).
    void command(std::vector<unsigned char>& cmd);
    // Byte `i` of an answer; 0 past its end (as a real backend's zero padding reads).
    static unsigned char answerByte(const std::vector<unsigned char>& answer, std::size_t i);

private:
    static const std::vector<unsigned int> m_swd_freqtable;

    std::shared_ptr<cmsisdap> m_cmsisdap;
    std::shared_ptr<usb_transport> m_transport;
    bool m_queried = false;
    std::shared_ptr<devicedb> m_db;
};

}  // namespace morvane::devices
