#pragma once

#include "model/cmsisdap_responder.h"
#include "model/families.h"
#include "model/generic_model.h"
#include "model/probe_state.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pavix_bench {

// Capabilities answer of command 0x90:
// [0x90, status, flags, byte3, I2C clocks, SPI figure 1 (LE32), SPI figure 2 (LE32),
//  select lines, voltage byte]
struct tallvex3_capabilities {
    uint8_t flags = 0x03;              // bit 0 I2C master, bit 1 SPI master, 0x10/0x20 power
    uint8_t byte3 = 0x00;
    uint8_t i2c_clocks = 0x0F;         // bit 0 50 kHz, 1 100 kHz, 2 400 kHz, 3 1 MHz
    uint32_t spi_figure1 = 1000000;    // slowest SPI clock the master runs, Hz
    uint32_t spi_figure2 = 24000000;   // fastest, Hz
    uint8_t select_lines = 0x03;       // bit n = select line n
    uint8_t voltage = 0x00;            // byte 14
};

// Version answer of command 0x80:
// [0x80, status, major (LE16), minor (LE16), hardware id (LE16), protocol major, protocol
//  minor, build (LE16)]
struct tallvex3_version {
    uint16_t major = 2;
    uint16_t minor = 1;
    uint16_t hw_id = 0x0001;
    uint8_t protocol_major = 1;
    uint8_t protocol_minor = 0;
    uint16_t build = 100;
};

// The probe's one target supply, shared by all its interfaces.
struct tallvex3_power {
    bool on = false;
    uint16_t set_mv = 3300;      // last set voltage (Set Power mode 2)
    int offset_mv = 0;           // measured = set voltage + offset while on
    uint16_t external_mv = 0;    // measured while off: the target's own supply (0: none)
    bool potentiometer = true;   // false: no voltage can be set at all
};

// Firmware of the third-generation probe (families Tallvex3 and Nimbrel4) in its bridging
// and CMSIS-DAP modes. It answers on every interface: codes below 0x7F go to the CMSIS-DAP
// responder (`dap()`), the vendor codes to the bridge:
//
//   0x80 version, 0x90 capabilities (both settable)
//   0x86 interface speed: set [0x86, 0, mode, value LE32, config], get [0x86, 1, mode]
//        -> [0x86, status, value LE32, config]; mode 0 I2C (value = clock index 0..3), 1 SPI
//        (value = Hz, accepted between the two SPI figures of 0x90)
//   0x87 restart I2C master: ends an open transaction, releases the bus
//   0x88 I2C transaction, 0x89 SPI transfer, 0x7F command buffer (layouts below)
//   0x84 power: Set Power [0x84, 0x10, mode, mV LE16] -> [0x84, status, reason];
//        Get Power [0x84, 0x11] -> [0x84, status, on, measured mV LE16, last set mV LE16]
//   0x82 mode switch [0x82, mode]: never answered; the probe leaves the bus and comes back
//        after the re-enumeration delay as the mode's identity (below)
//   anything else: the generic answer (code, status 0, the rest of the request)
//
// Status byte (byte 1) of the vendor answers. Only 0x00 and 0x01 have a fixed meaning; the
// failure codes are this model's own:
//   0x00  success (an I2C NACK is not a failure: it shows in the acknowledge bytes)
//   0x01  WAIT: a slave stretches the clock; the real answer follows, keep reading
//   0x02  malformed request: N over its limit, a packet too short for its N, unknown
//         transaction type, a 0x7F buffer whose count does not match its entries
//   0x03  no transaction: an I2C continuation with no transaction open (none begun, ended
//         by a stop, by 0x87, or by the slave's NACK)
//   0x04  not offered: the bus's capability bit is clear, an I2C clock index or SPI clock
//         the probe lacks, a mode other than 0 and 1; a Set Power the supply refuses, with
//         byte 2 the reason: 0x00 the supply cannot be switched (capability 0x10 clear),
//         0x80 the voltage is not one of byte 14 of 0x90, 0xFF no digital potentiometer
//   a status forced with forceStatus(): the command is not carried out
//
// Power, command 0x84. Set Power modes: 0 off, 1 on at the last set voltage (the voltage
// bytes are ignored), 2 on at the given voltage. Switching needs capability bit 0x10 (mode 2
// on a supply already on only changes the voltage); mode 2 needs a digital potentiometer
// (checked first, reason 0xFF) and a voltage of byte 14's mask (bit 0 1800, 1 2500, 2 3300,
// 3 5000 mV; reason 0x80). A refused request changes nothing. Get Power measures the set
// voltage plus the settable offset while on, the settable external voltage while off. Other
// sub-commands, modes above 2 and short packets are malformed (0x02).
//
// Mode switch, command 0x82 [0x82, mode]: mode 0 "Tallvex Bootloader", 1 the family's
// "... CMSIS-DAP BULK", 2 its "... CMSIS-DAP HID", 3 "DAPLink", 4 "Nimbrel4 CMSIS-DAP HID",
// 5 "Nimbrel4 CMSIS-DAP BULK", 6 "Tallvex2": identities of the device database, same serial
// number and port, running what their family runs, with the same probe_state (flash,
// versions, remembered mode). The probe leaves right after taking the command; modes 1, 2, 4
// and 5 become the mode application 0 starts in, mode 3 makes application 1 (DAPLink) the
// active one (refused as a violation while it is not valid). Other modes (a violation) and a
// model that does not know its place leave it where it is. A fault at the mode_switch step
// unplugs the probe for good or silences it; one at the bootloader's arrival keeps the
// bootloader away or silent.
//
// Version (0x80): major, minor and build are those of application 0 in the state's flash
// (the image last flashed), hardware id and protocol the state's.
//
// I2C, command 0x88 [0x88, flags, N, address, data]; flags = type (0x10 write, 0x20 read
// with start; 0x30 write, 0x40 read continuation) + 0x01 repeated start + 0x02 stop (start
// types) / 0x08 stop (continuation types). The address is masked to 7 bits. Answers:
//   start read   [0x88, status, address ack (bit 0), N data]
//   start write  [0x88, status, address ack, one byte per written byte: 1 ACK, 0 NACK]
//   continuation [0x88, status, N data] / [0x88, status, N ack bytes]
// After a NACK (address or data) the model sends a stop itself: the transaction is over and
// the remaining ack bytes are 0. Limits of N: start read 60, start write 59, continuation
// read 61, continuation write 60.
//
// Slaves on the bus:
//   0x50  256-byte EEPROM: a write sets the address pointer from its first byte, the rest is
//         stored at the pointer (auto-increment, wrapping at 256); reads come from the
//         pointer. After a write ends with a stop it NACKs its address for the write time
//         (default 5 ms), so hosts poll for the ACK.
//   0x3C  ACKs its address and the first k data bytes of a write (default k = 4), NACKs the
//         next; reads return 0x3C, 0x3D, ...
//   0x48  clock stretcher, a 16-byte register file (pointer byte, then data, as the
//         EEPROM): the 0x88 packet that addresses it (a start or repeated start) is answered
//         first with WAIT answers, one every `every` (default 500 ms), and with the real
//         answer after `total` (default 3 s); continuations run at once. In a 0x7F buffer
//         the whole answer comes after the stretch (that answer has no status byte).
//   any other address (e.g. 0x21): nobody answers; address NACK.
//
// SPI, command 0x89, a 64-byte packet [0x89, N, select mask, flags, N data] -> [0x89,
// status, N bytes clocked in]; N <= 60. The select byte is a mask (bit n = line n); the
// lines are asserted with flags 0x02 and released after the packet with flags 0x08, so a
// flash command spans packets. Line 0: a flash (0x9F JEDEC ID, 0x03 read with a 24-bit
// address, 0x05 status 0); loop-back lines (`setLoopbackLines`, none by default) clock every
// byte sent straight back; line 1 and lines nobody drives read 0xFF.
//
// Command buffer 0x7F [0x7F, count, then per command 0x88, flags, N, address, N bytes]
// (N bytes follow for reads too) -> [0x7F, executed count, then per command 0x88, status,
// ack, N bytes]: read data, or for writes one ack byte per written byte. The address is used
// as passed (not masked). ack is 1 when the address and every written byte were ACKed.
//
// Violations (wire faults of the host) are recorded as texts: N over the limits,
// continuation with no open transaction, a bulk 0x88 write or 0x89 packet not 64 bytes, a
// 0x7F count not matching its entries, flags of the wrong kind, the select byte changing
// inside a transfer, an SPI continuation with nothing selected.
//
// Counters and records cover every command packet (vendor and CMSIS-DAP); `wire()` keeps every
// report and packet both ways in order, raw ones the firmware does not know included (an
// empty packet is recorded and not answered). Thread-safe:
// answers are computed under the generic model's lock, which every accessor takes too.
// One report or packet on the wire of a probe, in the order they happened.
struct wire_packet {
    bool to_probe = true;  // false: an answer the probe queued for the host
    bool bulk = false;     // a bulk packet, else a HID report
    uint8_t id = 0;        // interface number (HID) or the OUT endpoint the request came on (bulk)
    bytes data;            // as received, or the answer as sent (before padding)
};

class tallvex3_model : public generic_model, public stateful_model {
public:
    static constexpr uint8_t kOk = 0x00, kWait = 0x01, kBadRequest = 0x02, kNoTransaction = 0x03,
                             kNotOffered = 0x04;
    static constexpr uint8_t kEepromAddress = 0x50, kPartialAckAddress = 0x3C, kStretcherAddress = 0x48,
                             kNobodyAddress = 0x21;
    static constexpr uint8_t kFlashLine = 0, kEmptyLine = 1;
    static constexpr size_t kFlashSize = 64 * 1024;

    // `desc` (optional) gives the size of each bulk IN endpoint: bulk answers are padded or
    // cut to it, as firmware sends one packet of the endpoint's size. Without it, 64.
    // `state`: what the probe keeps across re-enumerations (default: a new one for `desc`).
    explicit tallvex3_model(const probe_desc* desc = nullptr, std::shared_ptr<probe_state> state = nullptr);
    std::shared_ptr<probe_state> state() const override { return m_state; }
    // From now on nothing is answered (a hung firmware).
    void setSilent(bool silent);

    cmsisdap_responder& dap() { return m_dap; }

    // --- settable answers ---
    void setCapabilities(const tallvex3_capabilities& caps);
    tallvex3_capabilities capabilities() const;
    void setVersion(const tallvex3_version& v);
    tallvex3_version version() const;
    // Command `code` answers with this status and is not carried out (0 restores). For 0x7F
    // the executed count byte is `status` and nothing runs.
    void forceStatus(uint8_t code, uint8_t status);
    // Size of every bulk answer (0: as long as the answer itself).
    void setBulkAnswerSize(size_t n);

    // --- power ---
    void setPower(const tallvex3_power& p);
    tallvex3_power power() const;
    // What Get Power reports as measured now.
    uint16_t measuredVoltage() const;

    // --- mode switch ---
    // Time off the bus after a mode switch before the new identity arrives (default 100 ms).
    void setReenumerationDelay(std::chrono::milliseconds absent);
    // The identities the probe comes back as (default: the shipped device database, read at
    // the first mode switch). Probes that come back as this family get them too.
    void setFamilies(std::vector<family_config> configs);
    // The configuration mode `mode` of 0x82 restarts a probe of `family` as ("" for none).
    static std::string modeConfiguration(const std::string& family, uint8_t mode);

    // --- bus state ---
    uint8_t i2cClockIndex() const;
    uint32_t spiClock() const;
    uint8_t spiConfig() const;  // bit 0 bit order, bits 1-2 SPI mode
    size_t busResets() const;   // 0x87 taken
    bool i2cTransactionOpen() const;
    // Held select mask (0: nothing selected).
    uint8_t selectHeld() const;
    // The select mask of every SPI transfer begun (flags 0x02), in order.
    std::vector<uint8_t> selectLog() const;

    // --- slaves ---
    bytes eeprom() const;
    void setEeprom(const bytes& content);  // up to 256 bytes from 0
    uint8_t eepromPointer() const;
    void setEepromWriteTime(std::chrono::milliseconds t);
    // Address NACKs given because a write was in progress (ack polling seen).
    size_t eepromBusyNacks() const;
    void setPartialAck(unsigned k);
    void setStretch(std::chrono::milliseconds total, std::chrono::milliseconds every);
    bytes stretcherRegisters() const;
    void setFlashId(const bytes& id);
    void setFlash(uint32_t address, const bytes& data);
    bytes flash(uint32_t address, size_t n) const;
    // Select lines (bit n = line n) whose target is a wire from MOSI to MISO. A line that is
    // also the flash's answers as the flash.
    void setLoopbackLines(uint8_t mask);

    // --- records ---
    // Command packets received per code (vendor and CMSIS-DAP), and their bytes as received.
    size_t commandCount(uint8_t code) const;
    std::vector<bytes> commands(uint8_t code) const;
    std::vector<std::string> violations() const;
    // Every report and packet both ways (answers with their WAITs, none for a silent
    // request); raw bridge traffic included.
    std::vector<wire_packet> wire() const;
    void clearRecords();

    std::vector<answer> onHidReport(uint8_t iface, const bytes& report) override;
    std::vector<answer> onBulkOut(uint8_t endpoint, const bytes& packet) override;

protected:
    std::vector<answer> answersFor(const bytes& request, const origin& from) override;

private:
    struct stretch {
        std::chrono::milliseconds total{3000};
        std::chrono::milliseconds every{500};
    };
    struct i2c_txn {
        bool open = false;
        uint8_t address = 0;
        bool read = false;
    };
    // One slave step; the return values are what the bus sees.
    bool slaveAddress(uint8_t address, bool read);
    bool slaveWrite(uint8_t address, size_t index, uint8_t byte);
    uint8_t slaveRead(uint8_t address);
    void slaveStop(uint8_t address, size_t written);
    uint8_t spiByte(uint8_t mask, uint8_t mosi);

    bytes vendorAnswer(const bytes& request, const origin& from, std::chrono::milliseconds& stretch_time);
    bytes i2cTransaction(const bytes& request, bool bulk, std::chrono::milliseconds& stretch_time);
    bytes spiTransfer(const bytes& request, bool bulk);
    bytes commandBuffer(const bytes& request, std::chrono::milliseconds& stretch_time);
    bytes speed(const bytes& request);
    bytes powerCommand(const bytes& request);
    std::vector<answer> modeSwitch(const bytes& request);
    void violation(std::string text);
    // Only the state's lock: callable with or without the model's.
    tallvex3_version versionUnlocked() const;
    size_t bulkAnswerSize(uint8_t out_endpoint) const;

    cmsisdap_responder m_dap;
    tallvex3_capabilities m_caps;
    std::shared_ptr<probe_state> m_state;
    bool m_silent = false;
    std::map<uint8_t, uint8_t> m_forced;
    std::map<uint8_t, size_t> m_bulk_sizes;  // OUT endpoint -> its answer endpoint's size
    std::optional<size_t> m_bulk_answer_size;
    std::optional<probe_desc> m_identity;  // what the host sees of this probe, when known
    tallvex3_power m_power;

    uint8_t m_i2c_index = 1;
    uint32_t m_spi_hz = 1000000;
    uint8_t m_spi_config = 0;
    size_t m_resets = 0;
    i2c_txn m_txn;
    size_t m_txn_written = 0;  // data bytes written in the open transaction
    uint8_t m_select = 0;
    std::vector<uint8_t> m_select_log;

    bytes m_eeprom;
    uint8_t m_eeprom_pointer = 0;
    std::chrono::milliseconds m_eeprom_write_time{5};
    std::chrono::steady_clock::time_point m_eeprom_busy_until{};
    size_t m_eeprom_busy_nacks = 0;
    unsigned m_partial_k = 4;
    uint8_t m_partial_read = 0;
    stretch m_stretch;
    bytes m_stretch_regs;
    uint8_t m_stretch_pointer = 0;

    bytes m_flash_id;
    bytes m_flash;
    size_t m_spi_index = 0;  // byte position inside the selected transfer
    uint8_t m_flash_cmd = 0;
    uint32_t m_flash_addr = 0;
    uint8_t m_loopback = 0;

    std::map<uint8_t, std::vector<bytes>> m_commands;
    std::vector<std::string> m_violations;
    std::vector<wire_packet> m_wire;
};

}  // namespace pavix_bench
