#pragma once

#include "DeviceMgr/database/devicedb.h"
#include "DeviceMgr/devices/serial_device.h"

#include <memory>
#include <vector>

namespace morvane::devices {

class serial_uart_bridge_interface;

// A wireless Bluetooth module on a serial port. Construction opens the port, asks the HCI
// controller behind it for its platform id (115200 baud first, 3000000 only if that fails),
// and closes the port again; a port where no controller answers yields no object. With a
// database configuration for the id the device also announces a JTAG placeholder.
//
// Threads: the detection runs in the constructor, on the thread of the serial scan. Every
// other operation is that of serial_device.
class selvo_bt : public serial_device {
public:
    static const std::vector<unsigned int> m_freqtable;
    static const std::vector<unsigned char> m_hci_reset_cmd;
    static const std::vector<unsigned char> m_hci_reset_responce;
    static const std::vector<unsigned char> m_hci_get_id_cmd;
    static const std::vector<unsigned char> m_hci_get_id_responce;

    // Throws ERR_COMMAND_FAILED "<port name> is not HCI device " when no rate answers; errors
    // of opening the port propagate.
    selvo_bt(std::shared_ptr<usbdevice> dev, logger::logmgr& log, std::shared_ptr<devicedb> db);
    ~selvo_bt() override;

    // One attempt at `baud` on an enabled bridge. True with `id` set when the controller
    // answered both commands; never throws for a misbehaving controller.
    bool is_hci_device(std::shared_ptr<serial_uart_bridge_interface> uart, unsigned int baud, unsigned char& id);
};

}  // namespace morvane::devices
