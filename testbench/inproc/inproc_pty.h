#pragma once

#include "DeviceMgr/backends/usbdevice.h"
#include "model/virtual_probe.h"

#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace pavix_bench {

// A probe's serial port in process: a pty whose far end is the probe. The host opens
// `path()` (the pty's slave) as it would a USB-UART's node; what it writes reaches the
// model's onSerial, the model's serial answers come back on the line, and every change of
// the line settings (termios) reaches the model's onLineSettings before the bytes sent
// after it. The pty lives as long as this object (the host may open and close it freely);
// `hangUp()` makes the port vanish as an unplug would. One pump thread.
class inproc_pty {
public:
    explicit inproc_pty(std::shared_ptr<virtual_probe> probe);
    ~inproc_pty();
    inproc_pty(const inproc_pty&) = delete;
    inproc_pty& operator=(const inproc_pty&) = delete;

    const std::string& path() const { return m_path; }
    virtual_probe& probe() { return *m_probe; }
    // What the serial backend hands a device for this port: name = the probe's tty name
    // (ttyUSB0), location = path(), IDs and strings from the probe's description; open and
    // close do nothing, isOpen is always true, the USB operations throw ERR_NOT_SUPPORTED.
    std::shared_ptr<morvane::devices::usbdevice> portDevice(std::string name = {});
    // The line drops: the host's reads see the hang-up, its writes fail.
    void hangUp();

private:
    void pump();
    std::shared_ptr<virtual_probe> m_probe;
    std::string m_path;
    int m_master = -1;
    int m_slave = -1;  // our own handle keeps the pty alive between the host's opens
    int m_wake[2] = {-1, -1};
    int m_listener = 0;
    std::mutex m_mutex;
    std::thread m_thread;
};

}  // namespace pavix_bench
