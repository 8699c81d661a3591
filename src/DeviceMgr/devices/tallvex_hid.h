#pragma once

#include "DeviceMgr/devices/tallvex_common.h"

namespace morvane::devices {

// A third-generation probe reached through HID reports.
class tallvex_hid : public tallvex_common {
public:
    tallvex_hid(const std::shared_ptr<usbdevice>& dev, logger::logmgr& log,
                const std::shared_ptr<devicedb_config>& config, const std::shared_ptr<devicedb>& db);
    ~tallvex_hid() override;
};

}  // namespace morvane::devices
