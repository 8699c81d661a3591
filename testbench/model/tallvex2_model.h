#pragma once

#include "model/families.h"
#include "model/generic_model.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pavix_bench {

// Version answer of 02 00 81: [ack, hardware id, minor, major].
struct tallvex2_version {
    uint8_t hardware = 0x02;
    uint8_t minor = 3;
    uint8_t major = 1;
};

// The probe's target supply.
struct tallvex2_power {
    bool on = false;
    uint16_t set_mv = 3300;     // last set voltage
    int offset_mv = 0;          // measured = set voltage + offset while on
    uint16_t external_mv = 0;   // measured while off (the target's own supply)
    bool potentiometer = true;  // false: switching on and setting a voltage answer 0x08
    // Byte 9 of the power status: 0x01 = the probe can switch and set target power; any
    // other value means it cannot, and every power command answers 0x00 (failed).
    uint8_t control = 0x01;
};

// Firmware of the second-generation probe (04B4:F11A): one 64-byte HID report in, one
// out, on interface 0. Byte 0 of every answer has bit 0 set for acknowledge; answers are
// zero-filled to the report size. One decoder serves everything: byte 0 of a report is
//
//   0x10               restart the I2C master (ends an open transaction) -> [01]
//   0x20/24/28/2C      I2C clock 100 kHz / 400 kHz / 50 kHz / 1 MHz       -> [01]
//   0x00-0x0F          an I2C packet, flags 01 read, 02 start, 04 repeated start, 08 stop:
//                      first (02 or 04 set): flags, count, address, data (writes)
//                      next:                 flags, count, data (writes)
//                      -> [ack, data read] or [ack, one byte per written byte, 1 = ACK]
//   anything else      [00] and a violation
//
// The address byte goes in unmasked, and addresses 0x80 and up are the probe's own commands
// (the count byte is 0, their parameters follow the address):
//
//   02 00 81                 version                -> [01, hardware id, minor, major]
//   03 00 80                 power status (a read)  -> [01, on, 0, measured mV LE, 0, 0,
//                                                       last set mV LE, control byte]
//   02 00 80 01 / 00         power on / off         -> [01, result]
//   02 00 80 02 lo hi        set voltage (mV)       -> [01, result]
//                            result 0x00 failed (no power control, a voltage outside
//                            1800-5000 mV, an unknown sub-command), 0x08 no digital
//                            potentiometer (on, set voltage), 0x01 done
//   02 00 8F m 80 00 00      set protocol, 0 I2C 1 SPI -> [01, mode now set]
//   02 n 83 f data           SPI packet: n bytes (at most the 60 a report carries), flags f
//                            02 first (select asserted), 08 last (released after it)
//                            -> [01, n bytes clocked in]
//   02 00 A0                 start the bootloader: no answer; the probe leaves the bus and
//                            comes back as "Tallvex Bootloader" (F150), same serial and port
//   other addresses >= 0x80  [00]
//
// So an address probe (a zero-byte write with start) at 0xA0 starts the bootloader and one
// at 0x80 switches target power off: the probe cannot tell them from its commands.
//
// Protocol mode (power-on: I2C) decides which bus a packet goes to: an I2C packet in SPI mode
// or an SPI packet in I2C mode is answered [00] with zeros and recorded as a violation.
//
// I2C slaves: 0x50 a 256-byte EEPROM (the first written byte sets the pointer, the rest is
// stored from it with auto-increment; reads come from the pointer); 0x3C ACKs its address and
// the first k written bytes (`setPartialAck`, default 4), NACKs the rest, reads 0x3C, 0x3D,
// ...; every other address is not acknowledged. After a NACK (address or data) the probe ends
// the transaction itself. A packet carries at most 61 data bytes.
//
// SPI slave: a loop-back that answers each byte with its bitwise complement (`spiLog()`
// keeps the bytes clocked out, per select-line transaction).
//
// Violations (wire faults of the host): a count over 61 (I2C) or 60 (SPI), a continuation
// with no transaction open (none begun, ended by a stop, a NACK or 0x10), a continuation of
// the other direction, an SPI packet without flag 02 while nothing is selected, a bus packet
// in the other protocol mode, an unknown control byte.
//
// Scripted faults, `reply` and `on` of generic_model apply (`on` by byte 0): `no_answer`
// (silence: the host's read times out), `delay`, `disconnect` (the probe unplugs after the
// report), `short_answer`. Every report is recorded as received (`reports()`). Thread-safe:
// answers are computed under the generic model's lock, which every accessor takes too.
class tallvex2_model : public generic_model {
public:
    static constexpr uint8_t kEepromAddress = 0x50, kPartialAckAddress = 0x3C, kNobodyAddress = 0x21;
    enum protocol : uint8_t { i2c = 0, spi = 1 };

    // `desc` (optional): the probe's identity, needed to come back as the bootloader.
    explicit tallvex2_model(const probe_desc* desc = nullptr);

    // --- settings ---
    void setVersion(const tallvex2_version& v);
    tallvex2_version version() const;
    void setPower(const tallvex2_power& p);
    tallvex2_power power() const;
    uint16_t measuredVoltage() const;
    void setProtocol(protocol p);
    protocol currentProtocol() const;
    void setEeprom(const bytes& content);  // up to 256 bytes from 0
    bytes eeprom() const;
    uint8_t eepromPointer() const;
    void setPartialAck(unsigned k);
    // Time off the bus after the bootloader start (default 100 ms).
    void setReenumerationDelay(std::chrono::milliseconds absent);
    // The identities the probe comes back as (default: the shipped device database).
    void setFamilies(std::vector<family_config> configs);

    // --- records ---
    std::vector<bytes> reports() const { return received(); }
    // The modes of every set-protocol report taken, in order.
    std::vector<uint8_t> protocolSwitches() const;
    // I2C clock in Hz set by the last speed byte (default 100000).
    unsigned i2cClock() const;
    size_t restarts() const;
    bool i2cTransactionOpen() const;
    // Bytes clocked out, one entry per select-line transaction (the open one last).
    std::vector<bytes> spiLog() const;
    bool spiSelected() const;
    // Power commands carried out or refused, as the reports' bytes 3.. (01, 00, 02 lo hi).
    std::vector<bytes> powerCommands() const;
    size_t bootloaderStarts() const;
    std::vector<std::string> violations() const;
    void clearRecords();

protected:
    std::vector<answer> answersFor(const bytes& request, const origin& from) override;

private:
    bytes i2cPacket(const bytes& r);
    std::vector<answer> command(const bytes& r);
    bytes spiPacket(const bytes& r);
    bytes powerCommand(const bytes& r);
    std::vector<answer> bootloader();
    bool slaveAddress(uint8_t address, bool read);
    bool slaveWrite(uint8_t address, size_t index, uint8_t byte);
    uint8_t slaveRead(uint8_t address);
    void violation(std::string text);

    std::optional<probe_desc> m_identity;
    std::shared_ptr<const std::vector<family_config>> m_families;
    std::chrono::milliseconds m_reenum_delay{100};
    tallvex2_version m_version;
    tallvex2_power m_power;
    protocol m_protocol = i2c;
    unsigned m_i2c_hz = 100000;
    size_t m_restarts = 0;

    struct txn {
        bool open = false;
        uint8_t address = 0;
        bool read = false;
        size_t written = 0;
    } m_txn;
    bytes m_eeprom;
    uint8_t m_eeprom_pointer = 0;
    unsigned m_partial_k = 4;
    uint8_t m_partial_read = 0;

    bool m_selected = false;
    std::vector<bytes> m_spi_log;

    std::vector<uint8_t> m_protocol_switches;
    std::vector<bytes> m_power_commands;
    size_t m_bootloader_starts = 0;
    std::vector<std::string> m_violations;
};

}  // namespace pavix_bench
