// Firmware upgrade and mode switch: the opened probe goes to the device manager's
// orchestration, and the client thread then waits, for a bounded time, until a device with a
// matching name has arrived, so that the probe can be listed and opened again at once.
#include "Pavix/pavix.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/devices/supported_devices.h"
#include "Logger/modules.h"
#include "Platform/interprocess_hold.h"

#include <regex>

namespace morvane::pavix {

using devicemgrapi::devmgr_exception;
using logger::logmsg;
using T = logmsg::msgtype;

namespace {

const std::regex& upgradePattern() {
    static const std::regex re("(Tallvex\\d{1}|Nimbrel\\d{1})( DAPLink| CMSIS-DAP|-\\w+)");
    return re;
}

// Mode words, indexed by PavixTallvexModeSwitch.
const char* const ModeWords[] = {"Bootloader", "BULK", "HID", "DAPLink"};

constexpr std::chrono::milliseconds UpgradeArrivalWait{4000};
constexpr std::chrono::milliseconds ModeArrivalWait{2000};

}  // namespace

void PavixImpl::upgradeWatcher(PavixDevice* device, bool arrived, void* self) {
    if (!arrived || !device || !device->name || !self) return;
    auto* impl = static_cast<PavixImpl*>(self);
    try {
        if (!std::regex_search(device->name, upgradePattern())) return;
    } catch (const std::regex_error&) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(impl->m_wait_mutex);
        impl->m_wait_arrived = true;
    }
    impl->m_wait_cv.notify_one();
}

void PavixImpl::modeWatcher(PavixDevice* device, bool arrived, void* self) {
    if (!arrived || !device || !device->name || !self) return;
    auto* impl = static_cast<PavixImpl*>(self);
    std::lock_guard<std::mutex> lock(impl->m_wait_mutex);
    try {
        if (impl->m_mode_pattern.empty() || !std::regex_search(device->name, std::regex(impl->m_mode_pattern)))
            return;
    } catch (const std::regex_error&) {
        return;
    }
    impl->m_wait_arrived = true;
    impl->m_wait_cv.notify_one();
}

void PavixImpl::waitForArrival(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_wait_mutex);
    m_wait_cv.wait_until(lock, std::chrono::steady_clock::now() + timeout, [this] { return m_wait_arrived; });
}

int PavixImpl::upgradeFw(const char* file) {
    if (!m_initialized) return PavixErrNotInitialized;
    if (!m_api_p) return PavixErrExecution;
    try {
        // The probe stays this process's for the whole update: the keys of the opened device
        // (which the probe returns under) and of the bootloader it passes through. Released
        // at every way out of this call, after the wait for the returning probe.
        util::interprocess_hold hold;
        std::string hardwareId;
        {
            // The API lock only for the bookkeeping: the orchestration below waits for rescans
            // on the hot-plug thread, whose connected handler takes this lock.
            lock_type lock = lockManager();
            if (!m_device_opened || !m_device) return PavixErrDeviceNotOpened;
            hardwareId = m_device->getHardwareID();
            if (!m_device->isFirmwareUpgradePossible(file, true)) return PavixErrFwUpdateForbidden;
            const std::string& serial = m_device->getSerialNum();
            if (!serial.empty()) {
                const std::string bootloaderKey = devices::supported_devices::BootloaderName + "-" + serial;
                if (!hold.take(bootloaderKey)) {
                    // Another process is in the middle of updating this probe.
                    logErrorText("The device '" + bootloaderKey + "' is locked by another process");
                    return PavixErrDeviceBusy;
                }
            }
            // closeDevice() below releases only the keys it still finds.
            for (const std::string& key : m_held_keys) hold.adopt(key);
            m_held_keys.clear();
            {
                std::lock_guard<std::mutex> wait(m_wait_mutex);
                m_wait_arrived = false;
            }
            setConnectCallback(&PavixImpl::upgradeWatcher, this);
            closeDevice();
        }
        const bool ok = m_api_p->upgradeFirmware(hardwareId, file ? file : "");
        waitForArrival(UpgradeArrivalWait);
        return ok ? PavixOk : PavixErrFwUpdateForbidden;
    } catch (const devmgr_exception& e) {
        logError(e);
        return e.getErrorCode() == devmgr_exception::ERR_TIMEOUT ? PavixErrTimeout : PavixErrExecution;
    } catch (const std::exception& e) {
        logError(e);
        return PavixErrExecution;
    } catch (...) {
        logLine(T::Error, 0, "Error =  unknown exception in upgradeFw()");
        return PavixErrExecution;
    }
}

int PavixImpl::modeSwitch(PavixTallvexModeSwitch mode) {
    if (!m_initialized) return PavixErrNotInitialized;
    if (!m_api_p) return PavixErrExecution;
    try {
        std::string hardwareId;
        const auto value = static_cast<unsigned char>(mode);
        {
            lock_type lock = lockManager();
            if (!m_device_opened || !m_device) return PavixErrDeviceNotOpened;
            if (value >= 4) return PavixErrInvalidArgument;
            hardwareId = m_device->getHardwareID();
            {
                std::lock_guard<std::mutex> wait(m_wait_mutex);
                m_mode_pattern = ModeWords[value];
                // Already in that mode: the wait below ends at once.
                m_wait_arrived = hardwareId.find(m_mode_pattern) != std::string::npos;
            }
            setConnectCallback(&PavixImpl::modeWatcher, this);
        }
        m_api_p->modeSwitch(hardwareId, value);
        waitForArrival(ModeArrivalWait);
        return PavixOk;
    } catch (const std::exception& e) {
        logLine(T::Error, 0, e.what());
        return PavixErrExecution;
    } catch (...) {
        logLine(T::Error, 0, "unknown exception in modeSwitch()");
        return PavixErrExecution;
    }
}

}  // namespace morvane::pavix
