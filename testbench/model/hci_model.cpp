/*
 * Implements the HCI controller model. onSerial logs every chunk with the line settings then in
 * force and, only when those match the controller's rate, 8 data bits and no parity, adds the
 * bytes to a pending buffer and cuts complete H4 command packets out of it. Each command is
 * recorded and passed to handle(), which builds a Command Complete event shaped by the standing
 * fault. Line settings arrive through onLineSettings and govern only bytes received after them.
 * Settings, faults and records share one mutex.
 */
#include "model/hci_model.h"

#include <stdexcept>
#include <string>

namespace pavix_bench {

namespace {
// Ordered as the hci_fault enumerators, since both lookups convert by index.
const char* const kFaultNames[] = {"none", "silent", "late", "id_status", "extra_bytes"};

constexpr uint8_t CommandPacket = 0x01;
constexpr uint8_t EventPacket = 0x04;
constexpr uint8_t CommandComplete = 0x0E;
constexpr uint8_t StatusUnknownCommand = 0x01;
constexpr uint8_t StatusInvalidParameters = 0x12;

const bytes kIdParams{0x1C, 0xD2, 0x00, 0x00, 0x01};

// Command Complete for `opcode`, one more command allowed, then `rest` (status first).
bytes commandComplete(uint16_t opcode, const bytes& rest) {
    // The parameter length counts the allowed-commands byte and two opcode bytes besides `rest`;
    // example: opcode 0x0C03 with rest {0x00} gives 04 0E 04 01 03 0C 00.
    bytes e{EventPacket, CommandComplete, uint8_t(3 + rest.size()), 0x01, uint8_t(opcode & 0xFF), uint8_t(opcode >> 8)};
    e.insert(e.end(), rest.begin(), rest.end());
    return e;
}
}  // namespace

const char* hciFaultName(hci_fault f) { return kFaultNames[static_cast<int>(f)]; }

hci_fault hciFaultFromName(const std::string& name) {
    for (int i = 0; i < int(sizeof kFaultNames / sizeof kFaultNames[0]); ++i)
        if (name == kFaultNames[i]) return static_cast<hci_fault>(i);
    throw std::invalid_argument("unknown HCI fault: " + name);
}

hci_model::hci_model(unsigned rate, uint8_t platform_id) : m_rate(rate), m_platform_id(platform_id) {}

void hci_model::setRate(unsigned baud) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rate = baud;
}

unsigned hci_model::rate() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rate;
}

void hci_model::setPlatformId(uint8_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_platform_id = id;
}

uint8_t hci_model::platformId() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_platform_id;
}

void hci_model::setFault(hci_fault f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fault = f;
}

hci_fault hci_model::currentFault() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fault;
}

void hci_model::setLateBy(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_late_by = delay;
}

void hci_model::setIdStatus(uint8_t status) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_id_status = status;
}

void hci_model::setExtraBytes(bytes extra, hci_extra_at where) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_extra = std::move(extra);
    m_extra_at = where;
}

// Stop bits are not compared. Baud 0, as before the first settings, matches only when the
// controller's rate is itself 0.
bool hci_model::understands(const line_settings& l) const {
    return l.baud == m_rate && l.data_bits == 8 && l.parity == 'N';
}

void hci_model::onLineSettings(const line_settings& settings) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_line = settings;
    m_lines.push_back(settings);
}

std::vector<answer> hci_model::onSerial(const bytes& data) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Every byte is recorded before the framing check, understood or not.
    m_received.insert(m_received.end(), data.begin(), data.end());
    const bool ok = understands(m_line);
    m_chunks.push_back(chunk{data, m_line, ok});
    std::vector<answer> out;
    if (!ok) {
        // Framing errors: whatever was half received is lost with it.
        m_pending.clear();
        return out;
    }
    m_pending.insert(m_pending.end(), data.begin(), data.end());
    // Runs until the buffer is empty or holds only part of a packet, so one chunk can carry
    // several commands and one command can span chunks.
    while (!m_pending.empty()) {
        if (m_pending[0] != CommandPacket) {
            // Not a command packet indicator: the controller skips it to resynchronise.
            m_pending.erase(m_pending.begin());
            continue;
        }
        // The indicator, two opcode bytes and the length byte must all be present before the
        // packet size is known.
        if (m_pending.size() < 4) break;
        // Example: 01 03 0C 00 has length 0, total 4; the platform-id command with five parameter
        // bytes totals 9.
        const size_t total = 4 + size_t(m_pending[3]);
        if (m_pending.size() < total) break;
        command c;
        // Little-endian: bytes 03 0C give 0x0C03.
        c.opcode = uint16_t(m_pending[1] | (m_pending[2] << 8));
        c.params.assign(m_pending.begin() + 4, m_pending.begin() + long(total));
        // The rate in force when the packet completes; for a command spread over chunks, that of
        // its last chunk.
        c.baud = m_line.baud;
        m_pending.erase(m_pending.begin(), m_pending.begin() + long(total));
        m_commands.push_back(c);
        handle(c, out);
    }
    return out;
}

void hci_model::handle(const command& c, std::vector<answer>& out) {
    // A silenced command stays in m_commands but does not count as answered.
    if (m_fault == hci_fault::silent) return;
    // With an empty extra buffer the extra_bytes fault adds nothing.
    const bool extra = m_fault == hci_fault::extra_bytes && !m_extra.empty();
    auto send = [&](bytes b, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        answer a = answer::data(std::move(b));
        a.delay = delay;
        out.push_back(std::move(a));
    };
    if (c.opcode == ResetOpcode) {
        bytes event = commandComplete(c.opcode, {0x00});
        // The stray bytes travel in the same answer payload as the event.
        if (extra && m_extra_at == hci_extra_at::before_reset) event.insert(event.begin(), m_extra.begin(), m_extra.end());
        if (extra && m_extra_at == hci_extra_at::after_reset) event.insert(event.end(), m_extra.begin(), m_extra.end());
        send(event, m_fault == hci_fault::late ? m_late_by : std::chrono::milliseconds(0));
    } else if (c.opcode == PlatformIdOpcode) {
        // Parameters that differ in any byte or in length get status 0x12 and no id, even under
        // id_status.
        if (c.params != kIdParams) {
            send(commandComplete(c.opcode, {StatusInvalidParameters}));
        } else {
            const uint8_t status = m_fault == hci_fault::id_status ? m_id_status : 0x00;
            bytes event = commandComplete(c.opcode, {status, m_platform_id});
            if (extra && m_extra_at == hci_extra_at::after_id) event.insert(event.end(), m_extra.begin(), m_extra.end());
            send(event);
        }
    } else {
        // Any other opcode gets status 0x01 and never carries stray bytes.
        send(commandComplete(c.opcode, {StatusUnknownCommand}));
    }
    ++m_answered;
}

bytes hci_model::received() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

std::vector<hci_model::chunk> hci_model::chunks() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_chunks;
}

std::vector<hci_model::command> hci_model::commands() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
}

size_t hci_model::commandCount(uint16_t opcode) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const auto& c : m_commands) n += c.opcode == opcode;
    return n;
}

size_t hci_model::answered() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_answered;
}

line_settings hci_model::lineSettings() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_line;
}

std::vector<line_settings> hci_model::lineHistory() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

// Rate, faults, the current line and any half-received command survive; only the records and the
// answer count are cleared.
void hci_model::clearRecord() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.clear();
    m_chunks.clear();
    m_commands.clear();
    m_lines.clear();
    m_answered = 0;
}

}  // namespace pavix_bench
