#pragma once

#include "DeviceMgr/api/device_manager_api.h"
#include "DeviceMgr/connect_notice.h"
#include "DeviceMgr/hardware_detector.h"
#include "DeviceMgr/hwdev_manager.h"
#include "DeviceMgr/param_db.h"
#include "Logger/logmgr.h"
#include "Logger/tracer.h"

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace morvane::devices {

class device_manager_dir;

// How a new directory gets its hardware managers and hot-plug detector. The default builds
// the real backends; tests install fakes through device_manager_dir::setBackendFactory().
struct backend_factory {
    // Creates the managers and registers them, in order, with dir.connectHardwareManager().
    std::function<void(device_manager_dir& dir, logger::logmgr& log,
                       const std::shared_ptr<param_db>& params, std::recursive_mutex& scanMutex)>
        createManagers;
    // Creates the hot-plug detector; may return an empty pointer.
    std::function<std::shared_ptr<hardware_detector>(logger::logmgr& log)> createDetector;
};

// The single object through which the Bridge API reaches hardware: owns the hardware
// managers and the hot-plug detector, fans their events into two signals, answers lookups.
//
// Threads: client calls come from the client thread; rescans come from the detector thread.
// Every scan runs under the shared scan mutex; the signals and their slots run inside it.
//
// Lifetime: a scan started by the detector keeps the directory (and the log manager it was
// given shared) alive until the scan returns, so a slot that drops the directory's last
// owner (a client deleting the library object in its connect callback) does not free the
// managers under the running scan; the directory then goes at the end of that scan.
class device_manager_dir : public devicemgrapi::device_manager_api,
                           public std::enable_shared_from_this<device_manager_dir> {
public:
    using device_ptr = std::shared_ptr<devicemgrapi::hardware_device_api>;

    struct hardware_manager_info {
        boost::signals2::connection connected;
        boost::signals2::connection disconnected;
        std::string name;
        std::shared_ptr<hwdev_manager> manager;
    };

    static constexpr uint8_t ID_LIBUSB_MGR = 0;
    static constexpr uint8_t ID_SERIAL_MGR = 2;
    static constexpr uint8_t ID_HIDAPI_MGR = 3;
    static constexpr int m_max_num_bl_attempts = 8;
    static const std::set<std::string> m_supported_props;

    static std::shared_ptr<device_manager_dir> create(const char* name, logger::logmgr& log,
                                                      std::map<std::string, std::string>& props);
    // As above, sharing ownership of the log manager: it lives as long as the directory, its
    // managers and its detectors, whichever thread ends them.
    static std::shared_ptr<device_manager_dir> create(const char* name, const std::shared_ptr<logger::logmgr>& log,
                                                      std::map<std::string, std::string>& props);

    device_manager_dir(const char* name, logger::logmgr& log, std::map<std::string, std::string>& props);
    ~device_manager_dir() override;

    void initialize() override;
    bool isInitializing() override;
    void shutdown() override;
    device_signal& getHardwareConnectedSignal() override { return m_connected_signal; }
    device_signal& getHardwareDisconnectedSignal() override { return m_disconnected_signal; }
    void getConnectedProgrammingDevices(std::list<device_ptr>& out) override;
    device_ptr getDeviceByHardwareID(const std::string& id) override;
    bool upgradeFirmware(const std::string& hardwareId, const std::string& fileName) override;
    bool modeSwitch(const std::string& hardwareId, uint8_t mode) override;
    std::string getFWDirectory() override;
    std::recursive_mutex& getMutex() override { return m_scan_mutex; }

    void hardwareChange();
    void connectHardwareManager(const char* name, std::shared_ptr<hwdev_manager> manager);
    void deviceConnectedEventHandler(device_ptr device);
    void deviceDisconnectedEventHandler(device_ptr device);

    // The firmware directory: a preset value, or "<directory of the executable>/firmware".
    static std::string getFWDir();
    // Presets the firmware directory (the client's base directory); empty clears the preset.
    static void setBaseDirPath(const std::string& path);

    static void setBackendFactory(backend_factory factory);
    static void resetBackendFactory();
    static backend_factory defaultBackendFactory();

    std::recursive_mutex& scanMutex() { return m_scan_mutex; }
    const std::shared_ptr<param_db>& params() const { return m_params; }
    connect_notice& connectNotice() { return m_notice; }
    int deviceWaitTimeoutMs() const { return m_device_wait_timeout; }

    // The waits and pauses of upgradeFirmware() and modeSwitch(): the device wait (bootloader
    // arrival, upgraded probe's return), the mode-switch wait, and the pause after a failed
    // bootloader attempt. Defaults 10000 ms, 15000 ms and 1000 ms; tests shorten them.
    struct orchestration_times {
        std::chrono::milliseconds deviceWait{10000};
        std::chrono::milliseconds modeSwitchWait{15000};
        std::chrono::milliseconds attemptPause{1000};
    };
    void setOrchestrationTimes(const orchestration_times& times);
    orchestration_times orchestrationTimes() const;

private:
    bool modeSwitchFromBootloaderOrDaplink(device_ptr device, uint8_t mode);
    // Runs the bootloader attempts on `bootloaderId`; waits for the probe with serial number
    // `serial` (unless empty) after the first successful one. False after the last failure.
    bool runBootloaderAttempts(const std::string& bootloaderId, const std::string& fileName,
                               const std::string& serial);
    void logDebug(const std::string& text);

    // Declared first: destroyed last, after everything that logs through it.
    std::shared_ptr<logger::logmgr> m_log_owner;
    std::recursive_mutex m_scan_mutex;
    int m_device_wait_timeout = 10000;
    logger::logmgr& m_log;
    logger::tracer m_tracer;
    std::list<std::shared_ptr<hardware_manager_info>> m_hardware_managers;
    device_signal m_connected_signal;
    device_signal m_disconnected_signal;
    std::list<std::shared_ptr<hardware_detector>> m_hardware_detectors;
    bool m_initializing = false;
    connect_notice m_notice;
    std::shared_ptr<param_db> m_params;
    // Serialises upgrades and mode switches from several client threads. Never taken by the
    // connected handler, so it may be held across the waits.
    std::mutex m_orchestration_mutex;
    mutable std::mutex m_times_mutex;
    orchestration_times m_times;
};

}  // namespace morvane::devices
