/*
 * Builds the Warning text and usbfs node path used when opening a USB device is refused. The rules
 * path comes from a build define, with a default.
 */
#include "DeviceMgr/backends/permission_hint.h"

#ifndef PAVIX_UDEV_RULES_PATH
#define PAVIX_UDEV_RULES_PATH "/usr/lib/udev/rules.d/70-pavix.rules"
#endif

#include <cstdio>

namespace morvane::devices {

const char* udevRulesPath() { return PAVIX_UDEV_RULES_PATH; }

std::string permissionHint(const std::string& node) {
    return "Permission denied opening " + node + ": install " + udevRulesPath() +
           " (it gives the logged-in user access to the probes), then replug the probe";
}

std::string usbfsNode(unsigned int bus, unsigned int address) {
    char node[32];
    // %03u pads each part to three digits: bus 1, address 7 gives /dev/bus/usb/001/007.
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", bus, address);
    return node;
}

}  // namespace morvane::devices
