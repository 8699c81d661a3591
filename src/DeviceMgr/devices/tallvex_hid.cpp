/*
 * Builds the probe variant that talks through HID reports. The constructor makes an HID transport
 * and hands it to the shared base, which does all command and query work.
 */
#include "DeviceMgr/devices/tallvex_hid.h"

#include "DeviceMgr/interfaces/transport_hid.h"

namespace morvane::devices {

tallvex_hid::tallvex_hid(const std::shared_ptr<usbdevice>& dev, logger::logmgr& log,
                         const std::shared_ptr<devicedb_config>& config, const std::shared_ptr<devicedb>& db)
    : tallvex_common(dev, log, config, std::make_shared<transport_hid>(dev, log), db) {
    logHeader("tallvex_hid::tallvex_hid called");
}

// The log call is wrapped so that a throwing logger cannot escape the destructor.
tallvex_hid::~tallvex_hid() {
    try {
        logHeader("tallvex_hid::~tallvex_hid called");
    } catch (...) {
    }
}

}  // namespace morvane::devices
