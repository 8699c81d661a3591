#pragma once

#include "DeviceMgr/interfaces/usb_transport.h"
#include "Logger/logmgr.h"

#include <memory>
#include <string>

namespace morvane::devices {

// The general CMSIS-DAP commands a device needs from a probe's debug firmware: DAP_Info,
// DAP_HostStatus, DAP_Connect and DAP_Disconnect. Each is one command and one checked answer
// on the device's transport; none waits for a status and none can be cancelled (a pending
// cancel is left for the next cancellable exchange). Failures are ERR_COMMAND_FAILED; the
// transport's own errors (time-out, transfer errors) pass through unchanged.
//
// Ownership: held by its device; the transport is shared with the device. Threads: the
// device's thread.
class cmsisdap {
public:
    enum CMSIS_DAP_Protocol : int { CMSIS_DAP_DEFAULT_PORT = 0, CMSIS_DAP_SWD = 1, CMSIS_DAP_JTAG = 2 };
    enum CMSIS_DAP_Status_Type : int { CMSIS_DAP_CONNECT = 0, CMSIS_DAP_RUNNING = 1 };
    enum CMSIS_DAP_Status_Status : int { CMSIS_DAP_OFF = 0, CMSIS_DAP_ON = 1 };

    cmsisdap(const std::shared_ptr<usb_transport>& transport, logger::logmgr& log);
    ~cmsisdap();
    cmsisdap(const cmsisdap&) = delete;
    cmsisdap& operator=(const cmsisdap&) = delete;

    // DAP_Info. Ids 0x01-0x06 fill `text` (without its NUL); 0xF0 and 0xFD-0xFF fill `number`
    // from a 1, 2 or 4 byte little-endian answer. The other output is cleared. Any other id
    // fails before anything is sent; a length the answer does not hold fails too.
    void info(unsigned char id, std::string& text, unsigned int& number);
    // DAP_HostStatus: switches an indicator of the probe.
    void hostStatus(CMSIS_DAP_Status_Type type, CMSIS_DAP_Status_Status status);
    // DAP_Connect: succeeds when the probe initialised the port asked for; with the default
    // port, when it initialised either SWD or JTAG.
    void connect(CMSIS_DAP_Protocol port);
    // DAP_Disconnect.
    void disconnect();

private:
    // Sends `cmd` and leaves the probe's answer in it.
    void exchange(std::vector<unsigned char>& cmd);

    logger::logmgr& m_log;
    std::shared_ptr<usb_transport> m_transport;
};

}  // namespace morvane::devices
