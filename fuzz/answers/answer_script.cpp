/*
 * Turns a fuzz input into probe answers, and turns a real firmware model's answers back into that
 * same input form. answer_script reads its borrowed byte string forward with one cursor, m_pos.
 * HID, bulk and control requests all share that cursor under m_mutex, so the order of the host's
 * requests decides which chunk each one gets. next and take are the only readers, and they rely on
 * the caller holding the lock. answer_recorder passes each request to its inner model and appends
 * a chunk for each answer: data becomes a Raw chunk, and silence, stall and unplug get their own.
 */
#include "answers/answer_script.h"

#include <algorithm>

namespace pavix_fuzz {

// Takes the lock, so another thread can read this while requests are being answered. The result is
// how many input bytes the requests have used so far.
size_t answer_script::consumed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pos;
}

// Returns false at the end without writing b, so the caller's zero stands. A missing length byte
// therefore reads as n = 0.
bool answer_script::next(uint8_t& b) {
    if (m_pos >= m_size) return false;
    b = m_data[m_pos++];
    return true;
}

// Clamps to what is left: with 5 bytes remaining, take(8) returns 5 and leaves m_pos at m_size.
// Because m_pos never passes m_size, the subtraction cannot wrap.
bytes answer_script::take(size_t n) {
    n = std::min(n, m_size - m_pos);
    bytes b(m_data + m_pos, m_data + m_pos + n);
    m_pos += n;
    return b;
}

std::vector<answer> answer_script::answersTo(const bytes& request) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An empty request gets code 0 for Echo, Wait, Ok and Stale.
    const uint8_t code = request.empty() ? 0 : request[0];
    std::vector<answer> out;
    // At most MaxAnswers (8) chunks are read per request, even when every control byte sets More.
    for (size_t i = 0; i < chunk::MaxAnswers; ++i) {
        uint8_t ctl = 0;
        if (!next(ctl)) break;
        uint8_t n = 0;
        answer a = answer::data({});
        a.exact = (ctl & chunk::Exact) != 0;
        // Only bits 0-2 pick the kind; the bits above are flags. For example, ctl 0x1D is kind 5
        // (Ok) with both More (0x08) and Exact (0x10) set.
        switch (ctl & 0x07) {
        case chunk::Echo:
            next(n);
            a.payload.push_back(code);
            break;
        case chunk::Raw: next(n); break;
        // Silence drops this chunk but keeps any answers already gathered for the same request.
        case chunk::Silence: return out;
        // Stall and Wait read no length byte, so n stays 0 and the take below appends nothing.
        case chunk::Stall: a.what = answer::kind::stall; break;
        case chunk::Wait: a.payload = {code, 0x01}; break;
        case chunk::Ok:
            next(n);
            a.payload = {code, 0x00};
            break;
        case chunk::Stale:
            next(n);
            // XOR with 1 flips the code's lowest bit, so the code never matches the request: 0x60
            // becomes 0x61.
            a.payload = {static_cast<uint8_t>(code ^ 0x01), 0x00};
            break;
        // Unplug ends the list whatever the More bit says, and no length byte is read.
        case chunk::Unplug:
            a.what = answer::kind::disconnect;
            out.push_back(std::move(a));
            return out;
        }
        bytes tail = take(n);
        a.payload.insert(a.payload.end(), tail.begin(), tail.end());
        out.push_back(std::move(a));
        if (!(ctl & chunk::More)) break;
    }
    return out;
}

// Every kind except silence, stall and unplug reads a length byte. Only an IN request takes the n
// bytes, so for an OUT request they stay in the string for the next chunk.
pavix_bench::control_result answer_script::onControl(const pavix_bench::setup_packet& setup, const bytes&) {
    std::lock_guard<std::mutex> lock(m_mutex);
    pavix_bench::control_result r;
    uint8_t ctl = 0;
    if (!next(ctl)) {
        r.no_answer = true;
        return r;
    }
    switch (ctl & 0x07) {
    case chunk::Silence: r.no_answer = true; break;
    case chunk::Stall: r.stall = true; break;
    case chunk::Unplug: r.disconnect = true; break;
    default: {
        uint8_t n = 0;
        next(n);
        if (setup.in()) r.data = take(n);
        break;
    }
    }
    return r;
}

std::vector<answer> answer_recorder::record(std::vector<answer> answers, bool hid) {
    if (answers.empty()) {
        m_out.push_back(chunk::Silence);
        return answers;
    }
    for (size_t i = 0; i < answers.size(); ++i) {
        // Every answer but the last sets More, and a disconnect never does. This matches
        // answersTo, which stops at Unplug.
        const bool more = i + 1 < answers.size() && answers[i].what != answer::kind::disconnect;
        const auto& a = answers[i];
        switch (a.what) {
        // A HID answer not marked exact has its trailing zeros stripped, and it is written without
        // the Exact flag.
        case answer::kind::data: raw(a.payload, more, hid && !a.exact); break;
        case answer::kind::stall: m_out.push_back(chunk::Stall | (more ? chunk::More : 0)); break;
        case answer::kind::disconnect: m_out.push_back(chunk::Unplug); return answers;
        }
    }
    return answers;
}

void answer_recorder::raw(const bytes& payload, bool more, bool padded) {
    // The padding a report gets on its way is not part of the answer; a bulk packet arrives
    // as long as it was sent.
    size_t n = payload.size();
    while (padded && n > 0 && payload[n - 1] == 0) --n;
    // The length is one byte, so a longer payload keeps only its first 255 bytes.
    n = std::min<size_t>(n, 255);
    m_out.push_back(chunk::Raw | (more ? chunk::More : 0));
    m_out.push_back(static_cast<uint8_t>(n));
    m_out.insert(m_out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
}

pavix_bench::control_result answer_recorder::onControl(const pavix_bench::setup_packet& setup, const bytes& out) {
    auto r = m_inner->onControl(setup, out);
    if (r.no_answer) {
        m_out.push_back(chunk::Silence);
    } else if (r.stall) {
        m_out.push_back(chunk::Stall);
    } else if (r.disconnect) {
        m_out.push_back(chunk::Unplug);
    } else {
        m_out.push_back(chunk::Raw);
        m_out.push_back(static_cast<uint8_t>(std::min<size_t>(r.data.size(), 255)));
        m_out.insert(m_out.end(), r.data.begin(), r.data.begin() + std::min<std::ptrdiff_t>(r.data.size(), 255));
    }
    return r;
}

}  // namespace pavix_fuzz
