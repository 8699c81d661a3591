/*
 * Simulates the general CMSIS-DAP commands of a probe: answer() takes one packet under the mutex,
 * logs it, and builds the reply from the DAP_Info values, the port settings and the scripted
 * overrides. The setters fill the maps and settings that answer() reads. The script maps change
 * byte 1 or silence a reply until clearScripts(). The record accessors copy out what answer()
 * logged. Every public method locks m_mutex, so a test thread can configure and read while the
 * firmware thread answers; infoAnswer() takes no lock and runs inside answer()'s.
 */
#include "model/cmsisdap_responder.h"

#include <algorithm>

namespace pavix_bench {

// The widths given here become the DAP_Info length byte: packet size 64 in two bytes answers
// [0x00, 2, 0x40, 0x00].
cmsisdap_responder::cmsisdap_responder() {
    setString(kVendor, "Morvane");
    setString(kProduct, "Virtual CMSIS-DAP");
    setString(kSerial, "VCD0001");
    setString(kFirmwareVersion, "2.1.0");
    setNumber(kCapabilities, 0x03, 1);
    setNumber(kTraceBufferSize, 0, 4);
    setNumber(kPacketCount, 1, 1);
    setNumber(kPacketSize, 64, 2);
}

// The stored bytes end with the NUL, so "2.1.0" is kept as six bytes and DAP_Info reports length
// 6.
void cmsisdap_responder::setString(uint8_t id, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    bytes b(text.begin(), text.end());
    b.push_back(0);
    m_values[id] = value{std::move(b)};
}

void cmsisdap_responder::setNumber(uint8_t id, uint32_t v, uint8_t width) {
    std::lock_guard<std::mutex> lock(m_mutex);
    bytes b;
    // Little-endian: 0x1234 with width 2 gives 0x34, 0x12, and width 1 keeps only the low byte, so
    // 0x1FF becomes 0xFF.
    for (unsigned i = 0; i < width && i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    // A width over 4 still claims its length; the bytes past the number are 0.
    for (unsigned i = 4; i < width; ++i) b.push_back(0);
    m_values[id] = value{std::move(b)};
}

void cmsisdap_responder::clearValue(uint8_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_values.erase(id);
}

void cmsisdap_responder::setDefaultPort(uint8_t port) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_default_port = port;
}

void cmsisdap_responder::setPorts(uint8_t mask) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ports = mask;
}

void cmsisdap_responder::setPacketLimit(size_t n) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Floored at 2 so every answer keeps its command code and byte 1: a limit of 0 or 1 becomes 2.
    m_packet_limit = n < 2 ? 2 : n;
}

void cmsisdap_responder::scriptInfoLength(uint8_t id, uint8_t len) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_info_len[id] = len;
}

void cmsisdap_responder::scriptByte1(uint8_t command, uint8_t v) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_byte1[command] = v;
}

void cmsisdap_responder::scriptSilence(uint8_t command) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silent[command] = true;
}

void cmsisdap_responder::scriptInfoSilence(uint8_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_info_silent[id] = true;
}

// Only the scripts go; values, port settings, the packet limit and the records stay.
void cmsisdap_responder::clearScripts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_info_len.clear();
    m_byte1.clear();
    m_silent.clear();
    m_info_silent.clear();
}

// Caller holds m_mutex. A scripted length replaces only byte 1, so the data sent keeps the value's
// real size whatever the length byte claims.
bytes cmsisdap_responder::infoAnswer(uint8_t id) const {
    auto v = m_values.find(id);
    const bytes* data = v != m_values.end() ? &v->second.data : nullptr;
    // Sized once: GCC 12 takes an insert into the two-byte head for a write past its end.
    bytes a(2 + (data ? data->size() : 0));
    a[0] = kInfo;
    if (data) {
        a[1] = uint8_t(data->size());
        std::copy(data->begin(), data->end(), a.begin() + 2);
    }
    auto len = m_info_len.find(id);
    if (len != m_info_len.end()) a[1] = len->second;
    return a;
}

std::optional<bytes> cmsisdap_responder::answer(const bytes& request) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Logged before any check, so empty and silenced packets still show in packets() and count().
    m_packets.push_back(request);
    if (request.empty()) return std::nullopt;
    const uint8_t code = request[0];
    auto at = [&](size_t i) -> uint8_t { return i < request.size() ? request[i] : 0; };
    if (m_silent.count(code)) return std::nullopt;
    bytes a;
    switch (code) {
    case kInfo: {
        const uint8_t id = at(1);
        // Counted before the silence check, so a silenced id still raises infoCount().
        ++m_info_count[id];
        if (m_info_silent.count(id)) return std::nullopt;
        a = infoAnswer(id);
        break;
    }
    case kHostStatus:
        m_host_status.push_back(host_status{at(1), at(2)});
        a = {kHostStatus, 0x00};
        break;
    case kConnect: {
        // Missing bytes read as 0, so a bare [0x02] takes the default port. With setPorts(0x01),
        // [0x02, 0x02] tests bit 1, finds it clear and answers [0x02, 0x00].
        uint8_t port = at(1) == 0 ? m_default_port : at(1);
        // A port the firmware lacks is not initialised: 0 tells the host it failed.
        if (port < 1 || port > 2 || !(m_ports & (1u << (port - 1)))) port = 0;
        m_connected = port;
        a = {kConnect, port};
        break;
    }
    case kDisconnect:
        m_connected = 0;
        a = {kDisconnect, 0x00};
        break;
    default:
        // Returned before the scripts and the limit, so neither touches this one-byte answer.
        return bytes{0xFF};
    }
    auto b1 = m_byte1.find(code);
    // DAP_Info is left out because its byte 1 is scripted per id through m_info_len.
    if (b1 != m_byte1.end() && code != kInfo) a[1] = b1->second;
    // The cut leaves byte 1 as it was, so a DAP_Info value cut to the limit still claims its full
    // length.
    if (a.size() > m_packet_limit) a.resize(m_packet_limit);
    return a;
}

std::vector<bytes> cmsisdap_responder::packets() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_packets;
}

size_t cmsisdap_responder::count(uint8_t command) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const auto& p : m_packets)
        if (!p.empty() && p[0] == command) ++n;
    return n;
}

size_t cmsisdap_responder::infoCount(uint8_t id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_info_count.find(id);
    return it == m_info_count.end() ? 0 : it->second;
}

std::vector<cmsisdap_responder::host_status> cmsisdap_responder::hostStatusLog() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_host_status;
}

std::optional<uint8_t> cmsisdap_responder::indicator(uint8_t type) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Scans from the newest record, so the latest DAP_HostStatus of that type wins.
    for (auto it = m_host_status.rbegin(); it != m_host_status.rend(); ++it)
        if (it->type == type) return it->status;
    return std::nullopt;
}

uint8_t cmsisdap_responder::connectedPort() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connected;
}

// The connected port, the values and the scripts survive this.
void cmsisdap_responder::clearRecords() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_packets.clear();
    m_info_count.clear();
    m_host_status.clear();
}

}  // namespace pavix_bench
