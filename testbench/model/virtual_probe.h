#pragma once

#include "model/firmware_model.h"
#include "model/probe_desc.h"
#include "model/probe_state.h"
#include "model/scheduler.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace pavix_bench {

// Where answers wait for the host: a HID interface's input reports, a bulk IN endpoint, or
// the serial line.
struct channel {
    enum class kind { hid, bulk, serial };
    kind what = kind::bulk;
    uint8_t id = 0;  // interface number (hid) or endpoint address (bulk)
    bool operator<(const channel& o) const { return what != o.what ? what < o.what : id < o.id; }
    bool operator==(const channel& o) const { return what == o.what && id == o.id; }
    static channel hid(uint8_t iface) { return {kind::hid, iface}; }
    static channel bulk(uint8_t ep) { return {kind::bulk, ep}; }
    static channel serial() { return {kind::serial, 0}; }
};

// A probe on the virtual bus: its description, its firmware model and the answers queued
// for the host. Attachments (in-process objects, umockdev nodes) feed requests in and take
// answers out. Thread-safe; listeners run without the probe's lock held, on the caller's
// thread or the probe's scheduler thread.
class virtual_probe {
public:
    using clock = std::chrono::steady_clock;
    enum class result { data, stall, empty, gone };

    // The probe's state is the model's when it keeps one, else `state`, else a new one.
    virtual_probe(probe_desc desc, std::shared_ptr<firmware_model> model, std::shared_ptr<probe_state> state = nullptr);
    ~virtual_probe();
    virtual_probe(const virtual_probe&) = delete;
    virtual_probe& operator=(const virtual_probe&) = delete;

    const probe_desc& desc() const { return m_desc; }
    firmware_model& model() { return *m_model; }
    // What the probe keeps across re-enumerations; every identity it comes back as shares it.
    const std::shared_ptr<probe_state>& state() const { return m_state; }
    template <class M> M& modelAs() { return dynamic_cast<M&>(*m_model); }

    // Host to probe. false: the probe is gone (or, for bulk, the endpoint is halted).
    bool hidWrite(uint8_t iface, const bytes& report);
    result bulkOut(uint8_t endpoint, const bytes& packet);
    // Standard requests are answered from the description, the rest by the model.
    control_result control(const setup_packet& setup, const bytes& out);
    bool serialWrite(const bytes& data);

    // Probe to host: the next ready answer of `ch`, waiting until `deadline`.
    result take(channel ch, bytes& out, clock::time_point deadline);
    result tryTake(channel ch, bytes& out);
    // Whether an answer is ready now (data or stall).
    bool ready(channel ch);
    void clearHalt(uint8_t endpoint);
    // Drops the answers still queued on `ch`, as a probe reset would (answers scheduled for
    // later included).
    void discard(channel ch);

    bool connected() const { return m_connected.load(); }
    // The probe leaves the bus: waiting reads return `gone` and unplug listeners run (on the
    // scheduler thread).
    void disconnect();
    // The probe leaves the bus now (as disconnect) and comes back as `r.identity` after
    // `r.absent`: the re-enumeration listeners get the returning probe once the unplug
    // listeners have run. Models ask for it with an answer::leaveAndReturn.
    void reenumerate(reenumeration r);
    // The probe this one came back as (kept alive by this one); null before it re-enumerated.
    std::shared_ptr<virtual_probe> successor() const;
    // The last of the probes `p` came back as (`p` itself when it never came back as another).
    static std::shared_ptr<virtual_probe> latest(std::shared_ptr<virtual_probe> p);
    // Pulled out and plugged in again: the probe leaves the bus now (when still on it) and
    // comes back after `absent` as what its state starts (startIdentity: the active valid
    // application, else, or with `hold`, the bootloader), at the same port. Works on a probe
    // that was unplugged, as long as it did not come back as another already; throws
    // std::logic_error then (replug latest(p)).
    void replug(std::chrono::milliseconds absent, bool hold = false);
    // Requests are taken and never answered (a hung firmware).
    void setSilent(bool silent) { m_silent = silent; }
    bool silent() const { return m_silent.load(); }

    // `fn(ch)` runs whenever an answer becomes ready on `ch`. Returns an id for removal.
    int onReady(std::function<void(channel)> fn);
    int onUnplug(std::function<void()> fn);
    // `fn(next, absent)` runs once when the probe has left to come back as `next`; the
    // attachment plugs `next` after `absent`. Runs on the thread that made the probe leave
    // (its scheduler thread for a model's request), without the probe's locks held.
    using reenumeration_listener =
        std::function<void(const std::shared_ptr<virtual_probe>& next, std::chrono::milliseconds absent)>;
    int onReenumerate(reenumeration_listener fn);
    // Returns once no call of that listener is running any more; never call it from inside
    // a listener.
    void removeListener(int id);

    // Round trips seen so far (for statistics and tests).
    size_t requests() const { return m_requests.load(); }

private:
    struct queued {
        answer::kind what;
        bytes payload;
        bool exact;
        clock::time_point ready_at;
    };
    void enqueue(channel ch, std::vector<answer> answers);
    // Makes the successor of a pending re-enumeration and hands it to the listeners.
    void comeBack();
    void notifyReady(channel ch);
    result popLocked(channel ch, bytes& out, clock::time_point now);

    probe_desc m_desc;
    std::shared_ptr<firmware_model> m_model;
    std::shared_ptr<probe_state> m_state;
    std::atomic<bool> m_connected{true};
    std::atomic<bool> m_silent{false};
    std::atomic<size_t> m_requests{0};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<channel, std::deque<queued>> m_queues;
    std::set<uint8_t> m_halted;
    mutable std::mutex m_listener_mutex;
    int m_next_listener = 1;
    std::map<int, std::function<void(channel)>> m_ready_listeners;
    std::map<int, std::function<void()>> m_unplug_listeners;
    std::map<int, reenumeration_listener> m_reenum_listeners;
    std::shared_ptr<const reenumeration> m_returns;   // pending: set by the answer that sends it away
    // The probe keeps what it turned into, so a test holding the first identity can always
    // reach the last one (virtual_probe::latest) and re-plug it.
    std::shared_ptr<virtual_probe> m_successor;
    std::map<int, int> m_inflight;  // listener id -> calls running now
    std::condition_variable m_listener_cv;
    scheduler m_scheduler;  // last: stops before the rest goes away
};

}  // namespace pavix_bench
