// Firmware upgrade and mode switch across re-enumeration: the probe leaves the bus and comes
// back as another USB device; the directory follows it through its connect notice.
#include "DeviceMgr/device_manager_dir.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/devices/hwdevice.h"
#include "DeviceMgr/devices/tallvex_bootloader.h"
#include "Logger/format.h"
#include "Logger/modules.h"
#include "Platform/sleep.h"

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <set>

namespace morvane::devices {

using devicemgrapi::devmgr_exception;
using logger::fmt;
using logger::logmgr;
using logger::logmsg;
using steady = std::chrono::steady_clock;

namespace {

const std::string BootloaderPrefix = "Tallvex Bootloader";
const char* const QuickStartKey = "quick_start";

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const std::map<uint8_t, std::string>& supportedModesMap() {
    static const std::map<uint8_t, std::string> m_SupportedModesMap = {
        {0, "Tallvex Bootloader"},     {1, "Tallvex3 CMSIS-DAP BULK"}, {2, "Tallvex3 CMSIS-DAP HID"},
        {3, "DAPLink"},                {4, "Nimbrel4 CMSIS-DAP HID"},  {5, "Nimbrel4 CMSIS-DAP BULK"},
        {6, "Tallvex2"},
    };
    return m_SupportedModesMap;
}

const std::map<uint8_t, std::string>& bootloaderOrDaplinkModes() {
    static const std::map<uint8_t, std::string> modes = {
        {0, "Tallvex Bootloader"},
        {1, "(Tallvex3|Nimbrel4) CMSIS-DAP BULK"},
        {2, "(Tallvex3|Nimbrel4) CMSIS-DAP HID"},
        {3, "DAPLink"},
    };
    return modes;
}

// Whether `id` is a device of the probe with serial number `serial` (its IDs end in "-" and
// the serial; an unknown serial matches every ID). Other probes arriving during a switch are
// neither awaited nor switched.
bool ofProbe(const std::string& id, const std::string& serial) {
    return serial.empty() || endsWith(id, "-" + serial);
}

devmgr_exception unsupportedMode(uint8_t mode) {
    return devmgr_exception(devmgr_exception::ERR_UNSUPPORTED_VALUE,
                            fmt("Error: Invalid arguments. mode {1} is not supported", static_cast<unsigned>(mode)));
}

// Opens `device` unless it is open; a bootloader's request for an upgrade means it is open.
void openForOrchestration(const std::shared_ptr<devicemgrapi::hardware_device_api>& device) {
    if (device->isOpen()) return;
    try {
        device->open();
    } catch (const devmgr_exception& e) {
        if (e.getErrorCode() != devmgr_exception::ERR_UPGRADE_REQUIRED) throw;
    }
}

}  // namespace

void device_manager_dir::setOrchestrationTimes(const orchestration_times& times) {
    std::lock_guard<std::mutex> lock(m_times_mutex);
    m_times = times;
    m_device_wait_timeout = static_cast<int>(times.deviceWait.count());
}

device_manager_dir::orchestration_times device_manager_dir::orchestrationTimes() const {
    std::lock_guard<std::mutex> lock(m_times_mutex);
    return m_times;
}

void device_manager_dir::logDebug(const std::string& text) {
    m_log << logmsg(modules::Devmgr, logmsg::msgtype::Debug, 1) << text << logmgr::end;
}

bool device_manager_dir::upgradeFirmware(const std::string& hardwareId, const std::string& fileName) {
    auto trace = m_tracer.enterexit("upgradeFirmware");
    device_ptr device = getDeviceByHardwareID(hardwareId);
    if (!device)
        throw devmgr_exception(devmgr_exception::ERR_INVALID_ARGUMENT,
                               "Invalid device name passed to upgradeFirmware() API");
    if (!device->isFirmwareUpgradePossible(fileName.c_str(), false)) return false;

    std::lock_guard<std::mutex> serial_ops(m_orchestration_mutex);
    const orchestration_times times = orchestrationTimes();
    const std::string id = device->getHardwareID();

    std::string bootloaderId = id;
    std::string serial;
    // Present exactly while this upgrade runs on a normal probe, whichever way it ends.
    std::optional<scoped_param> quickStart;
    if (!startsWith(id, BootloaderPrefix)) {
        serial = device->getSerialNum();
        openForOrchestration(device);
        quickStart.emplace(*m_params, QuickStartKey, "true");
        // Cleared before the switch: a bootloader that arrives at once is not missed.
        m_notice.clear();
        device->upgradeFirmware("");
        // The probe's bootloader keeps its serial number. Another probe's bootloader arriving
        // meanwhile (plugged with its button held, or sent there by another process) is not
        // the one to program: that would flash a probe nobody named and report this one done.
        bootloaderId = m_notice.waitFor(
            [&](const std::string& s) { return startsWith(s, BootloaderPrefix) && ofProbe(s, serial); },
            times.deviceWait);
        if (bootloaderId.empty())
            throw devmgr_exception(devmgr_exception::ERR_TIMEOUT, "Wait for Bootloader connect is timed out");
    }
    return runBootloaderAttempts(bootloaderId, fileName, serial);
}

bool device_manager_dir::runBootloaderAttempts(const std::string& bootloaderId, const std::string& fileName,
                                               const std::string& serial) {
    const orchestration_times times = orchestrationTimes();
    // The application active before the first attempt programmed anything. A failed attempt
    // can leave the other one active; every later attempt ends by activating this one.
    int activeBefore = -1;
    for (int attempt = 1; attempt <= m_max_num_bl_attempts; ++attempt) {
        bool done = false;
        if (device_ptr bootloader = getDeviceByHardwareID(bootloaderId)) {
            auto boot = std::dynamic_pointer_cast<tallvex_bootloader>(bootloader);
            std::unique_lock<std::recursive_mutex> deviceLock;
            if (auto hw = std::dynamic_pointer_cast<hwdevice>(bootloader))
                deviceLock = std::unique_lock<std::recursive_mutex>(hw->getMutex());
            bool opened = true;
            if (!bootloader->isOpen()) {
                try {
                    bootloader->open();
                } catch (const devmgr_exception& e) {
                    logDebug(std::string("Bootloader Open Error = ") + e.what());
                    opened = e.getErrorCode() == devmgr_exception::ERR_UPGRADE_REQUIRED;
                }
            }
            if (opened) {
                logDebug("Bootloader device is opened");
                if (boot) boot->keepActiveApp(activeBefore);
                // Cleared before the bootloader is stopped: the probe may be back before
                // programming has returned here.
                m_notice.clear();
                try {
                    bootloader->upgradeFirmware(fileName.c_str());
                    done = true;
                } catch (const devmgr_exception& e) {
                    logDebug(std::string("upgradeFirmware Error = ") + e.what());
                }
                if (boot && activeBefore < 0) activeBefore = boot->activeAppFound();
            }
        }
        if (done) {
            if (!serial.empty()) {
                // The probe returns under its own serial number; its ID ends in "-" + serial
                // (the serial may itself hold a "-"). Its bootloader ends the same way but is
                // not the probe back with its new firmware.
                const std::string suffix = "-" + serial;
                const std::string back = m_notice.waitFor(
                    [&](const std::string& s) { return endsWith(s, suffix) && !startsWith(s, BootloaderPrefix); },
                    times.deviceWait);
                if (back.empty())
                    m_log << logmsg(modules::Devmgr, logmsg::msgtype::Warning, 0)
                          << "Wait for upgraded device is timed out" << logmgr::end;
            }
            return true;
        }
        platform::sleepFor(times.attemptPause);
        logDebug("Bootloader attempt " + std::to_string(attempt) + " failed ");
    }
    logDebug("Bootload without success for " + std::to_string(m_max_num_bl_attempts) + " attempts ");
    return false;
}

bool device_manager_dir::modeSwitch(const std::string& hardwareId, uint8_t mode) {
    auto trace = m_tracer.enterexit("modeSwitch");
    device_ptr device = getDeviceByHardwareID(hardwareId);
    if (!device)
        throw devmgr_exception(devmgr_exception::ERR_INVALID_ARGUMENT, "Invalid device name passed to modeSwitch() API");
    const std::string id = device->getHardwareID();
    if (contains(id, BootloaderPrefix) || contains(id, "DAPLink"))
        return modeSwitchFromBootloaderOrDaplink(device, mode);

    const auto& modes = supportedModesMap();
    auto it = modes.find(mode);
    if (it == modes.end()) throw unsupportedMode(mode);
    std::string target = it->second;
    if (contains(id, "Nimbrel4")) {
        if (mode == 1) target = "Nimbrel4 CMSIS-DAP BULK";
        if (mode == 2) target = "Nimbrel4 CMSIS-DAP HID";
    }
    if (contains(id, target)) return true;

    std::lock_guard<std::mutex> serial_ops(m_orchestration_mutex);
    const orchestration_times times = orchestrationTimes();
    const std::string serial = device->getSerialNum();
    openForOrchestration(device);
    // Cleared before the command: the probe may be back before the wait begins.
    m_notice.clear();
    device->modeSwitch(mode);
    const std::string back = m_notice.waitFor(
        [&](const std::string& s) { return contains(s, target) && ofProbe(s, serial); }, times.modeSwitchWait);
    if (back.empty())
        throw devmgr_exception(devmgr_exception::ERR_TIMEOUT, fmt("Wait for device {1} connect is timed out", target));
    return true;
}

bool device_manager_dir::modeSwitchFromBootloaderOrDaplink(device_ptr device, uint8_t mode) {
    auto trace = m_tracer.enterexit("modeSwitchFromBootloaderOrDaplink");
    const auto& modes = bootloaderOrDaplinkModes();
    auto it = modes.find(mode);
    if (it == modes.end()) throw unsupportedMode(mode);
    const std::string pattern = it->second;
    const std::string startId = device->getHardwareID();
    if (contains(startId, pattern)) return true;
    const std::regex re(pattern);

    std::lock_guard<std::mutex> serial_ops(m_orchestration_mutex);
    const orchestration_times times = orchestrationTimes();
    const std::string serial = device->getSerialNum();
    openForOrchestration(device);
    m_notice.clear();
    device->modeSwitch(mode);
    const auto deadline = steady::now() + times.modeSwitchWait;

    // A probe leaving its bootloader may come back in another mode first; each such arrival
    // is switched once. Two interfaces of one probe arrive as two devices: the second one is
    // already leaving when its turn comes, and its failure is only logged.
    std::set<std::string> switched;
    std::size_t seen = 0;
    for (;;) {
        const std::vector<std::string> ids = m_notice.ids();
        for (const auto& arrived : ids)
            if (std::regex_search(arrived, re) && ofProbe(arrived, serial)) return true;
        for (std::size_t i = std::min(seen, ids.size()); i < ids.size(); ++i) {
            const std::string& arrived = ids[i];
            if (arrived.empty() || arrived == startId || pattern == "DAPLink" || switched.count(arrived) != 0 ||
                !ofProbe(arrived, serial))
                continue;
            switched.insert(arrived);
            logDebug("Performing second switch for a device " + arrived);
            device_ptr next = getDeviceByHardwareID(arrived);
            if (!next) continue;
            try {
                openForOrchestration(next);
                next->modeSwitch(mode);
            } catch (const devmgr_exception& e) {
                logDebug(std::string("Second switch failed for a device ") + arrived + " - " + e.what());
            }
        }
        seen = ids.size();
        if (steady::now() >= deadline) break;
        m_notice.waitForMore(seen, deadline);
    }
    throw devmgr_exception(devmgr_exception::ERR_TIMEOUT, fmt("Wait for device {1} connect is timed out", pattern));
}

}  // namespace morvane::devices
