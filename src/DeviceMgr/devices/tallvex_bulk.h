#pragma once

#include "DeviceMgr/devices/tallvex_common.h"

namespace morvane::devices {

// A third-generation probe reached through the bulk endpoint pair of its bridging interface.
class tallvex_bulk : public tallvex_common {
public:
    tallvex_bulk(const std::shared_ptr<usbdevice>& dev, logger::logmgr& log,
                 const std::shared_ptr<devicedb_config>& config, const std::shared_ptr<devicedb>& db,
                 unsigned char inEndpoint, unsigned char outEndpoint);
    ~tallvex_bulk() override;
};

}  // namespace morvane::devices
