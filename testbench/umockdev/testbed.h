#pragma once

#include "model/virtual_probe.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace pavix_bench {

class hidraw_node;
class usbfs_node;
class tty_node;

// A serial port of the host that belongs to no probe: an on-board UART, a Bluetooth or a
// virtual terminal.
struct host_tty {
    std::string name;          // kernel name: "ttyS0", "rfcomm1f", "tnt0", "tty3"
    std::string parent;        // platform device above it ("serial8250"); empty: a tty without parent
    std::string driver;        // the parent's driver; empty: none bound
    bool node = true;          // false: no DEVNAME and no /dev node
    std::optional<int> uart_type;  // the UART type the serial line query reports; none: ENOTTY
    std::map<std::string, std::string> properties;  // further udev properties
};

// The operating-system face of virtual probes: sysfs and udev records, hidraw, usbdevfs and
// tty nodes served live by each probe's firmware model, with hot-plug events. The real
// hidapi, libusb and libudev code of the process (and of its children) sees them.
//
// One per process (the preload's testbed is process-global); create it on the main thread
// before any hidapi/libusb/udev use. Close every hidapi and libusb handle (and libusb_exit)
// before destroying it. Thread-safe.
class testbed {
public:
    testbed();  // throws std::runtime_error outside the umockdev preload
    ~testbed();
    testbed(const testbed&) = delete;
    testbed& operator=(const testbed&) = delete;

    // Arrival: hubs on the probe's port path, the USB device, its interfaces, hidraw nodes and
    // its tty appear and "add" events go out. A probe that unplugs itself (scripted
    // disconnect) leaves the testbed by itself.
    void plug(std::shared_ptr<virtual_probe> probe);
    // Removal: open handles fail from now on, "remove" events go out, the records vanish.
    void unplug(const virtual_probe& probe);
    bool plugged(const virtual_probe& probe) const;

    // Re-enumeration: a probe that leaves to come back as another identity (a model's
    // answer::leaveAndReturn, or virtual_probe::reenumerate) is unplugged as above and its
    // successor plugged at the same port once its absence is over. These find it.
    // The plugged probe with this serial number (and PID, unless 0), or null.
    std::shared_ptr<virtual_probe> find(const std::string& serial, uint16_t pid = 0) const;
    // Waits until such a probe is plugged, for at most `timeout`; null when none came.
    std::shared_ptr<virtual_probe> waitFor(const std::string& serial, uint16_t pid,
                                           std::chrono::milliseconds timeout) const;
    // `fn(probe)` runs after every arrival (re-enumerations included), on the plugging thread,
    // without the testbed's lock held. Listeners stay until the testbed goes.
    void onArrival(std::function<void(const std::shared_ptr<virtual_probe>&)> fn);

    // A host serial port (see host_tty); "add" event included. Ports stay until the testbed goes.
    void addHostTty(const host_tty& tty);
    // How often the host port's serial line query was answered.
    int serialQueries(const std::string& name) const;
    // Sets a udev property of the probe's tty (an empty value blanks it), as udev does once it
    // has processed a new port, and sends a "change" event.
    void setTtyProperty(const virtual_probe& probe, const std::string& key, const std::string& value);

    std::string usbfsPath(const virtual_probe& probe) const;          // /dev/bus/usb/BBB/DDD
    std::string hidrawPath(const virtual_probe& probe, uint8_t iface) const;
    std::string ttyPath(const virtual_probe& probe) const;            // /dev/ttyACM0
    std::string sysPath(const virtual_probe& probe) const;            // /sys/devices/...
    uint8_t devnum(const virtual_probe& probe) const;
    std::string rootDir() const;
    UMockdevTestbed* raw() const;

    struct impl;

private:
    std::shared_ptr<impl> m_impl;
};

}  // namespace pavix_bench
