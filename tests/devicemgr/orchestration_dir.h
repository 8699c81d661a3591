#pragma once
// A device directory for the orchestration tests: started on the backend factory the test has
// set, with every card type supported and the orchestration's waits cut to test length.
#include "DeviceMgr/device_manager_dir.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace orchestration_test {

inline std::shared_ptr<morvane::devices::device_manager_dir> startDirectory(
    morvane::logger::logmgr& log, std::chrono::milliseconds deviceWait, std::chrono::milliseconds modeSwitchWait,
    std::chrono::milliseconds attemptPause) {
    using morvane::devices::device_manager_dir;
    auto props = std::map<std::string, std::string>{{"supported_devices", "0x00000000"},
                                                    {"hid_access_mode", "default"}};
    auto dir = device_manager_dir::create("transport_lib", log, props);
    device_manager_dir::orchestration_times t;
    t.deviceWait = deviceWait;
    t.modeSwitchWait = modeSwitchWait;
    t.attemptPause = attemptPause;
    dir->setOrchestrationTimes(t);
    dir->initialize();
    return dir;
}

}  // namespace orchestration_test
