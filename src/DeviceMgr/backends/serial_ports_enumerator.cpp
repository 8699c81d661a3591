/*
 * Lists tty devices through libudev and turns each usable one into a serial_port. Each udev object
 * is held by a unique_ptr whose deleter calls the matching unref, so every continue or early
 * return releases it. A tty with a parent device is kept unless the parent's driver is serial8250
 * and the probe finds no UART. A tty without a parent is kept only for the rfcomm and tnt names.
 * Vendor and product IDs come from udev properties read by a bounded hex parser.
 */
#include "DeviceMgr/backends/serial_ports_enumerator.h"

#include <libudev.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <memory>
#include <sys/ioctl.h>
#include <unistd.h>

namespace morvane::devices {

using devicemgrapi::serial_port;

namespace {

struct udev_deleter {
    void operator()(udev* u) const { udev_unref(u); }
};
struct enumerate_deleter {
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
};
struct device_deleter {
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
using udev_ptr = std::unique_ptr<udev, udev_deleter>;
using enumerate_ptr = std::unique_ptr<udev_enumerate, enumerate_deleter>;
using device_ptr = std::unique_ptr<udev_device, device_deleter>;

// udev getters return null for absent values; this maps null to "" so a std::string is never built
// from a null pointer.
std::string text(const char* s) { return s ? std::string(s) : std::string(); }

// Position 0 is always valid, so compare cannot throw; a name shorter than the prefix simply
// compares unequal and gives false.
bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Hexadecimal digits only; false for no digits or a value above `limit`.
bool readHex(const char* s, unsigned long limit, unsigned long& value) {
    if (!s || !*s) return false;
    value = 0;
    for (; *s; ++s) {
        if (!isHexDigit(*s)) return false;
        const char c = *s;
        // For letters, OR with 0x20 folds upper to lower case before subtracting: 'C' (0x43)
        // becomes 'c' (0x63), giving 12.
        const unsigned digit = c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
        value = value * 16 + digit;
        // Checked after each digit, so value never exceeds limit*16+15 and cannot overflow. With
        // limit 0xFFFF, "10000" fails at its fifth digit.
        if (value > limit) return false;
    }
    return true;
}

// The descriptor is closed on every path, retried while a signal interrupts it.
struct port_fd {
    int fd = -1;
    ~port_fd() {
        if (fd < 0) return;
        while (::close(fd) != 0 && errno == EINTR) {
        }
    }
};

}  // namespace

uint16_t serial_ports_enumerator::hexId(const char* s) {
    unsigned long value = 0;
    // "04b4" gives 0x04b4, while "12345" and "0x12" both give 0; the second fails because 'x' is
    // not a hex digit.
    return readHex(s, 0xFFFF, value) ? static_cast<uint16_t>(value) : 0;
}

bool serial_ports_enumerator::virtualPortListed(const std::string& name) {
    if (startsWith(name, "rfcomm")) {
        unsigned long number = 0;
        // The suffix after the six letters of "rfcomm" must be hex up to 0xFF. "rfcomm0" and
        // "rfcommff" pass; a bare "rfcomm" or "rfcomm100" falls through to the tnt test.
        if (readHex(name.c_str() + 6, 0xFF, number)) return true;
    }
    return startsWith(name, "tnt");
}

bool serial_ports_enumerator::onboardUartPresent(const char* node) {
    if (!node) return false;
    port_fd port;
    do {
        // O_NOCTTY keeps the port from becoming the controlling terminal, and O_NONBLOCK keeps the
        // open from waiting for carrier. An open interrupted by a signal is retried.
        port.fd = ::open(node, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0777);
    } while (port.fd < 0 && errno == EINTR);
    if (port.fd < 0) return false;
    (void)fcntl(port.fd, F_SETFD, FD_CLOEXEC);
    serial_struct info{};
    // A failing ioctl counts as no UART present. port_fd closes the descriptor on this return and
    // on every other return.
    if (ioctl(port.fd, TIOCGSERIAL, &info) != 0) return false;
    // Type 0: the kernel reserves the port but no UART is there.
    return info.type != 0;
}

std::vector<serial_port> serial_ports_enumerator::getPorts() {
    std::vector<serial_port> ports;
    udev_ptr context(udev_new());
    // Failure to create the udev context or the enumeration yields an empty list, not an error.
    if (!context) return ports;
    enumerate_ptr enumeration(udev_enumerate_new(context.get()));
    if (!enumeration) return ports;
    udev_enumerate_add_match_subsystem(enumeration.get(), "tty");
    udev_enumerate_scan_devices(enumeration.get());

    for (udev_list_entry* entry = udev_enumerate_get_list_entry(enumeration.get()); entry;
         entry = udev_list_entry_get_next(entry)) {
        const char* syspath = udev_list_entry_get_name(entry);
        if (!syspath) continue;
        device_ptr device(udev_device_new_from_syspath(context.get(), syspath));
        if (!device) continue;
        const char* name = udev_device_get_sysname(device.get());
        const char* node = udev_device_get_devnode(device.get());
        // Nothing to open without a node, and nothing to call the port without a name.
        if (!name || !*name || !node || !*node) continue;

        // The parent belongs to `device` and goes with it.
        if (udev_device* parent = udev_device_get_parent(device.get())) {
            // Only 8250 ports backed by real hardware are listed; ports with any other parent
            // driver skip the probe.
            if (text(udev_device_get_driver(parent)) == "serial8250" && !onboardUartPresent(node)) continue;
            auto property = [&](const char* key) { return udev_device_get_property_value(device.get(), key); };
            // Argument order is name, node, model, vendor, short serial, vendor ID, model ID.
            // Absent properties become "" or 0.
            ports.emplace_back(name, node, text(property("ID_MODEL")), text(property("ID_VENDOR")),
                               text(property("ID_SERIAL_SHORT")), hexId(property("ID_VENDOR_ID")),
                               hexId(property("ID_MODEL_ID")));
        } else if (virtualPortListed(name)) {
            // Virtual ports carry empty texts and IDs of 0.
            ports.emplace_back(name, node, std::string(), std::string(), std::string(), 0, 0);
        }
    }
    return ports;
}

}  // namespace morvane::devices
