#pragma once

#include "DeviceMgr/api/serial_port.h"

#include <cstdint>
#include <string>
#include <vector>

namespace morvane::devices {

// Lists the host's serial ports through libudev (subsystem "tty"): USB and other ports with a
// driver-bound parent, with their udev ID properties; on-board 8250 UARTs only where hardware
// answers; Bluetooth (rfcomm) and virtual (tnt) terminals without IDs. Opens no port except
// the short probe of on-board UARTs. Never throws for what udev reports: missing texts are
// empty, unreadable IDs are 0, a tty without a device node is left out.
//
// Threads: any; each call uses its own udev context.
class serial_ports_enumerator {
public:
    static std::vector<devicemgrapi::serial_port> getPorts();

    // A udev ID property ("04b4"): hexadecimal digits only, at most 0xFFFF; anything else,
    // or no text, reads as 0.
    static uint16_t hexId(const char* text);
    // Whether a tty without a parent device is listed: rfcomm<hex number up to 0xFF> and tnt*.
    static bool virtualPortListed(const std::string& name);
    // Whether the on-board UART behind `node` reports hardware (TIOCGSERIAL type other than 0).
    static bool onboardUartPresent(const char* node);
};

}  // namespace morvane::devices
