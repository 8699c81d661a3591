#include "DeviceMgr/devices/port_probe_lock.h"

#include "Platform/interprocess_manager.h"

#include <exception>
#include <utility>

namespace morvane::devices {

using util::interprocess_manager;

port_probe_lock::port_probe_lock(std::string port) : m_port(std::move(port)) {
    try {
        auto& ipc = interprocess_manager::instance();
        // lockDevice refuses a key this process holds already, so an opened device keeps it.
        m_owned = ipc.lockDevice(m_port);
    } catch (const std::exception& e) {
        m_error = e.what();
        m_owned = false;
    } catch (...) {
        m_error = "unknown error";
        m_owned = false;
    }
}

port_probe_lock::~port_probe_lock() {
    if (!m_owned) return;
    try {
        interprocess_manager::instance().releaseDeviceLock(m_port);
    } catch (...) {
        // The lock file goes with the process at the latest.
    }
}

}  // namespace morvane::devices
