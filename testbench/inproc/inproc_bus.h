#pragma once

#include "inproc/inproc_device.h"
#include "model/virtual_probe.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pavix_bench {

// The in-process bus: the probes present now, with arrival and removal listeners. A probe
// that leaves to re-enumerate (a mode switch, a bootloader starting the application) is
// removed at once and its successor arrives after the absence its model asked for, so a test
// sees the old device objects fail (the old probe is gone) and gets the new probe here.
//
// Thread-safe. Listeners run without the bus lock held, on the thread that plugged or
// unplugged (the bus's own timer thread for delayed arrivals, a probe's thread when it
// leaves by itself).
class inproc_bus {
public:
    using probe_ptr = std::shared_ptr<virtual_probe>;
    using listener = std::function<void(const probe_ptr&)>;

    inproc_bus();
    ~inproc_bus();
    inproc_bus(const inproc_bus&) = delete;
    inproc_bus& operator=(const inproc_bus&) = delete;

    // Arrival now. Throws std::invalid_argument when the probe's port is taken.
    void plug(probe_ptr probe);
    // Removal: the probe leaves the bus (its device objects fail from now on).
    void unplug(const virtual_probe& probe);
    bool present(const virtual_probe& probe) const;
    std::vector<probe_ptr> probes() const;
    // The present probe with this serial number (and PID, unless 0), or null.
    probe_ptr find(const std::string& serial, uint16_t pid = 0) const;
    // Waits until such a probe is present, for at most `timeout`; null when none came.
    probe_ptr waitFor(const std::string& serial, uint16_t pid, std::chrono::milliseconds timeout) const;

    // Device objects of a probe's interface, as the hardware managers hand them out.
    static std::shared_ptr<inproc_usbdevice> device(const probe_ptr& probe, uint8_t interface_number);

    int onArrival(listener fn);
    int onRemoval(listener fn);
    // Returns once no call of that listener runs any more; never call it from a listener.
    void removeListener(int id);

    // Arrivals and removals so far (re-enumerations included).
    size_t arrivals() const;
    size_t removals() const;

    struct impl;

private:
    std::shared_ptr<impl> m_impl;
};

}  // namespace pavix_bench
