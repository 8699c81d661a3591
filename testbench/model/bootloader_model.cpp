/*
 * Simulates the bootloader's HID packet protocol over a flash kept in a shared probe_state.
 * onHidReport takes each report under the model's lock and the state's lock. It records the report
 * and applies a scripted fault, matched by overall packet number or by a per-code count. It then
 * checks the frame and passes the data to execute, which validates the arguments and changes the
 * flash, the row buffer or the active application. Answers are framed with boot::packet. A
 * successful stop marks the model stopped and, with leave-on-stop, takes it off the bus, through
 * the state's leaveFor when the state knows the place. Rows that are all zero are removed from the
 * flash map.
 */
#include "model/bootloader_model.h"

#include <algorithm>
#include <stdexcept>

namespace pavix_bench {

namespace boot {

// Returns the two's complement of the byte sum mod 65536. For example, 01 38 00 00 sums to 0x39,
// giving 0xFFC7. A sum of 0 gives 0x10000, which truncates to 0.
uint16_t checksum(const uint8_t* p, size_t n) {
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i) sum += p[i];
    return uint16_t(0x10000u - (sum & 0xFFFFu));
}

// With no data this yields 01 38 00 00 C7 FF 17 for GetVersion: 7 bytes, the shortest frame that
// onHidReport accepts.
bytes packet(uint8_t code, const bytes& data) {
    bytes p{StartByte, code, uint8_t(data.size() & 0xFF), uint8_t(data.size() >> 8)};
    p.insert(p.end(), data.begin(), data.end());
    const uint16_t cs = checksum(p.data(), p.size());
    p.push_back(uint8_t(cs & 0xFF));
    p.push_back(uint8_t(cs >> 8));
    p.push_back(EndByte);
    return p;
}

}  // namespace boot

namespace {

constexpr uint8_t SiliconId[4] = {0x69, 0x10, 0x0A, 0x1E};
constexpr uint8_t SiliconRev = 0x11;
constexpr size_t MetadataAnswerSize = 56;  // version at data bytes 22..25 (answer bytes 26..29)

// Rows counted from array 0 row 0 across arrays 0 to 3.
constexpr unsigned linearRow(uint8_t array, uint16_t row) { return unsigned(array) * 256u + row; }

}  // namespace

boot_fault::kind bootFaultKindFromName(const std::string& name) {
    if (name == "silence") return boot_fault::kind::silence;
    if (name == "bad_checksum") return boot_fault::kind::bad_checksum;
    if (name == "unplug") return boot_fault::kind::unplug;
    throw std::invalid_argument("unknown bootloader fault " + name);
}

bootloader_model::bootloader_model() : m_state(std::make_shared<probe_state>()) {}

// A null state is replaced by a fresh one. Leave-on-stop is switched on only when the state
// already knows the probe's place, and that is read under the state's mutex.
bootloader_model::bootloader_model(std::shared_ptr<probe_state> state) : m_state(std::move(state)) {
    if (!m_state) m_state = std::make_shared<probe_state>();
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_leave_on_stop = m_state->place.has_value();
    }
    // Each step fault the state hands over becomes a packet fault: an unplug stays an unplug,
    // anything else becomes silence. A zero nth takes the step's default; for example, mid_row
    // with nth 0 fires on the third SendData. Steps not listed are dropped.
    for (const step_fault& f : m_state->takeBootloaderFaults()) {
        boot_fault b;
        b.what = f.unplug ? boot_fault::kind::unplug : boot_fault::kind::silence;
        switch (f.where) {
        case boot_step::bootloader_open: b.packet = 1; break;
        case boot_step::command: b.packet = f.nth ? f.nth : 1; b.code = f.code; break;
        case boot_step::mid_row: b.packet = f.nth ? f.nth : 3; b.code = boot::SendData; break;
        case boot_step::verify: b.packet = f.nth ? f.nth : 2; b.code = boot::RowChecksum; break;
        case boot_step::before_stop: b.packet = 1; b.code = boot::Stop; break;
        default: continue;
        }
        m_faults.push_back(b);
    }
}

size_t bootloader_model::rowSizeOf(uint8_t array) { return array == boot::EepromArray ? boot::EepromRowSize : boot::RowSize; }

// Maps a row to its application through linearRow. For example, array 2 row 0x17 gives 0x217, the
// last row of application 0, and array 3 row 0xFF gives 0x3FF, application 0's metadata row. The
// bootloader's rows below 0x32, linear row 0x3FD and the EEPROM array belong to no application.
int bootloader_model::appOfRow(uint8_t array, uint16_t row) {
    if (array > 3) return -1;
    const unsigned n = linearRow(array, row);
    if ((n >= 0x32 && n <= 0x217) || n == 0x3FF) return 0;
    if ((n >= 0x218 && n <= 0x3FC) || n == 0x3FE) return 1;
    return -1;
}

// Arrays 4 to 0x3F and those above 0x40 get BadArray. The EEPROM accepts only rows 1 to 4, and the
// other arrays accept rows up to 0xFF.
uint8_t bootloader_model::checkAddress(uint8_t array, uint16_t row) const {
    if (array == boot::EepromArray) return row >= 1 && row <= 4 ? boot::Success : boot::BadRow;
    if (array > 3) return boot::BadArray;
    return row <= 0xFF ? boot::Success : boot::BadRow;
}

// Checks run in this order: address, bootloader rows, active application. For example, with
// application 0 active, array 1 row 0 (linear 256) gets AppActive. Rows of the inactive
// application, or of no application, pass.
uint8_t bootloader_model::checkWritable(uint8_t array, uint16_t row) const {
    if (uint8_t st = checkAddress(array, row)) return st;
    if (array == 0 && row < 0x32) return boot::BadRow;  // the bootloader's own rows
    if (appOfRow(array, row) == int(m_state->active_app)) return boot::AppActive;
    return boot::Success;
}

// The caller holds the state's mutex. A row missing from the map reads as zeros of its array's row
// size.
bytes bootloader_model::rowLocked(uint8_t array, uint16_t row) const {
    auto it = m_state->flash.find(boot::rowAddress(array, row));
    if (it != m_state->flash.end()) return it->second;
    return bytes(rowSizeOf(array), 0);
}

// The data is padded or cut to the row size first. Any write to an application-0 row is reported
// through app0ChangedLocked. An all-zero row is erased from the map, so EraseRow, which passes
// empty data, removes the entry.
void bootloader_model::storeLocked(uint8_t array, uint16_t row, bytes data) {
    data.resize(rowSizeOf(array), 0);
    const auto addr = boot::rowAddress(array, row);
    if (appOfRow(array, row) == 0) m_state->app0ChangedLocked();
    if (std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; })) m_state->flash.erase(addr);
    else m_state->flash[addr] = std::move(data);
}

// locked() takes the model's mutex and the state's mutex together, as onHidReport does.
void bootloader_model::setRow(uint8_t array, uint16_t row, bytes data) {
    auto lock = locked();
    storeLocked(array, row, std::move(data));
}

bytes bootloader_model::row(uint8_t array, uint16_t row) const {
    auto lock = locked();
    return rowLocked(array, row);
}

std::map<uint64_t, bytes> bootloader_model::flash() const { return m_state->flashRows(); }

// Clears every row, metadata included, and reports the change to application 0.
void bootloader_model::eraseAll() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->flash.clear();
    m_state->app0ChangedLocked();
}

void bootloader_model::setAppVersion(uint8_t app, boot_version v, char generation) {
    m_state->setAppVersion(app, v, generation);
}

// Only application 0's metadata change is reported through app0ChangedLocked.
void bootloader_model::invalidateApp(uint8_t app) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->flash.erase(probe_state::appMetadataRow(app));
    if (app == 0) m_state->app0ChangedLocked();
}

void bootloader_model::setActiveApp(uint8_t app) { m_state->setActiveApp(app); }

bool bootloader_model::appValid(uint8_t app) const { return m_state->appValid(app); }

uint8_t bootloader_model::activeApp() const { return m_state->activeApp(); }

boot_version bootloader_model::appVersion(uint8_t app) const { return m_state->appVersion(app); }

void bootloader_model::setBootloaderVersion(uint8_t major, uint8_t minor, uint8_t build) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->bootloader = boot_version{major, minor, build};
}

void bootloader_model::setLeaveOnStop(bool leave, unsigned delay_ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_leave_on_stop = leave;
    m_leave_delay_ms = delay_ms;
}

// Packet numbers count from 1, so a fault at packet 0 could never match.
void bootloader_model::inject(boot_fault f) {
    if (f.packet == 0) throw std::invalid_argument("bootloader faults count packets from 1");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back(f);
}

size_t bootloader_model::pendingFaults() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_faults.size();
}

// Counts add up per row address; ProgramRow uses one count per write it corrupts.
void bootloader_model::corruptNextWrites(uint8_t array, uint16_t row, unsigned times) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_corrupt_writes[boot::rowAddress(array, row)] += times;
}

// Flips the low bit of byte 0, so an erased row becomes a stored, non-zero row.
void bootloader_model::corruptRow(uint8_t array, uint16_t row) {
    auto lock = locked();
    bytes d = rowLocked(array, row);
    d[0] ^= 0x01;
    storeLocked(array, row, std::move(d));
}

std::vector<boot_exchange> bootloader_model::exchanges() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_record;
}

size_t bootloader_model::packets() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_record.size();
}

size_t bootloader_model::answered() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return size_t(std::count_if(m_record.begin(), m_record.end(), [](const boot_exchange& e) { return e.answered; }));
}

size_t bootloader_model::count(uint8_t code) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_code_counts.find(code);
    return it == m_code_counts.end() ? 0 : it->second;
}

std::map<uint8_t, size_t> bootloader_model::counts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_code_counts;
}

// onHidReport numbers packets as the record size plus one and counts per code from m_code_counts.
// Clearing both therefore makes pending faults count from 1 again.
void bootloader_model::clearRecord() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_record.clear();
    m_code_counts.clear();
}

bool bootloader_model::stopped() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopped;
}

std::optional<uint8_t> bootloader_model::startedApp() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_started;
}

size_t bootloader_model::bufferedBytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_buffer.size();
}

bytes bootloader_model::frame(uint8_t status, const bytes& data) {
    bytes a = boot::packet(status, data);
    return a;
}

// Called from onHidReport with both locks held, after the frame checks. It returns the answer's
// data bytes and sets `st`. appArg wants exactly one byte, 0 or 1. rowArg wants at least three
// bytes, with the row little-endian: 02 18 00 is array 2, row 0x18.
bytes bootloader_model::execute(uint8_t code, const bytes& d, uint8_t& st) {
    auto lengthIs = [&](size_t n) {
        if (d.size() == n) return true;
        st = boot::DataLength;
        return false;
    };
    auto appArg = [&](uint8_t& app) {
        if (!lengthIs(1)) return false;
        app = d[0];
        if (app > 1) {
            st = boot::DataForm;
            return false;
        }
        return true;
    };
    auto rowArg = [&](uint8_t& array, uint16_t& row) {
        if (d.size() < 3) {
            st = boot::DataLength;
            return false;
        }
        array = d[0];
        row = uint16_t(d[1] | (d[2] << 8));
        return true;
    };
    st = boot::Success;
    uint8_t app = 0, array = 0;
    uint16_t row = 0;
    switch (code) {
    case boot::AppStatus:
        if (!appArg(app)) return {};
        return {uint8_t(m_state->appValidLocked(app) ? 1 : 0), uint8_t(m_state->active_app == app ? 1 : 0)};
    case boot::EraseRow:
        // EraseRow requires exactly three bytes; the empty row handed to storeLocked removes the
        // entry from the map.
        if (!lengthIs(3) || !rowArg(array, row)) return {};
        if ((st = checkWritable(array, row))) return {};
        storeLocked(array, row, {});
        return {};
    case boot::SetActive:
        if (!appArg(app)) return {};
        if (!m_state->appValidLocked(app)) {
            st = boot::AppInvalid;
            return {};
        }
        m_state->active_app = app;
        return {};
    case boot::SendData:
        // Bytes accumulate up to one flash row. For example, four 57-byte chunks fill 228 bytes:
        // 60 more would reach exactly 288, while 61 more would overflow and clear the buffer.
        if (d.empty() || m_buffer.size() + d.size() > boot::RowSize) {
            m_buffer.clear();  // a row that cannot be completed any more starts afresh
            st = boot::DataLength;
            return {};
        }
        m_buffer.insert(m_buffer.end(), d.begin(), d.end());
        return {};
    case boot::GetVersion: {
        if (!lengthIs(0)) return {};
        // The answer has seven bytes: four silicon ID bytes, the revision, the low byte of the
        // build, then minor and major.
        bytes v(SiliconId, SiliconId + 4);
        v.push_back(SiliconRev);
        v.push_back(uint8_t(m_state->bootloader.build));
        v.push_back(m_state->bootloader.minor);
        v.push_back(m_state->bootloader.major);
        return v;
    }
    // The buffer is taken even when the command fails, so every ProgramRow starts the next row
    // afresh. The command's bytes after the address complete the row: 228 buffered bytes plus 60
    // in the command make 288. An EEPROM row comes whole, 16 bytes, with an empty buffer. The
    // address is checked before the length, so a bad address reports BadArray or BadRow.
    case boot::ProgramRow: {
        if (!rowArg(array, row)) {
            m_buffer.clear();
            return {};
        }
        bytes whole = std::move(m_buffer);
        m_buffer.clear();
        whole.insert(whole.end(), d.begin() + 3, d.end());
        if ((st = checkAddress(array, row))) return {};
        if (whole.size() != rowSizeOf(array)) {
            st = boot::DataLength;
            return {};
        }
        if ((st = checkWritable(array, row))) return {};
        // A pending corruption flips the low bit of byte 0 and uses up one count; the entry is
        // removed when its count reaches zero.
        auto c = m_corrupt_writes.find(boot::rowAddress(array, row));
        if (c != m_corrupt_writes.end()) {
            whole[0] ^= 0x01;
            if (--c->second == 0) m_corrupt_writes.erase(c);
        }
        storeLocked(array, row, std::move(whole));
        return {};
    }
    // This is the 8-bit two's complement of the stored row's sum; an erased row sums to 0, and
    // 0x100 truncates to 0. Only the address is checked, so the bootloader's rows and the active
    // application's rows can be read as well.
    case boot::RowChecksum: {
        if (!lengthIs(3) || !rowArg(array, row)) return {};
        if ((st = checkAddress(array, row))) return {};
        const bytes stored = rowLocked(array, row);
        unsigned sum = 0;
        for (auto b : stored) sum += b;
        return {uint8_t(0x100u - (sum & 0xFF))};
    }
    case boot::Stop:
        // Data with the stop sets DataLength; onHidReport acts on the stop only when the status
        // stays Success.
        lengthIs(0);
        return {};
    case boot::GetMetadata: {
        if (!appArg(app)) return {};
        const boot_version v = m_state->appVersionLocked(app);
        // The answer has 56 bytes; the build goes at bytes 24 and 25, least significant first.
        bytes m(MetadataAnswerSize, 0);
        m[22] = v.major;
        m[23] = v.minor;
        m[24] = uint8_t(v.build & 0xFF);
        m[25] = uint8_t(v.build >> 8);
        return m;
    }
    default:
        st = boot::UnknownCommand;
        return {};
    }
}

// Once the model is gone, after an unplug or after leaving on stop, reports are neither recorded
// nor answered. `number` counts packets since clearRecord, and `ofCode` counts this code including
// the current packet; both count even when no answer follows.
std::vector<answer> bootloader_model::onHidReport(uint8_t, const bytes& report) {
    auto lock = locked();
    if (m_gone) return {};
    boot_exchange ex;
    ex.request = report;
    ex.code = report.size() > 1 ? report[1] : 0;
    const size_t number = m_record.size() + 1;
    const size_t ofCode = ++m_code_counts[ex.code];

    std::optional<boot_fault::kind> fault;
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        // A fault with a non-zero code matches the k-th packet of that code, and any other fault
        // matches the k-th packet overall. Only the first match fires, and it is removed.
        if (it->code ? (it->code == ex.code && it->packet == ofCode) : it->packet == number) {
            fault = it->what;
            m_faults.erase(it);
            break;
        }
    }
    // Silence stays on: every later packet is recorded unanswered.
    if (fault == boot_fault::kind::silence) m_silent = true;
    // A hung bootloader, or one that went off to start its application, answers nothing.
    if (m_silent || m_stopped) {
        m_record.push_back(std::move(ex));
        return {};
    }
    auto reply = [&](uint8_t st, const bytes& data) {
        ex.answered = true;
        ex.status = st;
        ex.answer = frame(st, data);
        std::vector<answer> out{answer::data(ex.answer)};
        m_record.push_back(std::move(ex));
        return out;
    };
    // This refuses the packet with status 8 without looking at the frame or executing anything.
    if (fault == boot_fault::kind::bad_checksum) return reply(boot::BadChecksum, {});

    // The frame, as the bootloader sees it on the wire.
    uint8_t st = boot::Success;
    bytes data;
    // The frame checks run in order: at least 7 bytes, start byte, declared length N from bytes 2
    // and 3, end byte at 6+N, and a checksum at 4+N and 5+N over the first 4+N bytes. A frame that
    // fails is answered with its status and no data.
    if (report.size() < 7) {
        st = boot::DataLength;
    } else if (report[0] != boot::StartByte) {
        st = boot::DataForm;
    } else {
        const size_t n = size_t(report[2]) | (size_t(report[3]) << 8);
        if (7 + n > report.size()) {
            st = boot::DataLength;
        } else if (report[6 + n] != boot::EndByte) {
            st = boot::DataForm;
        } else if ((report[4 + n] | (report[5 + n] << 8)) != boot::checksum(report.data(), 4 + n)) {
            st = boot::BadChecksum;
        } else {
            data = execute(ex.code, bytes(report.begin() + 4, report.begin() + 4 + long(n)), st);
        }
    }

    // The packet has already been executed; it is recorded unanswered, and the disconnect follows
    // with no delay.
    if (fault == boot_fault::kind::unplug) {
        m_gone = true;
        m_record.push_back(std::move(ex));
        return {answer{answer::kind::disconnect, {}, {}, false, nullptr}};
    }
    // The application started is the active one, whether valid or not. Without leave-on-stop,
    // m_stopped keeps every later packet silent.
    if (ex.code == boot::Stop && st == boot::Success) {
        m_stopped = true;
        m_started = m_state->active_app;
        m_record.push_back(std::move(ex));
        if (!m_leave_on_stop) return {};
        m_gone = true;
        const auto delay = std::chrono::milliseconds(m_leave_delay_ms);
        if (m_state->place) {
            // What starts now is what a re-plug would start; the state's lock is given back
            // for that, the model's stays held so no packet slips in.
            std::unique_lock<std::mutex> state_lock(m_state->mutex, std::adopt_lock);
            state_lock.unlock();
            answer a;
            try {
                a = m_state->leaveFor(m_state->startIdentity(false), boot_step::after_stop, delay);
            } catch (const std::exception&) {
                a = answer{answer::kind::disconnect, {}, delay, false, nullptr};
            }
            state_lock.lock();
            state_lock.release();
            return {a};
        }
        return {answer{answer::kind::disconnect, {}, delay, false, nullptr}};
    }
    // Every other outcome is answered, including errors, which carry their status and empty data.
    return reply(st, data);
}

}  // namespace pavix_bench
