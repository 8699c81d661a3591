/*
 * Holds the bus state in one shared impl that probe callbacks reach only through weak pointers, so
 * a callback that fires after the bus is gone does nothing. plug checks the port, registers unplug
 * and re-enumerate listeners on the probe, marks it present but still announcing, runs the arrival
 * listeners, and only then lets find and waitFor see it. left takes a probe out of present, runs
 * the removal listeners and hands the last reference to the timer thread. The destructor sets
 * closing, stops the timer, takes our listeners off every probe still alive and finally drops the
 * parked probes.
 */
#include "inproc/inproc_bus.h"

#include "model/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace pavix_bench {

// Shared ownership plus shared_from_this lets plug give the probe's listeners a weak_ptr rather
// than a raw pointer to the bus.
struct inproc_bus::impl : std::enable_shared_from_this<inproc_bus::impl> {
    struct known {
        std::weak_ptr<virtual_probe> probe;
        int unplug_id = 0;
        int reenum_id = 0;
    };

    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::vector<probe_ptr> present;
    std::set<const virtual_probe*> announcing;  // present, arrival listeners still running
    std::vector<known> seen;  // every probe plugged, to drop our listeners at the end
    std::map<int, listener> arrival, removal;
    // Counts, per listener id, the calls now running outside the lock. An id is erased at zero,
    // and removeListener waits on listener_cv until its id is absent.
    std::map<int, int> inflight;
    std::condition_variable listener_cv;
    int next_id = 1;
    size_t arrived = 0, removed = 0;
    bool closing = false;
    std::unique_ptr<scheduler> timer = std::make_unique<scheduler>();
    // Probes that left while the bus was closing: let go in the bus's destructor, on its
    // thread, once no listener of ours runs any more.
    std::vector<probe_ptr> parked;

    // Copies the listeners under the lock and calls them without it. A listener removed after the
    // copy still runs this once, but its inflight count, raised before the lock is dropped, keeps
    // removeListener waiting until the call ends.
    void notify(bool arrival_event, const probe_ptr& p) {
        std::vector<std::pair<int, listener>> fns;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto& [id, fn] : arrival_event ? arrival : removal) {
                fns.emplace_back(id, fn);
                ++inflight[id];
            }
        }
        for (auto& [id, fn] : fns) {
            fn(p);
            std::lock_guard<std::mutex> lock(mutex);
            if (--inflight[id] == 0) inflight.erase(id);
            listener_cv.notify_all();
        }
    }

    void plug(probe_ptr p) {
        if (!p->connected()) throw std::invalid_argument("probe has left the bus");
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A closing bus drops the probe without an exception, so a delayed re-enumeration that
            // fires during shutdown does not throw on the timer thread.
            if (closing) return;
            for (const auto& q : present) {
                if (q == p) throw std::logic_error("probe already plugged");
                // Two probes conflict when both bus and port path match. Re-plugging the same
                // probe is a logic error, not a port clash.
                if (q->desc().bus == p->desc().bus && q->desc().ports == p->desc().ports)
                    throw std::invalid_argument("port " + p->desc().sysName() + " is taken");
            }
            std::weak_ptr<impl> weak = shared_from_this();
            const virtual_probe* key = p.get();
            known k;
            k.probe = p;
            // Only the raw pointer is captured: a shared_ptr stored in the probe's own listener
            // would keep that probe alive.
            k.unplug_id = p->onUnplug([weak, key] {
                if (auto self = weak.lock()) self->left(key);
            });
            k.reenum_id = p->onReenumerate([weak](const probe_ptr& next, std::chrono::milliseconds absent) {
                auto self = weak.lock();
                if (!self) return;
                std::lock_guard<std::mutex> lock(self->mutex);
                // A null timer means the destructor has already taken it, so the successor is
                // never scheduled.
                if (self->closing || !self->timer) return;
                self->timer->at(scheduler::clock::now() + absent, [weak, next] {
                    auto s = weak.lock();
                    if (!s) return;
                    // The place may have been taken meanwhile; the probe then stays away.
                    try {
                        // The successor arrives on the timer thread after the absence the probe
                        // reported. Any plug failure, such as a taken port, is swallowed.
                        s->plug(next);
                    } catch (const std::exception&) {
                    }
                });
            });
            // Entries for probes that no longer exist are pruned here, so seen does not grow with
            // every plug and re-plug.
            seen.erase(std::remove_if(seen.begin(), seen.end(), [](const known& s) { return s.probe.expired(); }),
                       seen.end());
            seen.push_back(k);
            present.push_back(p);
            // find and waitFor skip announcing probes, so a waiter never gets a probe whose
            // arrival listeners have not finished.
            announcing.insert(p.get());
            ++arrived;
        }
        // Waiters see the probe once the arrival listeners have run.
        notify(true, p);
        {
            std::lock_guard<std::mutex> lock(mutex);
            announcing.erase(p.get());
        }
        cv.notify_all();
    }

    // May run twice for one probe, from its unplug listener and from unplug(). The second call
    // finds nothing in present and returns early.
    void left(const virtual_probe* key) {
        probe_ptr gone;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto it = present.begin(); it != present.end(); ++it)
                if (it->get() == key) {
                    gone = *it;
                    present.erase(it);
                    ++removed;
                    break;
                }
        }
        if (!gone) return;
        cv.notify_all();
        notify(false, gone);
        // This runs on the leaving probe's own thread, which must not drop the last
        // reference (its destructor joins that thread): the bus's timer lets go of it.
        std::lock_guard<std::mutex> lock(mutex);
        // The lambda owns the last reference, so the probe is destroyed on the timer thread.
        // Without a timer it waits in parked for the destructor.
        if (timer)
            timer->soon([g = std::move(gone)] {});
        else
            parked.push_back(std::move(gone));
    }

    // The caller must hold mutex. A pid of 0 matches any PID.
    probe_ptr findLocked(const std::string& serial, uint16_t pid) const {
        for (const auto& p : present)
            if (!announcing.count(p.get()) && p->desc().serial == serial && (pid == 0 || p->desc().pid == pid)) return p;
        return nullptr;
    }
};

inproc_bus::inproc_bus() : m_impl(std::make_shared<impl>()) {}

inproc_bus::~inproc_bus() {
    std::unique_ptr<scheduler> timer;
    std::vector<impl::known> seen;
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        m_impl->closing = true;
        timer.swap(m_impl->timer);
        seen.swap(m_impl->seen);
    }
    timer.reset();  // pending arrivals are dropped; a running one finds the bus closing
    // Detaching our listeners here means no probe calls into impl after the bus is gone. Probes
    // already destroyed are skipped through the weak pointer.
    for (auto& k : seen) {
        if (auto p = k.probe.lock()) {
            p->removeListener(k.unplug_id);
            p->removeListener(k.reenum_id);
        }
    }
    // Parked probes are moved out under the lock and destroyed when this local goes out of scope
    // at the end of the destructor, with the lock no longer held.
    std::vector<probe_ptr> parked;
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        parked.swap(m_impl->parked);
    }
}

void inproc_bus::plug(probe_ptr probe) { m_impl->plug(std::move(probe)); }

void inproc_bus::unplug(const virtual_probe& probe) {
    probe_ptr p;
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        for (const auto& q : m_impl->present)
            if (q.get() == &probe) p = q;
    }
    if (!p) return;
    p->disconnect();       // our unplug listener removes it
    m_impl->left(p.get());  // and when the probe had left already, so do we
}

bool inproc_bus::present(const virtual_probe& probe) const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    for (const auto& q : m_impl->present)
        if (q.get() == &probe) return true;
    return false;
}

std::vector<inproc_bus::probe_ptr> inproc_bus::probes() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->present;
}

inproc_bus::probe_ptr inproc_bus::find(const std::string& serial, uint16_t pid) const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->findLocked(serial, pid);
}

inproc_bus::probe_ptr inproc_bus::waitFor(const std::string& serial, uint16_t pid,
                                          std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    probe_ptr found;
    // The predicate stores each match in found. On timeout found stays null, and a probe still
    // announcing counts as absent.
    m_impl->cv.wait_for(lock, timeout, [&] { return (found = m_impl->findLocked(serial, pid)) != nullptr; });
    return found;
}

std::shared_ptr<inproc_usbdevice> inproc_bus::device(const probe_ptr& probe, uint8_t interface_number) {
    return std::make_shared<inproc_usbdevice>(probe, interface_number);
}

int inproc_bus::onArrival(listener fn) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // A single counter serves both maps, so an id names exactly one listener and removeListener
    // can erase it from both.
    int id = m_impl->next_id++;
    m_impl->arrival[id] = std::move(fn);
    return id;
}

int inproc_bus::onRemoval(listener fn) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    int id = m_impl->next_id++;
    m_impl->removal[id] = std::move(fn);
    return id;
}

void inproc_bus::removeListener(int id) {
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    m_impl->arrival.erase(id);
    m_impl->removal.erase(id);
    // Erasing first means no new call of this listener can start, so the wait only covers calls
    // already copied by notify.
    m_impl->listener_cv.wait(lock, [&] { return m_impl->inflight.count(id) == 0; });
}

size_t inproc_bus::arrivals() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->arrived;
}

size_t inproc_bus::removals() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->removed;
}

}  // namespace pavix_bench
