/*
 * Simulates a USB probe on a virtual bus. The host calls `hidWrite`, `bulkOut`, `serialWrite` and
 * `control`, which hand each request to the firmware model. The model returns timed answers, and
 * `enqueue` files them into per-channel queues with a ready time. `take`, `tryTake` and `ready`
 * read those queues under `m_mutex`. Leaving the bus works in three steps: `m_returns` holds a
 * pending re-enumeration, `disconnect` runs the unplug listeners, and then `comeBack` builds the
 * successor, which shares this probe's `probe_state`, and hands it to the re-enumeration
 * listeners. Listener maps, `m_returns` and `m_successor` sit under `m_listener_mutex`. Listeners
 * are copied out and run unlocked, and `m_inflight` counts the calls running so `removeListener`
 * can wait for them.
 */
#include "model/virtual_probe.h"

#include "model/generic_probes.h"

namespace pavix_bench {

// State priority is: the model's own state, then the `state` argument, then a fresh
// `probe_state::forProbe` built from the description. Taking the model's state first keeps the
// model and the probe looking at one shared object.
virtual_probe::virtual_probe(probe_desc desc, std::shared_ptr<firmware_model> model, std::shared_ptr<probe_state> state)
    : m_desc(std::move(desc)), m_model(std::move(model)) {
    if (auto* s = dynamic_cast<stateful_model*>(m_model.get())) m_state = s->state();
    if (!m_state) m_state = state ? std::move(state) : probe_state::forProbe(m_desc);
}

virtual_probe::~virtual_probe() = default;

bool virtual_probe::hidWrite(uint8_t iface, const bytes& report) {
    if (!connected()) return false;
    // The request is counted even when silent, so `requests()` also counts round trips that a hung
    // firmware swallowed.
    ++m_requests;
    if (m_silent) return true;
    enqueue(channel::hid(iface), m_model->onHidReport(iface, report));
    return true;
}

virtual_probe::result virtual_probe::bulkOut(uint8_t endpoint, const bytes& packet) {
    if (!connected()) return result::gone;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A halted endpoint refuses the packet before it is counted or shown to the model; only
        // `clearHalt` (for example via CLEAR_FEATURE) lets packets through again.
        if (m_halted.count(endpoint)) return result::stall;
    }
    ++m_requests;
    if (m_silent) return result::data;
    // Answers to an OUT endpoint are queued on the IN endpoint the description pairs with it,
    // which is where `take` on the bulk channel looks.
    enqueue(channel::bulk(m_desc.answerEndpointFor(endpoint)), m_model->onBulkOut(endpoint, packet));
    return result::data;
}

bool virtual_probe::serialWrite(const bytes& data) {
    if (!connected()) return false;
    ++m_requests;
    // Unlike the HID and bulk paths, this path does not check `m_silent`, so serial data is always
    // passed to the model and answered.
    enqueue(channel::serial(), m_model->onSerial(data));
    return true;
}

control_result virtual_probe::control(const setup_packet& s, const bytes& out) {
    control_result r;
    if (!connected()) {
        r.disconnect = true;
        return r;
    }
    // Trims an answer to the host's wLength; for example, a request for 9 bytes of a longer
    // configuration descriptor gets only its first 9 bytes.
    auto clip = [&](bytes b) {
        if (b.size() > s.length) b.resize(s.length);
        return b;
    };
    // Bits 5–6 of bmRequestType give the request type; 0 means a standard request, and only those
    // are answered from the description here.
    const uint8_t type = s.request_type & 0x60;
    if (type == 0) {
        switch (s.request) {
        case 0x06:  // GET_DESCRIPTOR
            // Only a device-recipient IN request is served here; anything else falls out of the
            // inner switch and stalls.
            if ((s.request_type & 0x1F) != 0 || !s.in()) break;
            // The high byte of wValue is the descriptor type (1 device, 2 configuration, 3
            // string), and the low byte is the string index.
            switch (s.value >> 8) {
            case 1: r.data = clip(deviceDescriptor(m_desc)); return r;
            case 2: r.data = clip(configDescriptor(m_desc)); return r;
            case 3: {
                bytes d = stringDescriptor(m_desc, uint8_t(s.value & 0xFF));
                // A string index the description does not know gives an empty descriptor, which is
                // answered with a stall.
                if (d.empty()) break;
                r.data = clip(std::move(d));
                return r;
            }
            default: break;
            }
            r.stall = true;
            return r;
        case 0x00:  // GET_STATUS
            if (s.in()) {
                r.data = clip({0, 0});
                return r;
            }
            break;
        case 0x08:  // GET_CONFIGURATION
            if (s.in()) {
                r.data = clip({1});
                return r;
            }
            break;
        case 0x0A:  // GET_INTERFACE
            if (s.in()) {
                r.data = clip({0});
                return r;
            }
            break;
        case 0x01:  // CLEAR_FEATURE(ENDPOINT_HALT)
            // Only an endpoint-recipient request (recipient 2) clears a halt, using wIndex as the
            // endpoint address; other recipients are acknowledged without effect.
            if ((s.request_type & 0x1F) == 2) clearHalt(uint8_t(s.index));
            return r;
        case 0x09:  // SET_CONFIGURATION
        case 0x0B:  // SET_INTERFACE
            return r;
        default: break;
        }
        // Standard requests the description has no answer for go to the model too (a
        // firmware may know a BOS or a qualifier); the generic one stalls them.
    }
    // Only requests that reach the model count as round trips; standard requests answered from the
    // description above are not counted.
    ++m_requests;
    r = m_model->onControl(s, out);
    if (r.disconnect) {
        // The flag drops at once so the caller's next request already sees the probe gone. The
        // listener-running `disconnect` is deferred to the scheduler thread, so listeners never
        // run inside the caller's control transfer.
        m_connected = false;
        m_cv.notify_all();
        m_scheduler.soon([this] { disconnect(); });
    }
    return r;
}

void virtual_probe::discard(channel ch) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queues[ch].clear();
}

void virtual_probe::enqueue(channel ch, std::vector<answer> answers) {
    // Delays accumulate: answers with delays 0, 0, 5 ms and 0 get ready times now, now, now+5 ms
    // and now+5 ms.
    auto when = clock::now();
    std::vector<clock::time_point> later;
    size_t now_ready = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto& q = m_queues[ch];
        for (auto& a : answers) {
            when += a.delay;
            if (a.what == answer::kind::disconnect) {
                auto returns = a.returns;
                m_scheduler.at(when, [this, returns] {
                    if (returns) {
                        std::lock_guard<std::mutex> l(m_listener_mutex);
                        if (!m_returns && connected()) m_returns = returns;
                    }
                    disconnect();
                });
                break;  // nothing comes after an unplug
            }
            q.push_back(queued{a.what, std::move(a.payload), a.exact, when});
            // Only the leading zero-delay answers are announced right away. Once one answer is
            // delayed, every later answer, even one with zero delay, is announced by the scheduler
            // at its cumulative time.
            if (a.delay.count() == 0 && later.empty()) ++now_ready;
            else later.push_back(when);
        }
    }
    m_cv.notify_all();
    for (size_t i = 0; i < now_ready; ++i) notifyReady(ch);
    // Each scheduled announcement also wakes `take` waiters, because the front answer only becomes
    // poppable once its ready time has passed.
    for (auto t : later) m_scheduler.at(t, [this, ch] { notifyReady(ch); m_cv.notify_all(); });
}

void virtual_probe::notifyReady(channel ch) {
    std::vector<std::pair<int, std::function<void(channel)>>> fns;
    {
        std::lock_guard<std::mutex> lock(m_listener_mutex);
        // Each listener is marked in flight before the lock drops; `removeListener` waits for this
        // count, so a listener removed meanwhile still finishes this call.
        for (auto& [id, fn] : m_ready_listeners) {
            fns.emplace_back(id, fn);
            ++m_inflight[id];
        }
    }
    for (auto& [id, fn] : fns) {
        fn(ch);
        std::lock_guard<std::mutex> lock(m_listener_mutex);
        if (--m_inflight[id] == 0) m_inflight.erase(id);
        m_listener_cv.notify_all();
    }
}

virtual_probe::result virtual_probe::popLocked(channel ch, bytes& out, clock::time_point now) {
    // A halt stalls every read of that endpoint until it is cleared, whatever is queued.
    if (ch.what == channel::kind::bulk && m_halted.count(ch.id)) return result::stall;
    auto it = m_queues.find(ch);
    if (it == m_queues.end() || it->second.empty() || it->second.front().ready_at > now) {
        // Answers that are already ready are still handed out after a disconnect; `gone` is
        // reported only when nothing is ready and the probe has left.
        return connected() ? result::empty : result::gone;
    }
    queued q = std::move(it->second.front());
    it->second.pop_front();
    if (q.what == answer::kind::stall) {
        // A stall answer on a bulk channel halts the endpoint, so later reads and writes stall
        // until `clearHalt` is called.
        if (ch.what == channel::kind::bulk) m_halted.insert(ch.id);
        return result::stall;
    }
    out = std::move(q.payload);
    // HID input reports are padded with zeros to 64 bytes unless the answer is exact; for example,
    // a 3-byte payload comes out as 64 bytes.
    if (ch.what == channel::kind::hid && !q.exact && out.size() < 64) out.resize(64, 0);
    return result::data;
}

virtual_probe::result virtual_probe::take(channel ch, bytes& out, clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        auto now = clock::now();
        result r = popLocked(ch, out, now);
        if (r != result::empty || now >= deadline) return r;
        auto until = deadline;
        auto it = m_queues.find(ch);
        // Sleeps until the deadline or until the front answer becomes ready, whichever comes
        // first; `enqueue` and `disconnect` also wake it early.
        if (it != m_queues.end() && !it->second.empty() && it->second.front().ready_at < until)
            until = it->second.front().ready_at;
        m_cv.wait_until(lock, until);
    }
}

virtual_probe::result virtual_probe::tryTake(channel ch, bytes& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return popLocked(ch, out, clock::now());
}

bool virtual_probe::ready(channel ch) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A halted bulk endpoint counts as ready because a read would return a stall at once.
    if (ch.what == channel::kind::bulk && m_halted.count(ch.id)) return true;
    auto it = m_queues.find(ch);
    return it != m_queues.end() && !it->second.empty() && it->second.front().ready_at <= clock::now();
}

void virtual_probe::clearHalt(uint8_t endpoint) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_halted.erase(endpoint);
}

void virtual_probe::disconnect() {
    bool was = m_connected.exchange(false);
    m_cv.notify_all();
    // The unplug listeners run once, even when the model unplugged first from a control request.
    (void)was;
    std::map<int, std::function<void()>> fns;
    {
        std::lock_guard<std::mutex> lock(m_listener_mutex);
        // Swapping the map out empties it, so each unplug listener runs at most once, even when
        // `disconnect` is reached both from `control` and from the scheduler.
        fns.swap(m_unplug_listeners);
        for (auto& [id, fn] : fns) ++m_inflight[id];
    }
    for (auto& [id, fn] : fns) {
        fn();
        std::lock_guard<std::mutex> lock(m_listener_mutex);
        if (--m_inflight[id] == 0) m_inflight.erase(id);
        m_listener_cv.notify_all();
    }

    // Runs last so the successor is made only after every unplug listener has detached the old
    // identity.
    comeBack();
}

void virtual_probe::comeBack() {
    // A re-enumeration: the probe that comes back is made once, after the old one is gone
    // from every attachment (so the same port is free for it).
    std::shared_ptr<const reenumeration> returns;
    {
        std::lock_guard<std::mutex> lock(m_listener_mutex);
        // Taking `m_returns` out means a second `comeBack` finds nothing and returns, so only one
        // successor is made per pending re-enumeration.
        returns.swap(m_returns);
    }
    if (!returns) return;
    std::shared_ptr<firmware_model> model = returns->model;
    if (auto* s = dynamic_cast<stateful_model*>(model.get()); s && s->state() != m_state) {
        // A firmware that made its successor's model itself made it a probe of its own: the
        // same probe comes back, with its flash and modes, running what that identity runs.
        auto theirs = s->state();
        {
            std::scoped_lock lock(theirs->mutex, m_state->mutex);
            // The successor's state has its family list copied into this probe's state only when
            // this probe's state has none.
            if (!m_state->families && theirs->families) m_state->families = theirs->families;
        }
        // The model is rebuilt around this probe's own state, so the successor keeps flash and
        // mode instead of those of the state its firmware made.
        model = familyModel(returns->identity, m_state);
    }
    auto next = makeProbe(returns->identity, model, m_state);
    // When the shared state's `arrived` reports true for the new description, the successor starts
    // silent and takes requests without answering.
    if (next->state()->arrived(next->desc())) next->setSilent(true);
    std::map<int, reenumeration_listener> rfns;
    {
        std::lock_guard<std::mutex> lock(m_listener_mutex);
        // The successor is published before the listeners run, so `latest()` called from inside a
        // listener already reaches it.
        m_successor = next;
        rfns.swap(m_reenum_listeners);
        for (auto& [id, fn] : rfns) ++m_inflight[id];
    }
    for (auto& [id, fn] : rfns) {
        fn(next, returns->absent);
        std::lock_guard<std::mutex> lock(m_listener_mutex);
        if (--m_inflight[id] == 0) m_inflight.erase(id);
        m_listener_cv.notify_all();
    }
}

void virtual_probe::reenumerate(reenumeration r) {
    {
        std::lock_guard<std::mutex> lock(m_listener_mutex);
        // A second request, or one after the probe left, is ignored; the first pending
        // re-enumeration wins.
        if (m_returns || !connected()) return;  // it left already
        m_returns = std::make_shared<const reenumeration>(std::move(r));
    }
    disconnect();
}

std::shared_ptr<virtual_probe> virtual_probe::successor() const {
    std::lock_guard<std::mutex> lock(m_listener_mutex);
    return m_successor;
}

std::shared_ptr<virtual_probe> virtual_probe::latest(std::shared_ptr<virtual_probe> p) {
    // Follows the successor chain; for example, first → bootloader → application returns the
    // application probe.
    while (p)
        if (auto q = p->successor()) p = std::move(q);
        else break;
    return p;
}

void virtual_probe::replug(std::chrono::milliseconds absent, bool hold) {
    reenumeration r;
    try {
        r.identity = m_state->startIdentity(hold);
    } catch (const std::exception&) {
        // When `startIdentity` throws, the probe returns with its current description.
        r.identity = m_desc;  // a place the database does not know: the same identity again
    }
    r.absent = absent;
    {
        std::lock_guard<std::mutex> lock(m_listener_mutex);
        // Each probe is replaced at most once, so replugging the same object twice throws; callers
        // replug `latest()` instead.
        if (m_returns || m_successor) throw std::logic_error("the probe came back as another already");
        m_returns = std::make_shared<const reenumeration>(std::move(r));
    }
    if (connected()) {
        disconnect();  // leaves, then comes back
    } else {
        // After whatever leaving is still under way on the probe's thread (a model's unplug
        // answer runs there), so the old identity is off every attachment first.
        m_scheduler.soon([this] { comeBack(); });
    }
}

int virtual_probe::onReenumerate(reenumeration_listener fn) {
    std::lock_guard<std::mutex> lock(m_listener_mutex);
    int id = m_next_listener++;
    m_reenum_listeners[id] = std::move(fn);
    return id;
}

int virtual_probe::onReady(std::function<void(channel)> fn) {
    std::lock_guard<std::mutex> lock(m_listener_mutex);
    int id = m_next_listener++;
    m_ready_listeners[id] = std::move(fn);
    return id;
}

int virtual_probe::onUnplug(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(m_listener_mutex);
    int id = m_next_listener++;
    m_unplug_listeners[id] = std::move(fn);
    return id;
}

void virtual_probe::removeListener(int id) {
    std::unique_lock<std::mutex> lock(m_listener_mutex);
    m_ready_listeners.erase(id);
    m_unplug_listeners.erase(id);
    m_reenum_listeners.erase(id);
    // Every listener loop signals `m_listener_cv` after each call, so this wait ends once the last
    // running call of `id` returns.
    m_listener_cv.wait(lock, [&] { return m_inflight.count(id) == 0; });
}

}  // namespace pavix_bench
