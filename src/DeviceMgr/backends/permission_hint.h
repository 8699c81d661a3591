#pragma once

#include <string>

namespace morvane::devices {

// The rules file that gives the user at the seat access to the probes, where the package
// installs it.
const char* udevRulesPath();

// The one Warning line for a device node the host refused to open: it names the node and the
// rules file, since the error code alone does not tell a person what to do.
std::string permissionHint(const std::string& node);

// The usbfs node of a USB device: "/dev/bus/usb/BBB/DDD".
std::string usbfsNode(unsigned int bus, unsigned int address);

}  // namespace morvane::devices
