#pragma once

#include <string>

namespace morvane::devices {

// The host-wide lock on a port, held while this process probes what is behind it. The key is
// the port name (the hardware ID a serial device gets), so a port another process has opened
// as a device is refused, and so is one this process holds: a probe must never write to a
// line someone is using. Taken without waiting; refused also when the lock cannot be checked.
// Only a lock this object took is released, by its own key: the keys of opened devices stay.
class port_probe_lock {
public:
    explicit port_probe_lock(std::string port);
    ~port_probe_lock();
    port_probe_lock(const port_probe_lock&) = delete;
    port_probe_lock& operator=(const port_probe_lock&) = delete;

    bool owns() const { return m_owned; }
    explicit operator bool() const { return m_owned; }
    // Why the lock was refused when it could not be checked; empty otherwise.
    const std::string& error() const { return m_error; }

private:
    std::string m_port;
    bool m_owned = false;
    std::string m_error;
};

}  // namespace morvane::devices
