/*
 * Simulates the probe's vendor firmware and routes each HID report or bulk packet by its first
 * byte. CMSIS-DAP codes go to `m_dap`, 0x82 leaves the bus through the shared `m_state`, and all
 * other codes go through `vendorAnswer`. That function handles version, capabilities, clocks,
 * target power, bus restart, I2C transactions, batched I2C entries and SPI transfers. The I2C
 * slaves are an EEPROM, a slave that ACKs only its first `m_partial_k` bytes and a clock
 * stretcher. The SPI side has a flash on `kFlashLine` plus loop-back lines. Every request and data
 * answer is logged in `m_wire`, and wire faults go to `m_violations`. Accessors lock `m_mutex`,
 * but `answersFor` and its helpers never lock it themselves. The version and identity live in
 * `m_state` under that object's own mutex, so they may be shared with other models.
 */
#include "model/tallvex3_model.h"

#include "model/generic_probes.h"

#include <algorithm>
#include <cstdio>

namespace pavix_bench {

namespace {
// Command codes carried in byte 0 of every vendor request. Each answer repeats the code and
// follows it with a status byte.
constexpr uint8_t kCmdBuffer = 0x7F, kCmdVersion = 0x80, kCmdModeSwitch = 0x82, kCmdPower = 0x84, kCmdSpeed = 0x86,
                  kCmdRestart = 0x87, kCmdI2c = 0x88, kCmdSpi = 0x89, kCmdCaps = 0x90;

// Appends the low byte, then the high byte. For example, 0x1234 is appended as 34 12.
void putLe16(bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

// Appends four bytes, least significant first. For example, 400000 (0x00061A80) is appended as 80
// 1A 06 00.
void putLe32(bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// Reads the four bytes from `at` as a little-endian value, so 80 1A 06 00 gives 400000. There is
// no bounds check: the caller must make sure that at + 4 <= b.size().
uint32_t le32(const bytes& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + size_t(i)];
    return v;
}

// Prints at least two uppercase hex digits, for example 0x8 -> "0x08" and 0x1FF -> "0x1FF". It is
// used only in violation texts.
std::string hex(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%02X", v);
    return buf;
}
}  // namespace

// A caller-supplied state is kept as is. Otherwise the state is built from `desc`, or, without
// one, a fresh state gets application 0 at version 2.1.100. The EEPROM starts erased (0xFF), the
// 16 stretcher registers start at zero, and the flash gets a three-byte default ID.
tallvex3_model::tallvex3_model(const probe_desc* desc, std::shared_ptr<probe_state> state)
    : m_state(std::move(state)), m_eeprom(256, 0xFF), m_stretch_regs(16, 0), m_flash_id{0xA5, 0x40, 0x17},
      m_flash(kFlashSize) {
    if (!m_state) {
        if (desc) {
            m_state = probe_state::forProbe(*desc);
        } else {
            m_state = std::make_shared<probe_state>();
            m_state->setAppVersion(0, {2, 1, 100});
        }
    }
    // A recognisable flash image: every byte differs from its neighbours and from 0xFF.
    for (size_t i = 0; i < m_flash.size(); ++i) m_flash[i] = uint8_t((i * 7 + (i >> 8)) ^ 0x5A);
    // The SPI clock starts at the first SPI figure of the capabilities held at construction.
    // `setCapabilities` never changes it afterwards.
    m_spi_hz = m_caps.spi_figure1;
    if (desc) {
        m_identity = *desc;
        // For each OUT endpoint of a non-HID interface, this records the max packet size of the IN
        // endpoint that carries its answers. `bulkAnswerSize` pads bulk answers to that size.
        for (const auto& i : desc->interfaces) {
            if (i.hid()) continue;
            for (const auto& e : i.endpoints) {
                if (e.in()) continue;
                const endpoint_desc* in = desc->findEndpoint(desc->answerEndpointFor(e.address));
                if (in) m_bulk_sizes[e.address] = in->max_packet;
            }
        }
    }
}

// ---------------------------------------------------------------- settings and records

void tallvex3_model::setCapabilities(const tallvex3_capabilities& caps) {
    // Only the capabilities are replaced. The clock index, SPI clock and power state already set
    // are kept, and later commands are checked against the new flags.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_caps = caps;
}

tallvex3_capabilities tallvex3_model::capabilities() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_caps;
}

void tallvex3_model::setVersion(const tallvex3_version& v) {
    // The shared state's mutex is taken because other models holding the same `probe_state` read
    // these fields.
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // The running firmware is application 0 of the flash: its signature carries the version.
    m_state->setAppVersionLocked(0, boot_version{uint8_t(v.major), uint8_t(v.minor), v.build}, '3');
    // The signature above keeps major and minor truncated to 8 bits. This entry keeps the full
    // 16-bit values, and `versionUnlocked` prefers it.
    m_state->app0_reported = probe_state::wide_version{v.major, v.minor, v.build};
    m_state->hw_id = v.hw_id;
    m_state->protocol_major = v.protocol_major;
    m_state->protocol_minor = v.protocol_minor;
}

// Neither function takes `m_mutex`, so `vendorAnswer` can call this while it is answering.
tallvex3_version tallvex3_model::version() const { return versionUnlocked(); }

// Starts from application 0's signature, then overrides major, minor and build with
// `app0_reported` when that is set.
tallvex3_version tallvex3_model::versionUnlocked() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    const boot_version app = m_state->appVersionLocked(0);
    tallvex3_version v;
    v.major = app.major;
    v.minor = app.minor;
    v.build = app.build;
    if (const auto& wide = m_state->app0_reported) {
        v.major = wide->major;
        v.minor = wide->minor;
        v.build = wide->build;
    }
    v.hw_id = m_state->hw_id;
    v.protocol_major = m_state->protocol_major;
    v.protocol_minor = m_state->protocol_minor;
    return v;
}

// While silent, HID and bulk requests are still logged in `m_wire` but are neither counted per
// command nor answered.
void tallvex3_model::setSilent(bool silent) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silent = silent;
}

// A nonzero status makes `vendorAnswer` answer [code, status] before any checks, with no side
// effects. Status 0 removes the override. It does not apply to DAP codes, to 0x82 or to codes that
// have a registered handler.
void tallvex3_model::forceStatus(uint8_t code, uint8_t status) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (status == 0) m_forced.erase(code);
    else m_forced[code] = status;
}

// Replaces the per-endpoint sizes for every bulk answer. `bulkAnswerSize` checks it first.
void tallvex3_model::setBulkAnswerSize(size_t n) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bulk_answer_size = n;
}

void tallvex3_model::setPower(const tallvex3_power& p) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_power = p;
}

tallvex3_power tallvex3_model::power() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_power;
}

// While on, this is the set voltage plus the offset, clamped to 0..65535; for example, 3300 +
// (-50) = 3250. While off, the external voltage is reported.
uint16_t tallvex3_model::measuredVoltage() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_power.on) return m_power.external_mv;
    return uint16_t(std::clamp(int(m_power.set_mv) + m_power.offset_mv, 0, 0xFFFF));
}

void tallvex3_model::setReenumerationDelay(std::chrono::milliseconds absent) { m_state->setReenumerationDelay(absent); }

void tallvex3_model::setFamilies(std::vector<family_config> configs) { m_state->setFamilies(std::move(configs)); }

// Maps the mode byte of 0x82 to a configuration name. Modes 1 and 2 are prefixed with the hardware
// family. Any mode above 6 yields an empty string, which `modeSwitch` rejects as a violation.
std::string tallvex3_model::modeConfiguration(const std::string& family, uint8_t mode) {
    switch (mode) {
    case 0: return "Tallvex Bootloader";
    case 1: return family + " CMSIS-DAP BULK";
    case 2: return family + " CMSIS-DAP HID";
    case 3: return "DAPLink";
    case 4: return "Nimbrel4 CMSIS-DAP HID";
    case 5: return "Nimbrel4 CMSIS-DAP BULK";
    case 6: return "Tallvex2";
    default: return {};
    }
}

// Holds the index (0..3) of a bit in `i2c_clocks` as set by 0x86, not a frequency.
uint8_t tallvex3_model::i2cClockIndex() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_i2c_index;
}

uint32_t tallvex3_model::spiClock() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_spi_hz;
}

uint8_t tallvex3_model::spiConfig() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_spi_config;
}

size_t tallvex3_model::busResets() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_resets;
}

bool tallvex3_model::i2cTransactionOpen() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_txn.open;
}

// Holds the select mask of the open SPI transfer, or 0 when no line is selected.
uint8_t tallvex3_model::selectHeld() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_select;
}

std::vector<uint8_t> tallvex3_model::selectLog() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_select_log;
}

bytes tallvex3_model::eeprom() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_eeprom;
}

void tallvex3_model::setEeprom(const bytes& content) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Copies at most as many bytes as the EEPROM holds, starting at offset 0. Bytes beyond
    // `content` are left unchanged.
    std::copy_n(content.begin(), std::min<size_t>(content.size(), m_eeprom.size()), m_eeprom.begin());
}

uint8_t tallvex3_model::eepromPointer() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_eeprom_pointer;
}

// After a stop that wrote data bytes, the EEPROM NACKs its address for this long.
void tallvex3_model::setEepromWriteTime(std::chrono::milliseconds t) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eeprom_write_time = t;
}

size_t tallvex3_model::eepromBusyNacks() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_eeprom_busy_nacks;
}

void tallvex3_model::setPartialAck(unsigned k) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_partial_k = k;
}

// `total` is the delay added for each transaction that addresses the stretcher. `every` is the
// interval between WAIT answers on 0x88; 0 gives a single delayed answer instead.
void tallvex3_model::setStretch(std::chrono::milliseconds total, std::chrono::milliseconds every) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stretch = stretch{total, every};
}

bytes tallvex3_model::stretcherRegisters() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stretch_regs;
}

void tallvex3_model::setFlashId(const bytes& id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_flash_id = id;
}

void tallvex3_model::setFlash(uint32_t address, const bytes& data) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Addresses wrap modulo the flash size, the same way the SPI read command wraps.
    for (size_t i = 0; i < data.size(); ++i) m_flash[(address + i) % m_flash.size()] = data[i];
}

bytes tallvex3_model::flash(uint32_t address, size_t n) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = m_flash[(address + i) % m_flash.size()];
    return out;
}

// Every non-empty HID or bulk request is counted under its byte 0 before dispatch, including
// malformed and refused requests. Requests taken while silent are not counted.
size_t tallvex3_model::commandCount(uint8_t code) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_commands.find(code);
    return it == m_commands.end() ? 0 : it->second.size();
}

std::vector<bytes> tallvex3_model::commands(uint8_t code) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_commands.find(code);
    return it == m_commands.end() ? std::vector<bytes>{} : it->second;
}

std::vector<std::string> tallvex3_model::violations() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_violations;
}

// Only records are cleared. The EEPROM, slave pointers, open transactions, selects and clocks are
// left as they are. The DAP responder is cleared after `m_mutex` is released.
void tallvex3_model::clearRecords() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_commands.clear();
        m_violations.clear();
        m_wire.clear();
        m_select_log.clear();
        m_eeprom_busy_nacks = 0;
        m_resets = 0;
    }
    m_dap.clearRecords();
}

// This is a mask of select lines without the flash whose MISO returns MOSI. A line outside the
// mask reads 0xFF.
void tallvex3_model::setLoopbackLines(uint8_t mask) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_loopback = mask;
}

std::vector<wire_packet> tallvex3_model::wire() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_wire;
}

std::vector<answer> tallvex3_model::onHidReport(uint8_t iface, const bytes& report) {
    auto out = generic_model::onHidReport(iface, report);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only data answers are logged; a disconnect is not. The first `false` marks the packet as
    // sent by the probe, in contrast to the `true` used for requests in `answersFor`.
    for (const auto& a : out)
        if (a.what == answer::kind::data) m_wire.push_back(wire_packet{false, false, iface, a.payload});
    return out;
}

std::vector<answer> tallvex3_model::onBulkOut(uint8_t endpoint, const bytes& packet) {
    auto out = generic_model::onBulkOut(endpoint, packet);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& a : out)
        if (a.what == answer::kind::data) m_wire.push_back(wire_packet{false, true, endpoint, a.payload});
    return out;
}

// Takes no lock, so it must be called only from the answering path or with `m_mutex` held.
void tallvex3_model::violation(std::string text) { m_violations.push_back(std::move(text)); }

// Uses the explicit override first, then the max packet size of the IN endpoint paired with this
// OUT endpoint, and falls back to 64.
size_t tallvex3_model::bulkAnswerSize(uint8_t out_endpoint) const {
    if (m_bulk_answer_size) return *m_bulk_answer_size;
    auto it = m_bulk_sizes.find(out_endpoint);
    return it == m_bulk_sizes.end() ? 64 : it->second;
}

// ---------------------------------------------------------------- dispatch

std::vector<answer> tallvex3_model::answersFor(const bytes& request, const origin& from) {
    // Serial traffic skips the vendor decoder and is not logged on the wire.
    if (from.what == origin::kind::serial) return generic_model::answersFor(request, from);
    // Logging comes before every check, so empty requests and requests taken while silent still
    // appear in `wire()`.
    m_wire.push_back(wire_packet{true, from.what == origin::kind::bulk, from.id, request});
    if (request.empty() || m_silent) return {};  // no command code, or a hung firmware
    const uint8_t code = request[0];
    m_commands[code].push_back(request);
    // A handler registered for this code takes over completely, including DAP codes and 0x82.
    if (m_handlers.count(code)) return generic_model::answersFor(request, from);

    if (cmsisdap_responder::isCommand(code)) {
        // Answers of the debug firmware are as long as they are, on either path.
        auto a = m_dap.answer(request);
        // When the responder returns nothing, the host hears silence.
        if (!a) return {};
        return {answer::data(std::move(*a))};
    }
    if (code == kCmdModeSwitch) return modeSwitch(request);  // never answered

    // The I2C paths add the stretcher's hold time to this value; any value above zero delays the
    // answer.
    std::chrono::milliseconds stretch_time{0};
    bytes a = vendorAnswer(request, from, stretch_time);
    const bool bulk = from.what == origin::kind::bulk;
    // Bulk answers are zero-padded (or cut) to `bulkAnswerSize`. HID answers are returned at the
    // length they were built.
    auto sized = [&](bytes b) {
        if (bulk) b.resize(bulkAnswerSize(from.id), 0);
        return answer::data(std::move(b));
    };
    std::vector<answer> out;
    if (stretch_time.count() > 0) {
        // Each delay is relative to the previous answer. For example, with total 250 ms and every
        // 100 ms: WAIT after 100, WAIT after another 100, then the real answer after 50. If every
        // >= total, no WAIT is sent and only the delayed answer goes out.
        if (code == kCmdI2c && m_stretch.every.count() > 0) {
            // The slave holds the clock: WAIT answers at every interval, then the real one.
            bytes wait{kCmdI2c, kWait};
            auto at = m_stretch.every;
            auto last = std::chrono::milliseconds(0);
            while (at < stretch_time) {
                answer w = sized(wait);
                w.delay = at - last;
                out.push_back(std::move(w));
                last = at;
                at += m_stretch.every;
            }
            answer f = sized(std::move(a));
            f.delay = stretch_time - last;
            out.push_back(std::move(f));
            return out;
        }
        // The command buffer (0x7F), or 0x88 when `every` is 0, gets one answer delayed by the
        // whole hold time.
        answer f = sized(std::move(a));
        f.delay = stretch_time;
        out.push_back(std::move(f));
        return out;
    }
    out.push_back(sized(std::move(a)));
    return out;
}

bytes tallvex3_model::vendorAnswer(const bytes& request, const origin& from, std::chrono::milliseconds& stretch_time) {
    const uint8_t code = request[0];
    // A forced status wins over the length checks and the handlers, and the command has no effect.
    auto forced = m_forced.find(code);
    if (forced != m_forced.end()) return bytes{code, forced->second};
    const bool bulk = from.what == origin::kind::bulk;
    switch (code) {
    case kCmdVersion: {
        const tallvex3_version v = versionUnlocked();
        // The answer is 12 bytes: [80, ok, major LE16, minor LE16, hw id LE16, protocol major,
        // protocol minor, build LE16].
        bytes a{kCmdVersion, kOk};
        putLe16(a, v.major);
        putLe16(a, v.minor);
        putLe16(a, v.hw_id);
        a.push_back(v.protocol_major);
        a.push_back(v.protocol_minor);
        putLe16(a, v.build);
        return a;
    }
    case kCmdCaps: {
        // The answer is 15 bytes: [90, ok, flags, byte3, i2c_clocks, first SPI figure LE32, second
        // SPI figure LE32, select lines, voltage mask].
        bytes a{kCmdCaps, kOk, m_caps.flags, m_caps.byte3, m_caps.i2c_clocks};
        putLe32(a, m_caps.spi_figure1);
        putLe32(a, m_caps.spi_figure2);
        a.push_back(m_caps.select_lines);
        a.push_back(m_caps.voltage);
        return a;
    }
    case kCmdSpeed: return speed(request);
    case kCmdPower: return powerCommand(request);
    case kCmdRestart:
        // The master lets go of the bus: whatever transaction was open is gone.
        m_txn = i2c_txn{};
        ++m_resets;
        return bytes{kCmdRestart, kOk};
    case kCmdI2c: return i2cTransaction(request, bulk, stretch_time);
    case kCmdSpi: return spiTransfer(request, bulk);
    case kCmdBuffer: return commandBuffer(request, stretch_time);
    default: return answerFor(request);
    }
}

// ---------------------------------------------------------------- 0x84, 0x82

bytes tallvex3_model::powerCommand(const bytes& r) {
    // Set (0x10) needs [84, 10, mode, mV LE16]; Get (0x11) needs only two bytes.
    constexpr uint8_t kSet = 0x10, kGet = 0x11;
    // These reasons are the third byte of a [84, kNotOffered, reason] refusal. kNoSwitch equals
    // the success byte 0x00, so only the status byte tells the two apart.
    constexpr uint8_t kNoSwitch = 0x00, kVoltageNotSet = 0x80, kNoPotentiometer = 0xFF;
    auto malformed = [&](std::string why) {
        violation(std::move(why));
        return bytes{kCmdPower, kBadRequest};
    };
    if (r.size() < 2) return malformed("0x84 packet of " + std::to_string(r.size()) + " bytes");
    if (r[1] == kGet) {
        // The answer is [84, ok, on, measured mV LE16, last set mV LE16], with measured worked out
        // as in `measuredVoltage`.
        bytes a{kCmdPower, kOk, uint8_t(m_power.on ? 1 : 0)};
        const int measured = m_power.on ? std::clamp(int(m_power.set_mv) + m_power.offset_mv, 0, 0xFFFF)
                                        : int(m_power.external_mv);
        putLe16(a, uint16_t(measured));
        putLe16(a, m_power.set_mv);
        return a;
    }
    if (r[1] != kSet) return malformed("0x84 with sub-command " + hex(r[1]));
    if (r.size() < 5) return malformed("0x84 Set Power packet of " + std::to_string(r.size()) + " bytes");
    // Mode 0 switches off, 1 switches on, and 2 sets the voltage and switches on. The voltage
    // field is read for every mode but used only by mode 2.
    const uint8_t mode = r[2];
    const uint16_t mv = uint16_t(r[3] | (r[4] << 8));
    if (mode > 2) return malformed("0x84 Set Power mode " + hex(mode));
    auto refuse = [&](uint8_t reason) { return bytes{kCmdPower, kNotOffered, reason}; };
    // Capability flag bit 0x10 means the probe can switch target power.
    const bool can_switch = (m_caps.flags & 0x10) != 0;
    // The checks run in this order: potentiometer, then the voltage offered, then switching
    // ability. Switching is checked only when power is off, so a powered probe can change voltage
    // without it. For example, a voltage mask of 0x05 offers 1800 and 3300 mV, and 2500 is refused
    // with 0x80.
    if (mode == 2) {
        if (!m_power.potentiometer) return refuse(kNoPotentiometer);
        static const uint16_t kVoltages[4] = {1800, 2500, 3300, 5000};
        bool offered = false;
        for (int bit = 0; bit < 4; ++bit)
            if ((m_caps.voltage & (1u << bit)) && kVoltages[bit] == mv) offered = true;
        if (!offered) return refuse(kVoltageNotSet);
        if (!m_power.on && !can_switch) return refuse(kNoSwitch);
        m_power.set_mv = mv;
        m_power.on = true;
    } else {
        if (!can_switch) return refuse(kNoSwitch);
        m_power.on = mode == 1;
    }
    return bytes{kCmdPower, kOk, 0x00};
}

// Never answers with data. The result is silence, a disconnect, or whatever `leaveFor` returns for
// leaving the bus.
std::vector<answer> tallvex3_model::modeSwitch(const bytes& r) {
    if (r.size() < 2) {
        violation("0x82 packet of " + std::to_string(r.size()) + " bytes");
        return {};
    }
    const uint8_t mode = r[1];
    std::string hardware;
    bool placed = false;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        hardware = m_state->hardware;
        placed = m_state->place.has_value();
    }
    // A state with no place is ignored silently, with no violation recorded.
    if (!placed) return {};
    const std::string config = modeConfiguration(hardware, mode);
    if (config.empty()) {
        violation("0x82 with unknown mode " + hex(mode));
        return {};
    }
    // Mode 3 runs application 1, so that application must be valid first.
    if (mode == 3 && !m_state->appValid(1)) {
        violation("0x82 into DAPLink while application 1 is not valid");
        return {};
    }
    probe_desc identity;
    try {
        identity = m_state->identityFor(config);
    } catch (const std::exception& e) {
        // A bench without that identity: the probe stays, and the test hears why.
        violation(std::string("0x82: ") + e.what());
        return {};
    }
    // A scripted fault for this step either unplugs the probe or hangs it. A hang sets `m_silent`,
    // so every later request goes unanswered until `setSilent(false)`.
    if (auto f = m_state->takeFault(boot_step::mode_switch)) {
        if (!f->unplug) {
            m_silent = true;  // hung: it never leaves
            return {};
        }
        return {answer{answer::kind::disconnect, {}, {}, false, nullptr}};
    }
    // The bus modes record their configuration name in the shared state, and mode 3 makes
    // application 1 active. Modes 0 and 6 change neither.
    if (mode == 1 || mode == 2 || mode == 4 || mode == 5) {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->app_config = config;
    } else if (mode == 3) {
        m_state->setActiveApp(1);
    }
    // Only the bootloader (mode 0) hands `leaveFor` the arrival step, so that faults scripted for
    // it can apply.
    return {m_state->leaveFor(identity, mode == 0 ? std::optional<boot_step>(boot_step::bootloader_arrival)
                                                  : std::nullopt)};
}

// ---------------------------------------------------------------- 0x86

bytes tallvex3_model::speed(const bytes& r) {
    // The request is [86, sub, mode, ...]. Sub 0 sets and sub 1 gets; mode 0 is I2C (capability
    // bit 0x01) and mode 1 is SPI (bit 0x02).
    auto fail = [&](uint8_t status) { return bytes{kCmdSpeed, status}; };
    if (r.size() < 3) {
        violation("0x86 packet of " + std::to_string(r.size()) + " bytes");
        return fail(kBadRequest);
    }
    const uint8_t sub = r[1], mode = r[2];
    if (sub > 1) {
        violation("0x86 with sub-command " + hex(sub));
        return fail(kBadRequest);
    }
    // This runs before the sub-command is acted on, so a get on a bus the probe does not offer is
    // refused without a violation.
    if (mode > 1 || !(m_caps.flags & (mode == 0 ? 0x01 : 0x02))) return fail(kNotOffered);
    if (sub == 1) {
        // The answer is [86, ok, value LE32, config]. For I2C the value is the clock index and the
        // config byte is 0.
        bytes a{kCmdSpeed, kOk};
        if (mode == 0) {
            putLe32(a, m_i2c_index);
            a.push_back(0);
        } else {
            putLe32(a, m_spi_hz);
            a.push_back(m_spi_config);
        }
        return a;
    }
    // A set needs eight bytes: code, sub, mode, value LE32 and config.
    if (r.size() < 8) {
        violation("0x86 set packet of " + std::to_string(r.size()) + " bytes");
        return fail(kBadRequest);
    }
    const uint32_t value = le32(r, 3);
    const uint8_t config = r[7];
    if (mode == 0) {
        // A nonzero config byte is recorded but the set still goes ahead. The index must be a bit
        // present in `i2c_clocks`; for example, 0x05 offers indexes 0 and 2, and 1 is refused.
        if (config != 0) violation("0x86 I2C set with config byte " + hex(config));
        if (value > 3 || !(m_caps.i2c_clocks & (1u << value))) return fail(kNotOffered);
        m_i2c_index = uint8_t(value);
    } else {
        // Config bits above 0x07 are recorded and dropped. The clock must lie between the two SPI
        // figures, in either order, so figures 1 MHz and 24 MHz accept 8000000. A value of 0 is
        // always refused.
        if (config & ~0x07u) violation("0x86 SPI set with config byte " + hex(config));
        const uint32_t lo = std::min(m_caps.spi_figure1, m_caps.spi_figure2);
        const uint32_t hi = std::max(m_caps.spi_figure1, m_caps.spi_figure2);
        if (value < lo || value > hi || value == 0) return fail(kNotOffered);
        m_spi_hz = value;
        m_spi_config = config & 0x07;
    }
    return bytes{kCmdSpeed, kOk};
}

// ---------------------------------------------------------------- I2C slaves

bool tallvex3_model::slaveAddress(uint8_t address, bool) {
    // Decides whether a slave ACKs its address; the read flag is not used. The EEPROM NACKs and
    // counts a busy NACK until its write time runs out. The partial-ACK slave restarts its read
    // counter each time it is addressed, the stretcher always ACKs, and every other address NACKs.
    switch (address) {
    case kEepromAddress:
        if (std::chrono::steady_clock::now() < m_eeprom_busy_until) {
            ++m_eeprom_busy_nacks;  // still programming: the host must poll
            return false;
        }
        return true;
    case kPartialAckAddress: m_partial_read = 0; return true;
    case kStretcherAddress: return true;
    default: return false;
    }
}

bool tallvex3_model::slaveWrite(uint8_t address, size_t index, uint8_t byte) {
    // `index` counts data bytes since the address, across packets. For the EEPROM, byte 0 sets the
    // pointer and the following bytes are stored with an 8-bit pointer that wraps 255 -> 0; for
    // example, 10 AA BB stores AA at 0x10 and BB at 0x11 and leaves the pointer at 0x12. The
    // partial slave ACKs indexes below k, so k = 4 NACKs the fifth byte. The stretcher works like
    // the EEPROM but with a 4-bit pointer.
    switch (address) {
    case kEepromAddress:
        if (index == 0) m_eeprom_pointer = byte;
        else m_eeprom[m_eeprom_pointer++] = byte;
        return true;
    case kPartialAckAddress: return index < m_partial_k;
    case kStretcherAddress:
        if (index == 0) {
            m_stretch_pointer = byte & 0x0F;
        } else {
            m_stretch_regs[m_stretch_pointer] = byte;
            m_stretch_pointer = (m_stretch_pointer + 1) & 0x0F;
        }
        return true;
    default: return false;
    }
}

uint8_t tallvex3_model::slaveRead(uint8_t address) {
    // Each read advances the slave's pointer or counter. The partial slave returns its own address
    // plus the number of bytes read since it was addressed. An unknown address reads 0xFF.
    switch (address) {
    case kEepromAddress: return m_eeprom[m_eeprom_pointer++];
    case kPartialAckAddress: return uint8_t(kPartialAckAddress + m_partial_read++);
    case kStretcherAddress: {
        uint8_t v = m_stretch_regs[m_stretch_pointer];
        m_stretch_pointer = (m_stretch_pointer + 1) & 0x0F;
        return v;
    }
    default: return 0xFF;
    }
}

void tallvex3_model::slaveStop(uint8_t address, size_t written) {
    // Only data after the pointer byte starts a write cycle; a pointer-only write does not.
    if (address == kEepromAddress && written > 1)
        m_eeprom_busy_until = std::chrono::steady_clock::now() + m_eeprom_write_time;
}

// ---------------------------------------------------------------- 0x88

bytes tallvex3_model::i2cTransaction(const bytes& r, bool bulk, std::chrono::milliseconds& stretch_time) {
    // The request is [88, flags, n, address (start only), data (writes)]. The high nibble of the
    // flags gives the type: 0x10 start write, 0x20 start read, 0x30 continuation write, 0x40
    // continuation read.
    auto fail = [&](uint8_t status) { return bytes{kCmdI2c, status}; };
    if (!(m_caps.flags & 0x01)) return fail(kNotOffered);
    if (r.size() < 3) {
        violation("0x88 packet of " + std::to_string(r.size()) + " bytes");
        return fail(kBadRequest);
    }
    const uint8_t flags = r[1], n = r[2];
    const unsigned type = flags & 0xF0;
    const bool start = type == 0x10 || type == 0x20;
    const bool read = type == 0x20 || type == 0x40;
    if (type < 0x10 || type > 0x40) {
        violation("0x88 with transaction type " + hex(flags));
        return fail(kBadRequest);
    }
    const unsigned allowed = start ? 0x03u : 0x08u;
    // A start allows modifiers 0x01 and 0x02 (stop) and a continuation allows only 0x08 (stop).
    // Any other modifier is recorded, but the packet is still carried out.
    if (flags & 0x0F & ~allowed) violation("0x88 flags " + hex(flags) + " carry modifiers of the other kind");
    const bool stop = (flags & (start ? 0x02 : 0x08)) != 0;
    // Starts have one byte less room because of the address byte. With these limits, no request or
    // answer is longer than 63 bytes; for example, a start read answer is 3 + 60 bytes.
    const unsigned limit = start ? (read ? 60 : 59) : (read ? 61 : 60);
    const char* what = start ? (read ? "start read" : "start write") : (read ? "continuation read" : "continuation write");
    if (n > limit) {
        violation(std::string("0x88 ") + what + " with N = " + std::to_string(n) + " over " + std::to_string(limit));
        return fail(kBadRequest);
    }
    // Bulk writes must be full 64-byte packets. A shorter packet is recorded but still carried
    // out.
    if (bulk && !read && r.size() != 64)
        violation(std::string("bulk 0x88 ") + what + " packet of " + std::to_string(r.size()) + " bytes, not 64");
    const size_t header = start ? 4 : 3;
    // Reads need only the header; writes also need all n data bytes.
    if (r.size() < header || (!read && r.size() < header + n)) {
        violation(std::string("0x88 ") + what + " packet of " + std::to_string(r.size()) + " bytes too short for N = " +
                  std::to_string(n));
        return fail(kBadRequest);
    }

    bytes a{kCmdI2c, kOk};
    if (start) {
        // The top bit of the address byte is masked off.
        const uint8_t address = r[3] & 0x7F;
        // A start while a transaction is open is a repeated start: no stop in between.
        m_txn = i2c_txn{};
        const bool ack = slaveAddress(address, read);
        a.push_back(ack ? 1 : 0);
        if (!ack) {
            // A NACKed address answers [88, ok, 0] followed by n zeros. The transaction stays
            // closed, so a following continuation gets kNoTransaction.
            a.resize(3 + n, 0);  // the probe sent its stop after the NACK
            return a;
        }
        m_txn = i2c_txn{true, address, read};
        m_txn_written = 0;
    } else {
        if (!m_txn.open) {
            violation(std::string("0x88 ") + what + " with no open transaction");
            return fail(kNoTransaction);
        }
        if (m_txn.read != read) {
            violation(std::string("0x88 ") + what + " inside a " + (m_txn.read ? "read" : "write") + " transaction");
            return fail(kBadRequest);
        }
    }
    // A continuation answer has no ACK byte: [88, ok, data or per-byte ACKs].
    const uint8_t address = m_txn.address;
    // The stretcher holds the clock once per transaction, on the packet that addresses it.
    if (start && address == kStretcherAddress) stretch_time += m_stretch.total;
    if (read) {
        for (unsigned i = 0; i < n; ++i) a.push_back(slaveRead(address));
    } else {
        for (unsigned i = 0; i < n; ++i) {
            // The index continues across packets. For example, a start write holding only the
            // pointer, followed by a continuation of two bytes, writes indexes 1 and 2.
            const bool ok = slaveWrite(address, m_txn_written++, r[header + i]);
            a.push_back(ok ? 1 : 0);
            if (!ok) {
                // A NACKed byte ends the transaction: the probe stops the bus itself.
                a.resize(a.size() + (n - i - 1), 0);
                slaveStop(address, m_txn_written);
                m_txn = i2c_txn{};
                return a;
            }
        }
    }
    if (stop) {
        // A read passes 0 bytes written, so reading never starts an EEPROM write cycle.
        slaveStop(address, read ? 0 : m_txn_written);
        m_txn = i2c_txn{};
    }
    return a;
}

// ---------------------------------------------------------------- 0x7F

bytes tallvex3_model::commandBuffer(const bytes& r, std::chrono::milliseconds& stretch_time) {
    // [7F, 0] means nothing ran. It answers a missing I2C capability, a short packet and any
    // malformed entry alike.
    if (!(m_caps.flags & 0x01)) return bytes{kCmdBuffer, 0};
    if (r.size() < 2) {
        violation("0x7F packet of " + std::to_string(r.size()) + " bytes");
        return bytes{kCmdBuffer, 0};
    }
    // The packet is [7F, count, entries], where each entry is [88, flags, n, address, n bytes].
    // Every entry takes 4 + n bytes, even a read. For example, a two-byte write at position 2
    // fills 2..7, and the next entry starts at 8.
    const unsigned count = r[1];
    std::vector<size_t> entries;
    size_t pos = 2;
    bool bad = false;
    while (entries.size() < count) {
        if (pos + 4 > r.size() || r[pos] != kCmdI2c) {
            violation("0x7F count " + std::to_string(count) + " but " + std::to_string(entries.size()) + " entries");
            bad = true;
            break;
        }
        const uint8_t type = r[pos + 1] & 0xF0;
        // Only start entries are allowed. Modifiers 0x04 and 0x08 are rejected, and 0x02 asks for
        // a stop after the entry.
        if ((type != 0x10 && type != 0x20) || (r[pos + 1] & 0x0C)) {
            violation("0x7F entry " + std::to_string(entries.size()) + " with flags " + hex(r[pos + 1]));
            bad = true;
            break;
        }
        const size_t n = r[pos + 2];
        if (pos + 4 + n > r.size()) {
            violation("0x7F entry " + std::to_string(entries.size()) + " runs past the packet");
            bad = true;
            break;
        }
        entries.push_back(pos);
        pos += 4 + n;
    }
    // Only a trailing 0x88 counts as an extra entry; padding with other bytes after the last entry
    // is accepted.
    if (!bad && pos < r.size() && r[pos] == kCmdI2c) {
        violation("0x7F count " + std::to_string(count) + " but more entries follow");
        bad = true;
    }
    if (bad) return bytes{kCmdBuffer, 0};  // nothing ran

    // The answer is [7F, count], then [88, ok, ack, n bytes] for each entry in order.
    bytes a{kCmdBuffer, uint8_t(count)};
    for (size_t at : entries) {
        const uint8_t flags = r[at + 1], n = r[at + 2], address = r[at + 3];  // as passed
        const bool read = (flags & 0xF0) == 0x20;
        // Each entry starts a fresh transaction, which drops any transaction left open by an
        // earlier 0x88.
        m_txn = i2c_txn{};
        bool ack = slaveAddress(address, read);
        const size_t entry = a.size();
        a.push_back(kCmdI2c);
        a.push_back(kOk);
        a.push_back(ack ? 1 : 0);
        if (!ack) {
            // A NACKed entry gets n zeros, and the following entries still run.
            a.resize(a.size() + n, 0);
            continue;
        }
        // Each entry that addresses the stretcher adds the full hold time, so several such entries
        // add up.
        if (address == kStretcherAddress) stretch_time += m_stretch.total;
        m_txn = i2c_txn{true, address, read};
        m_txn_written = 0;
        bool ended = false;
        for (unsigned i = 0; i < n; ++i) {
            if (read) {
                a.push_back(slaveRead(address));
            } else if (ended) {
                a.push_back(0);
            } else {
                const bool ok = slaveWrite(address, m_txn_written++, r[at + 4 + i]);
                a.push_back(ok ? 1 : 0);
                if (!ok) {
                    ended = true;
                    // The entry's ACK byte is cleared, so an entry that was cut short reads like a
                    // NACKed address.
                    a[entry + 2] = 0;
                }
            }
        }
        // An entry with neither a stop nor a NACK leaves its transaction open, and a later 0x88
        // continuation can carry it on.
        if (ended || (flags & 0x02)) {
            slaveStop(address, read ? 0 : m_txn_written);
            m_txn = i2c_txn{};
        }
    }
    return a;
}

// ---------------------------------------------------------------- 0x89

uint8_t tallvex3_model::spiByte(uint8_t mask, uint8_t mosi) {
    // The index counts bytes since the select line was asserted, across packets.
    const size_t index = m_spi_index++;
    // Without the flash line in the mask, loop-back lines return MOSI and every other line reads
    // 0xFF.
    if (!(mask & (1u << kFlashLine))) {
        if (mask & m_loopback) return mosi;
        return 0xFF;  // nobody drives the line: pulled high
    }
    // The first byte after select is the flash command, and MISO is idle (0xFF) while it is
    // clocked in.
    if (index == 0) {
        m_flash_cmd = mosi;
        m_flash_addr = 0;
        return 0xFF;
    }
    switch (m_flash_cmd) {
    // 0x9F returns the ID bytes and then 0xFF, and 0x05 always reads 0. 0x03 takes three address
    // bytes, most significant first, then returns data from that address, wrapping at the flash
    // size; for example, 03 00 01 00 then returns the flash byte at 0x100. Unknown commands read
    // 0xFF.
    case 0x9F: return index - 1 < m_flash_id.size() ? m_flash_id[index - 1] : 0xFF;
    case 0x05: return 0x00;
    case 0x03:
        if (index <= 3) {
            m_flash_addr = (m_flash_addr << 8) | mosi;
            return 0xFF;
        }
        return m_flash[m_flash_addr++ % m_flash.size()];
    default: return 0xFF;
    }
}

bytes tallvex3_model::spiTransfer(const bytes& r, bool bulk) {
    auto fail = [&](uint8_t status) { return bytes{kCmdSpi, status}; };
    // SPI needs capability bit 0x02. The request is [89, n, select mask, flags, n bytes], where
    // flag 0x02 asserts select first and 0x08 releases it afterwards.
    if (!(m_caps.flags & 0x02)) return fail(kNotOffered);
    // Recorded only; the packet is still carried out.
    if (bulk && r.size() != 64) violation("bulk 0x89 packet of " + std::to_string(r.size()) + " bytes, not 64");
    if (r.size() < 4) {
        violation("0x89 packet of " + std::to_string(r.size()) + " bytes");
        return fail(kBadRequest);
    }
    const uint8_t n = r[1], mask = r[2], flags = r[3];
    if (n > 60) {
        violation("0x89 with N = " + std::to_string(n) + " over 60");
        return fail(kBadRequest);
    }
    if (r.size() < 4u + n) {
        violation("0x89 packet of " + std::to_string(r.size()) + " bytes too short for N = " + std::to_string(n));
        return fail(kBadRequest);
    }
    // Flag bits other than 0x02 and 0x08 are recorded, and the transfer goes ahead.
    if (flags & ~0x0Au) violation("0x89 flags " + hex(flags));
    // Each begin logs its mask and restarts the byte index, even for an empty mask or one naming a
    // missing line.
    if (flags & 0x02) {
        if (mask == 0) violation("0x89 transfer begun with no select line");
        else if (mask & ~m_caps.select_lines) violation("0x89 select mask " + hex(mask) + " names a line the probe lacks");
        m_select = mask;
        m_select_log.push_back(mask);
        m_spi_index = 0;
    } else if (m_select == 0) {
        violation("0x89 continuation with no open transaction (nothing selected)");
        m_select = mask;
        m_select_log.push_back(mask);
        m_spi_index = 0;
    } else if (mask != m_select) {
        violation("0x89 select byte " + hex(mask) + " changed inside a transfer held on " + hex(m_select));
    }
    bytes a{kCmdSpi, kOk};
    for (unsigned i = 0; i < n; ++i) a.push_back(spiByte(m_select, r[4 + i]));
    // Select is released after this packet's bytes, so flags 0x0A make one packet a whole
    // transfer.
    if (flags & 0x08) m_select = 0;
    return a;
}

}  // namespace pavix_bench
