#pragma once

// The part every in-process device rig shares: the log it keeps (Info, Warning and Error up
// to level 10, and the device's own Debug lines, mask 1, all into one capture sink) and the
// names of the interfaces a device lists.
#include "Logger/logmgr.h"
#include "support/capture_sink.h"

#include <memory>
#include <string>
#include <vector>

namespace rig_common {

inline void captureLog(morvane::logger::logmgr& log, const std::shared_ptr<pavix_test::capture_sink>& sink) {
    using morvane::logger::logmsg;
    for (auto t : {logmsg::msgtype::Info, logmsg::msgtype::Error, logmsg::msgtype::Warning}) {
        log.setSink(t, sink);
        log.setLevel(t, 10);
    }
    log.setSink(logmsg::msgtype::Debug, sink);
    log.setLevel(logmsg::msgtype::Debug, 1);  // a mask: level 1, the device's own lines
}

// The interface names `dev` lists, in its order.
template <class Device>
std::vector<std::string> listedInterfaces(Device& dev) {
    std::vector<std::string> names;
    for (const auto& d : dev.getInterfaceDescriptorList()) names.push_back(d.getName());
    return names;
}

// A rig's log and the sink that captures it, set up before the rig's own members.
struct rig_log {
    rig_log() { captureLog(log, sink); }
    morvane::logger::logmgr log;
    std::shared_ptr<pavix_test::capture_sink> sink = std::make_shared<pavix_test::capture_sink>();
};

}  // namespace rig_common
