/*
 * Implements the scriptable generic firmware. Every HID report, bulk packet or serial chunk goes
 * through exchange(), which logs the request, takes at most one queued fault (a per-code one from
 * scriptOn before the shared queue of script), asks answersFor() for the undisturbed answers and
 * rewrites the last of them as the fault says. Control requests take their own path in onControl
 * and draw only from the shared queue. Handlers, control blobs, fault queues and all records sit
 * behind one mutex, so tests can script and inspect while the attachment's threads call in.
 */
#include "model/generic_model.h"

#include <stdexcept>

namespace pavix_bench {

namespace {
// Sets the gap before one answer of a wait or stale burst; with interval 0 the whole burst arrives
// at once.
answer paced(answer a, unsigned interval_ms) {
    a.delay = std::chrono::milliseconds(interval_ms);
    return a;
}

// Ordered as the fault::kind enumerators, since both lookups convert by index: faultName casts the
// kind to an index, faultKindFromName casts the found index back.
const char* const kFaultNames[] = {"none", "no_answer", "delay", "wait", "wrong_code", "short_answer", "stall",
                                   "disconnect", "stale"};
}

const char* faultName(fault::kind k) { return kFaultNames[static_cast<int>(k)]; }

// A name that matches none of the entries throws rather than falling back to none.
fault::kind faultKindFromName(const std::string& name) {
    for (int i = 0; i < int(sizeof kFaultNames / sizeof kFaultNames[0]); ++i)
        if (name == kFaultNames[i]) return static_cast<fault::kind>(i);
    throw std::invalid_argument("unknown fault: " + name);
}

void generic_model::on(uint8_t code, handler h) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handlers[code] = std::move(h);
}

void generic_model::reply(uint8_t code, bytes a) {
    // The lambda holds its own copy of the packet, so every call returns the same bytes whatever
    // the request was.
    on(code, [a](const bytes&) { return a; });
}

void generic_model::script(fault f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back(f);
}

void generic_model::script(std::initializer_list<fault> faults) {
    for (const auto& f : faults) script(f);
}

void generic_model::scriptOn(uint8_t code, fault f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // operator[] creates a code's queue on first use; a queue emptied later stays in the map, and
    // exchange treats it as absent.
    m_code_faults[code].push_back(f);
}

size_t generic_model::pendingFaults() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = m_faults.size();
    for (const auto& [code, queue] : m_code_faults) n += queue.size();
    return n;
}

void generic_model::controlIn(uint8_t request, bytes data) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_control_in[request] = std::move(data);
}

std::vector<bytes> generic_model::received() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

size_t generic_model::receivedCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received.size();
}

// Example: request {0x10, 0xAA, 0xBB} with no handler gives {0x10, 0x00, 0xBB}; a one-byte request
// {0x10} is padded to {0x10, 0x00}. Runs with m_mutex held, so a handler that calls a locking
// member of this model would lock it again.
bytes generic_model::answerFor(const bytes& request) {
    if (request.empty()) return {};
    auto it = m_handlers.find(request[0]);
    if (it != m_handlers.end()) return it->second(request);
    bytes a(request);
    if (a.size() < 2) a.resize(2);
    a[1] = 0x00;
    return a;
}

std::vector<answer> generic_model::answersFor(const bytes& request, const origin& from) {
    return {answer::data(from.what == origin::kind::serial ? request : answerFor(request))};
}

// The request is logged before any fault is picked, so received() also lists requests that a fault
// swallows.
std::vector<answer> generic_model::exchange(const bytes& request, const origin& from) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.push_back(request);
    fault f;
    // A per-code fault wins; when one is taken, the head of the shared queue stays for a later
    // request. An empty request never matches a code.
    auto coded = request.empty() ? m_code_faults.end() : m_code_faults.find(request[0]);
    if (coded != m_code_faults.end() && !coded->second.empty()) {
        f = coded->second.front();
        coded->second.pop_front();
    } else if (!m_faults.empty()) {
        f = m_faults.front();
        m_faults.pop_front();
    }
    // The fault taken above is used up even when the plan turns out empty or ends in a disconnect.
    std::vector<answer> plan = answersFor(request, from);
    if (plan.empty()) return plan;  // the firmware stays silent whatever was scripted
    // A probe that leaves (a mode switch) sends nothing a fault could disturb.
    if (plan.back().what != answer::kind::data) return plan;
    // Progress answers the firmware sends first stay in front of the disturbed last one.
    answer last = std::move(plan.back());
    plan.pop_back();
    bytes a = std::move(last.payload);
    std::vector<answer> out;
    switch (f.what) {
    case fault::kind::none:
        out.push_back(answer::data(std::move(a)));
        break;
    case fault::kind::no_answer:
        // Drops the progress answers as well, so the host gets nothing at all.
        return {};
    case fault::kind::delay: {
        answer x = answer::data(std::move(a));
        x.delay = std::chrono::milliseconds(f.param);
        out.push_back(std::move(x));
        break;
    }
    case fault::kind::wait: {
        // Example: answer {0x10, 0x00, 0x42} with waits(2) gives {0x10, 0x01, 0x42} twice, then
        // the real answer, each paced by interval_ms.
        bytes w(a);
        if (w.size() < 2) w.resize(2);
        w[1] = 0x01;
        for (unsigned i = 0; i < f.param; ++i) out.push_back(paced(answer::data(w), f.interval_ms));
        out.push_back(paced(answer::data(std::move(a)), f.interval_ms));
        break;
    }
    case fault::kind::stale: {
        // What a probe still had queued from earlier commands: another code, status 0x00.
        bytes s(a);
        if (s.empty()) s.push_back(0);
        // Flipping every bit means a stale answer never carries the request's code; example: code
        // 0x10 becomes 0xEF, and an empty answer becomes the single byte 0xFF.
        s[0] = uint8_t(s[0] ^ 0xFF);
        if (s.size() > 1) s[1] = 0x00;
        for (unsigned i = 0; i < f.param; ++i) out.push_back(paced(answer::data(s), f.interval_ms));
        out.push_back(paced(answer::data(std::move(a)), f.interval_ms));
        break;
    }
    case fault::kind::wrong_code:
        if (a.empty()) a.push_back(0);
        a[0] = uint8_t(a[0] ^ 0xFF);
        out.push_back(answer::data(std::move(a)));
        break;
    case fault::kind::short_answer: {
        // Keeps `param` bytes (1 when param is 0), no more than the answer has and at least one;
        // example: param 3 on a 10-byte answer leaves 3. An empty answer grows to one zero byte.
        // Marking it exact keeps HID delivery from padding it back to the report size.
        a.resize(std::max(1u, std::min<unsigned>(f.param ? f.param : 1, unsigned(a.size()))));
        answer x = answer::data(std::move(a));
        x.exact = true;
        out.push_back(std::move(x));
        break;
    }
    case fault::kind::stall:
        // Stall and disconnect replace the whole plan, progress answers included, and carry no
        // re-enumeration.
        return {answer{answer::kind::stall, {}, {}, false, nullptr}};
    case fault::kind::disconnect:
        return {answer{answer::kind::disconnect, {}, {}, false, nullptr}};
    }
    // Every case that reaches this point pushed at least one answer, so front() below is valid.
    if (last.exact)
        for (auto& x : out) x.exact = true;
    // The firmware's own pacing of the last answer comes before whatever the fault adds.
    out.front().delay += last.delay;
    plan.insert(plan.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
    return plan;
}

std::vector<answer> generic_model::onHidReport(uint8_t iface, const bytes& report) {
    return exchange(report, origin{origin::kind::hid, iface});
}

std::vector<answer> generic_model::onBulkOut(uint8_t endpoint, const bytes& packet) {
    return exchange(packet, origin{origin::kind::bulk, endpoint});
}

std::vector<answer> generic_model::onSerial(const bytes& data) { return exchange(data, origin{origin::kind::serial, 0}); }

void generic_model::onLineSettings(const line_settings& settings) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(settings);
}

line_settings generic_model::lineSettings() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines.empty() ? line_settings{} : m_lines.back();
}

std::vector<line_settings> generic_model::lineHistory() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

control_result generic_model::onControl(const setup_packet& setup, const bytes& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    control_result r;
    // Only OUT data is logged; an IN request adds nothing to received().
    if (!setup.in()) m_received.push_back(out);
    fault f;
    // Per-code faults are never consulted here; they wait for a command packet.
    if (!m_faults.empty()) {
        f = m_faults.front();
        m_faults.pop_front();
    }
    if (f.what == fault::kind::stall) r.stall = true;
    else if (f.what == fault::kind::disconnect) r.disconnect = true;
    else if (f.what == fault::kind::no_answer) r.no_answer = true;
    else if (f.what == fault::kind::delay) r.delay = std::chrono::milliseconds(f.param);
    if (setup.in() && !r.stall) {
        auto it = m_control_in.find(setup.request);
        // A missing blob stalls only a standard request (type bits of bmRequestType zero); class
        // and vendor requests without one complete with no data.
        if (it == m_control_in.end()) r.stall = (setup.request_type & 0x60) == 0;
        else r.data = it->second;
        if (r.data.size() > setup.length) r.data.resize(setup.length);
        if (f.what == fault::kind::short_answer && !r.data.empty()) r.data.resize(std::max(1u, f.param));
    }
    return r;
}

}  // namespace pavix_bench
