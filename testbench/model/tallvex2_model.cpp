/*
 * Simulates a Tallvex2 USB bridge with an I2C and an SPI side. answersFor sends serial data, empty
 * requests and registered handlers to generic_model. It handles restart and clock-speed bytes
 * itself, parses control bytes up to 0x0F as I2C packets, and passes a first packet addressed at
 * 0x80 or above to command(). command() covers version, power, SPI, protocol switching and the
 * bootloader jump. The bus has two slaves: a 256-byte EEPROM with an auto-incrementing pointer,
 * and a partial-ack slave. Bad input is recorded in m_violations, which tests read through
 * violations(), rather than thrown.
 */
#include "model/tallvex2_model.h"

#include "model/generic_probes.h"

#include <algorithm>
#include <cstdio>

namespace pavix_bench {

namespace {
constexpr uint8_t kAck = 0x01, kNack = 0x00;
constexpr uint8_t kRead = 0x01, kStart = 0x02, kRepeatedStart = 0x04, kStop = 0x08;
constexpr uint8_t kRestart = 0x10;
constexpr uint8_t kCmdPower = 0x80, kCmdVersion = 0x81, kCmdSpi = 0x83, kCmdProtocol = 0x8F, kCmdBootloader = 0xA0;
constexpr uint8_t kSpiFirst = 0x02, kSpiLast = 0x08;
// With headers of three bytes (I2C: flags, count, address) and four bytes (SPI: data from index
// 4), these maxima both fill 64 bytes.
constexpr size_t kI2cMax = 61, kSpiMax = 60;
constexpr uint8_t kResultFailed = 0x00, kResultDone = 0x01, kResultNoPotentiometer = 0x08;

// Always at least two hex digits: 5 becomes "0x05".
std::string hex(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%02X", v);
    return buf;
}

void putLe16(bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
}  // namespace

// The EEPROM starts erased (all 0xFF). Without `desc` the model has no identity, and bootloader()
// only records a violation.
tallvex2_model::tallvex2_model(const probe_desc* desc) : m_eeprom(256, 0xFF) {
    if (desc) m_identity = *desc;
}

// ---------------------------------------------------------------- settings and records

void tallvex2_model::setVersion(const tallvex2_version& v) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_version = v;
}

tallvex2_version tallvex2_model::version() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_version;
}

void tallvex2_model::setPower(const tallvex2_power& p) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_power = p;
}

tallvex2_power tallvex2_model::power() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_power;
}

// With the supply on, the set voltage plus the offset is clamped to 0 through 65535: 3300 with -50
// gives 3250. With it off, the external voltage is returned.
uint16_t tallvex2_model::measuredVoltage() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_power.on) return m_power.external_mv;
    return uint16_t(std::clamp(int(m_power.set_mv) + m_power.offset_mv, 0, 0xFFFF));
}

void tallvex2_model::setProtocol(protocol p) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_protocol = p;
}

tallvex2_model::protocol tallvex2_model::currentProtocol() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_protocol;
}

void tallvex2_model::setEeprom(const bytes& content) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Copies at most 256 bytes from the start; bytes beyond `content` keep their old values.
    std::copy_n(content.begin(), std::min(content.size(), m_eeprom.size()), m_eeprom.begin());
}

bytes tallvex2_model::eeprom() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_eeprom;
}

uint8_t tallvex2_model::eepromPointer() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_eeprom_pointer;
}

void tallvex2_model::setPartialAck(unsigned k) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_partial_k = k;
}

void tallvex2_model::setReenumerationDelay(std::chrono::milliseconds absent) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reenum_delay = absent;
}

void tallvex2_model::setFamilies(std::vector<family_config> configs) {
    auto shared = std::make_shared<const std::vector<family_config>>(std::move(configs));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_families = std::move(shared);
}

std::vector<uint8_t> tallvex2_model::protocolSwitches() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_protocol_switches;
}

unsigned tallvex2_model::i2cClock() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_i2c_hz;
}

size_t tallvex2_model::restarts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_restarts;
}

bool tallvex2_model::i2cTransactionOpen() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_txn.open;
}

std::vector<bytes> tallvex2_model::spiLog() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_spi_log;
}

bool tallvex2_model::spiSelected() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_selected;
}

std::vector<bytes> tallvex2_model::powerCommands() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_power_commands;
}

size_t tallvex2_model::bootloaderStarts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bootloader_starts;
}

std::vector<std::string> tallvex2_model::violations() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_violations;
}

void tallvex2_model::clearRecords() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.clear();
    m_protocol_switches.clear();
    m_restarts = 0;
    m_spi_log.clear();
    m_power_commands.clear();
    m_bootloader_starts = 0;
    m_violations.clear();
}

void tallvex2_model::violation(std::string text) { m_violations.push_back(std::move(text)); }

// ---------------------------------------------------------------- dispatch

std::vector<answer> tallvex2_model::answersFor(const bytes& request, const origin& from) {
    // Handlers registered with generic_model take precedence over every byte decoded below.
    if (from.what == origin::kind::serial || request.empty() || m_handlers.count(request[0]))
        return generic_model::answersFor(request, from);
    const uint8_t b0 = request[0];
    // A restart drops any open transaction.
    if (b0 == kRestart) {
        m_txn = txn{};
        ++m_restarts;
        return {answer::data(bytes{kAck})};
    }
    switch (b0) {
    case 0x20: m_i2c_hz = 100000; return {answer::data(bytes{kAck})};
    case 0x24: m_i2c_hz = 400000; return {answer::data(bytes{kAck})};
    case 0x28: m_i2c_hz = 50000; return {answer::data(bytes{kAck})};
    case 0x2C: m_i2c_hz = 1000000; return {answer::data(bytes{kAck})};
    default: break;
    }
    // Beyond the clock-speed bytes above, only values up to 0x0F are I2C control bytes.
    if (b0 > 0x0F) {
        violation("unknown control byte " + hex(b0));
        return {answer::data(bytes{kNack})};
    }
    // A first packet to an address with bit 7 set is one of the probe's own commands.
    const bool first = (b0 & (kStart | kRepeatedStart)) != 0;
    // Example: {0x02, 0, 0x81} is a first packet (start flag) addressed at 0x81 and answers with
    // the version.
    if (first && request.size() > 2 && request[2] >= 0x80) return command(request);
    return {answer::data(i2cPacket(request))};
}

// ---------------------------------------------------------------- I2C

bool tallvex2_model::slaveAddress(uint8_t address, bool read) {
    // Only the EEPROM and partial-ack addresses acknowledge. A read from the partial-ack slave
    // restarts its counter.
    if (address == kEepromAddress) return true;
    if (address == kPartialAckAddress) {
        if (read) m_partial_read = 0;
        return true;
    }
    return false;
}

bool tallvex2_model::slaveWrite(uint8_t address, size_t index, uint8_t byte) {
    if (address == kEepromAddress) {
        // The first written byte sets the pointer and later bytes are stored at it, so writing
        // {0x10, 0xAA} stores 0xAA at 0x10 and leaves the pointer at 0x11.
        if (index == 0) m_eeprom_pointer = byte;
        else m_eeprom[m_eeprom_pointer++] = byte;  // uint8_t wraps at 256
        return true;
    }
    // The partial-ack slave acknowledges the first m_partial_k data bytes of a transaction and
    // refuses the rest.
    return index < m_partial_k;
}

uint8_t tallvex2_model::slaveRead(uint8_t address) {
    if (address == kEepromAddress) return m_eeprom[m_eeprom_pointer++];
    // The partial-ack slave reads back its address plus a running count, so consecutive reads
    // differ by one.
    return uint8_t(kPartialAckAddress + m_partial_read++);
}

// Layout: flags, count, then the address in a first packet (start or repeated start), then the
// data. The answer is an ACK followed by one byte per data byte: the read data or a per-byte ack.
bytes tallvex2_model::i2cPacket(const bytes& r) {
    auto at = [&](size_t i) -> uint8_t { return i < r.size() ? r[i] : 0; };
    const uint8_t flags = at(0);
    const bool read = (flags & kRead) != 0;
    const bool first = (flags & (kStart | kRepeatedStart)) != 0;
    const size_t count = at(1);
    if (m_protocol != i2c) {
        violation("I2C packet " + hex(flags) + " while the bridge is in SPI mode");
        return {kNack};
    }
    if (count > kI2cMax) {
        violation("I2C packet with count " + std::to_string(count) + " over " + std::to_string(kI2cMax));
        return {kNack};
    }
    size_t data_at = 2;
    if (first) {
        const uint8_t address = at(2);
        data_at = 3;
        if (!slaveAddress(address, read)) {
            m_txn = txn{};
            return {kNack};
        }
        // The written count starts at 0, so the first data byte after the address is index 0 for
        // slaveWrite.
        m_txn = txn{true, address, read, 0};
    } else if (!m_txn.open) {
        violation("I2C continuation " + hex(flags) + " with no transaction open");
        return {kNack};
    } else if (m_txn.read != read) {
        violation(std::string("I2C ") + (read ? "read" : "write") + " continuation of a " +
                  (m_txn.read ? "read" : "write") + " transaction");
        return {kNack};
    }
    bytes a{kAck};
    if (read) {
        for (size_t i = 0; i < count; ++i) a.push_back(slaveRead(m_txn.address));
    } else {
        bool nacked = false;
        for (size_t i = 0; i < count; ++i) {
            // After the first refused byte, later bytes are not passed to the slave and each
            // answers 0x00.
            if (!nacked) nacked = !slaveWrite(m_txn.address, m_txn.written++, at(data_at + i));
            a.push_back(nacked ? 0x00 : 0x01);
        }
        // After a NACK the probe sends the stop itself.
        if (nacked) m_txn = txn{};
    }
    // The stop flag closes the transaction even after a successful read.
    if (flags & kStop) m_txn = txn{};
    return a;
}

// ---------------------------------------------------------------- the probe's commands

std::vector<answer> tallvex2_model::command(const bytes& r) {
    auto at = [&](size_t i) -> uint8_t { return i < r.size() ? r[i] : 0; };
    const bool read = (at(0) & kRead) != 0;
    const uint8_t address = at(2);
    if (address == kCmdVersion)
        return {answer::data(bytes{kAck, m_version.hardware, m_version.minor, m_version.major})};
    if (address == kCmdPower && read) {
        // Read layout: ACK, on flag, 0, measured voltage (little-endian), two zero bytes, set
        // voltage (little-endian), control byte.
        const int measured = m_power.on ? std::clamp(int(m_power.set_mv) + m_power.offset_mv, 0, 0xFFFF)
                                        : int(m_power.external_mv);
        bytes a{kAck, uint8_t(m_power.on ? 1 : 0), 0x00};
        putLe16(a, uint16_t(measured));
        a.push_back(0x00);
        a.push_back(0x00);
        putLe16(a, m_power.set_mv);
        a.push_back(m_power.control);
        return {answer::data(std::move(a))};
    }
    // Any other command read is refused.
    if (read) return {answer::data(bytes{kNack})};
    switch (address) {
    case kCmdPower: return {answer::data(powerCommand(r))};
    case kCmdSpi: return {answer::data(spiPacket(r))};
    case kCmdProtocol: {
        const uint8_t mode = at(3);
        // Modes above 1 are rejected; the answer reports the current protocol in both cases. A
        // successful switch closes any I2C transaction and deselects SPI.
        if (mode > 1) {
            violation("set protocol with mode " + hex(mode));
        } else {
            m_protocol = protocol(mode);
            m_protocol_switches.push_back(mode);
            m_txn = txn{};
            m_selected = false;
        }
        return {answer::data(bytes{kAck, uint8_t(m_protocol)})};
    }
    case kCmdBootloader: return bootloader();
    default: return {answer::data(bytes{kNack})};
    }
}

bytes tallvex2_model::powerCommand(const bytes& r) {
    auto at = [&](size_t i) -> uint8_t { return i < r.size() ? r[i] : 0; };
    const uint8_t sub = at(3);
    // Every power command is logged, including ones then rejected; only sub-command 2 keeps its
    // two voltage bytes.
    m_power_commands.push_back(sub == 2 ? bytes{sub, at(4), at(5)} : bytes{sub});
    auto result = [](uint8_t v) { return bytes{kAck, v}; };
    // Unless the control byte is 0x01, every sub-command fails without changing the power state.
    if (m_power.control != 0x01) return result(kResultFailed);
    switch (sub) {
    case 0x00:
        m_power.on = false;
        return result(kResultDone);
    case 0x01:
        if (!m_power.potentiometer) return result(kResultNoPotentiometer);
        m_power.on = true;
        return result(kResultDone);
    case 0x02: {
        if (!m_power.potentiometer) return result(kResultNoPotentiometer);
        const uint16_t mv = uint16_t(at(4) | (at(5) << 8));
        // The voltage is little-endian in bytes 4 and 5; values outside 1800 to 5000 mV leave
        // set_mv unchanged.
        if (mv < 1800 || mv > 5000) return result(kResultFailed);
        m_power.set_mv = mv;
        return result(kResultDone);
    }
    default:
        violation("power command with sub-command " + hex(sub));
        return result(kResultFailed);
    }
}

// Layout: count in byte 1, flags in byte 3, MOSI data from byte 4. Each answered MISO byte is the
// inverted MOSI byte, so 0xA5 returns 0x5A.
bytes tallvex2_model::spiPacket(const bytes& r) {
    auto at = [&](size_t i) -> uint8_t { return i < r.size() ? r[i] : 0; };
    size_t count = at(1);
    const uint8_t flags = at(3);
    if (m_protocol != spi) {
        violation("SPI packet while the bridge is in I2C mode");
        return {kNack};
    }
    if (count > kSpiMax) {
        // A report has room for 60 data bytes after the header: the rest never came.
        violation("SPI packet with count " + std::to_string(count) + " over the " + std::to_string(kSpiMax) +
                  " bytes a report carries");
        // The count is cut to 60 so the loop stays within the bytes a report carries.
        count = kSpiMax;
    }
    // The first flag starts a new log entry. A packet without it while nothing is selected also
    // gets a fresh entry, so back() always has an entry to append to.
    if (flags & kSpiFirst) {
        m_selected = true;
        m_spi_log.emplace_back();
    } else if (!m_selected) {
        violation("SPI packet without flag 0x02 while nothing is selected");
        m_spi_log.emplace_back();
    }
    bytes a{kAck};
    for (size_t i = 0; i < count; ++i) {
        const uint8_t mosi = at(4 + i);
        m_spi_log.back().push_back(mosi);
        a.push_back(uint8_t(~mosi));
    }
    // The last flag ends the selection; the next packet must carry the first flag again.
    if (flags & kSpiLast) m_selected = false;
    return a;
}

std::vector<answer> tallvex2_model::bootloader() {
    // Counted before any check, so failed attempts are counted too.
    ++m_bootloader_starts;
    if (!m_identity) {
        violation("bootloader start: the model does not know its probe's identity");
        return {};
    }
    reenumeration re;
    try {
        // The shipped database is read once, on first use, unless setFamilies supplied a list.
        if (!m_families)
            m_families = std::make_shared<const std::vector<family_config>>(readFamilies(defaultDevdbPath()));
        re.identity = reenumeratedIdentity(*m_families, *m_identity, "Tallvex Bootloader");
    } catch (const std::exception& e) {
        violation(std::string("bootloader start: ") + e.what());
        return {};
    }
    re.absent = m_reenum_delay;
    // The identity and the model chosen for it go into one leave-and-return answer.
    re.model = familyModel(re.identity);
    return {answer::leaveAndReturn(std::move(re))};
}

}  // namespace pavix_bench
