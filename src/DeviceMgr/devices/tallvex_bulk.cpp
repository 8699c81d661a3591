/*
 * Builds the probe variant that talks over a bulk endpoint pair. The constructor makes a bulk
 * transport from the two endpoints and hands it to the shared base, which does all command and
 * query work.
 */
#include "DeviceMgr/devices/tallvex_bulk.h"

#include "DeviceMgr/interfaces/transport_bulk.h"

namespace morvane::devices {

// The transport is given the out endpoint before the in endpoint, the reverse of this
// constructor's parameter order.
tallvex_bulk::tallvex_bulk(const std::shared_ptr<usbdevice>& dev, logger::logmgr& log,
                           const std::shared_ptr<devicedb_config>& config, const std::shared_ptr<devicedb>& db,
                           unsigned char inEndpoint, unsigned char outEndpoint)
    : tallvex_common(dev, log, config, std::make_shared<transport_bulk>(dev, log, outEndpoint, inEndpoint), db) {
    logHeader("tallvex_bulk::tallvex_bulk called");
}

// The log call is inside a try so that a throwing logger cannot leave the destructor.
tallvex_bulk::~tallvex_bulk() {
    try {
        logHeader("tallvex_bulk::~tallvex_bulk called");
    } catch (...) {
    }
}

}  // namespace morvane::devices
