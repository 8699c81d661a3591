#pragma once

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/backends/usbdevice.h"
#include "DeviceMgr/database/devicedb_config.h"
#include "DeviceMgr/devices/tallvex_upgrade.h"
#include "Logger/tracer.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace morvane::devices {

// The second-generation probe. It speaks its own report protocol on its HID channel: one
// output report with a command, one input report with the answer, bit 0 of answer byte 0
// the acknowledge. The first open asks whether target power can be switched and which
// firmware runs, and announces the interfaces; every open registers fresh interface objects.
//
// Threads: open() and close() take the device lock; every other operation relies on its
// caller for one request/answer exchange at a time on the channel (the device's owner
// thread, as for every device).
class tallvex2 : public tallvex_upgrade {
public:
    static constexpr unsigned short MinVoltage = 1800;  // mV
    static constexpr unsigned short MaxVoltage = 5000;  // mV

    // Throws ERR_MALFORMED_DEVICE when `dev` has no HID channel, ERR_INVALID_ARGUMENT without a
    // configuration. Ends with a 200 ms pause: the probe's firmware is not ready at once.
    tallvex2(std::shared_ptr<usbdevice> dev, logger::logmgr& log, std::shared_ptr<devicedb_config> config);
    ~tallvex2() override;

    // Counted: only the first open touches the channel, only the last close closes it. A
    // failed first open closes the channel again and leaves the device unqueried.
    void open() override;
    void close() override;
    bool isOpen() override;
    // Sends the probe into its bootloader and closes. The file is programmed by the
    // bootloader device once the probe has come back as one.
    bool upgradeFirmware(const char* file) override;

    // Announces the interfaces and queries the probe; the flag has no effect. On a failure the
    // list is left as it was, so a later attempt announces each interface once.
    virtual bool initializeHardware(bool flag);

    void queryHardware();
    bool isPowerControlSupported();
    // Target power on, measured and last set target voltage (mV).
    void getVoltage(bool& isOn, unsigned short& voltage, unsigned short& lastSetVoltage);
    void powerOn(bool on);
    // ERR_COMMAND_FAILED outside MinVoltage..MaxVoltage (nothing sent), ERR_POWER on a refusal.
    void setVoltage(unsigned short mv);
    // Never throws: the probe leaves without answering.
    void bootloaderStart();

    // Writes `report` and reads the answer back into it. ERR_TIMEOUT when no answer came
    // within the time-out; the HID channel's own failures propagate.
    void exchange(std::vector<unsigned char>& report);
    // Bit 0 of answer byte 0.
    static bool acknowledged(const std::vector<unsigned char>& answer);
    // Byte `i` of an answer; 0 past its end (as a real backend's zero padding reads).
    static unsigned char answerByte(const std::vector<unsigned char>& answer, std::size_t i);

    std::vector<unsigned int>& getI2cFreqs() { return m_i2c_freqs; }
    std::vector<unsigned int>& getSpiFreqs() { return m_spi_freqs; }
    // Module "Tallvex2"; the interfaces trace their operations here too.
    logger::tracer& getTracer() { return m_tl2_tracer; }
    unsigned int getTimeout() const { return m_timeout; }

private:
    // The device's HID channel; ERR_MALFORMED_DEVICE when the device object has none.
    std::shared_ptr<hiddevice> channel() const;
    void registerInterfaces();
    // Sends a power command and checks its answer; failures are reported with `code`.
    void powerCommand(std::vector<unsigned char> cmd, devicemgrapi::devmgr_exception::ErrorCode code);

    static const std::vector<unsigned int> m_swd_freqtable;

    std::vector<unsigned int> m_i2c_freqs;
    std::vector<unsigned int> m_spi_freqs;
    unsigned int m_timeout = 2000;
    bool m_power_control = false;
    logger::tracer m_tl2_tracer;
    bool m_queried = false;
};

}  // namespace morvane::devices
