#pragma once

#include "model/firmware_model.h"
#include "model/probe_state.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pavix_bench {

// The wire of the "Tallvex Bootloader": one command packet per 64-byte output report,
//   0x01, code, N (LSB first), N data bytes, checksum (LSB first), 0x17
// with checksum = (0 - sum of the bytes from 0x01 through the last data byte) mod 65536;
// answers are framed the same way with the status code in place of the command code.
namespace boot {

constexpr uint8_t StartByte = 0x01;
constexpr uint8_t EndByte = 0x17;
constexpr size_t ReportSize = 64;
constexpr size_t RowSize = 288;        // flash row, arrays 0 to 3
constexpr size_t EepromRowSize = 16;   // array 0x40, rows 1 to 4
constexpr uint8_t EepromArray = 0x40;

enum command : uint8_t {
    AppStatus = 0x33,    // application number -> valid, active
    EraseRow = 0x34,     // array, row low, row high
    SetActive = 0x36,    // application number
    SendData = 0x37,     // row bytes into the row buffer
    GetVersion = 0x38,   // -> bootloader version
    ProgramRow = 0x39,   // array, row low, row high, last bytes of the row (or 16 EEPROM bytes)
    RowChecksum = 0x3A,  // array, row low, row high -> (0 - sum of the stored row) mod 256
    Stop = 0x3B,         // start the active application; no answer
    GetMetadata = 0x3C,  // application number -> its version
};

enum status : uint8_t {
    Success = 0,
    DataLength = 3,   // the amount of data is outside the expected range
    DataForm = 4,     // start or end byte wrong, an application number that does not exist
    UnknownCommand = 5,
    BadChecksum = 8,
    BadArray = 9,
    BadRow = 10,
    AppInvalid = 12,  // set active: the application is not valid
    AppActive = 13,   // erase/program: the row belongs to the active application
};

uint16_t checksum(const uint8_t* p, size_t n);
// A framed packet (host side, for tests): start byte, `code`, length, `data`, checksum, end.
bytes packet(uint8_t code, const bytes& data = {});

// Address of a row as an upgrade image gives it.
constexpr uint64_t rowAddress(uint8_t array, uint16_t row) { return (uint64_t{array} << 32) | (uint64_t{row} << 16); }

}  // namespace boot

// One packet the bootloader took and what it did with it.
struct boot_exchange {
    bytes request;       // the whole report
    uint8_t code = 0;    // byte 1 of the request
    bool answered = false;
    uint8_t status = 0;  // of the answer, when answered
    bytes answer;        // the framed answer (before padding), when answered
};

// A scripted misbehaviour at the k-th packet (counting from 1 since the last reset of the
// record), or at the k-th packet with command code `code` when that is non-zero.
struct boot_fault {
    enum class kind {
        silence,       // from this packet on nothing is answered (a hung bootloader)
        bad_checksum,  // this packet is refused with status 8, nothing done
        unplug,        // this packet is taken (and done), then the bootloader leaves the bus unanswered
    };
    kind what = kind::silence;
    unsigned packet = 1;
    uint8_t code = 0;

    static boot_fault silenceAt(unsigned k, uint8_t code = 0) { return {kind::silence, k, code}; }
    static boot_fault badChecksumAt(unsigned k, uint8_t code = 0) { return {kind::bad_checksum, k, code}; }
    static boot_fault unplugAfter(unsigned k, uint8_t code = 0) { return {kind::unplug, k, code}; }
};
// "silence", "bad_checksum", "unplug"; throws std::invalid_argument otherwise.
boot_fault::kind bootFaultKindFromName(const std::string& name);

// The bootloader's firmware with a real flash. Arrays 0 to 3 hold 256 rows of 288 bytes
// (array 0 rows 0 to 0x31 are the bootloader's own and cannot be written); array 0x40 rows
// 1 to 4 hold 16 EEPROM bytes each. Rows never written read as erased (zero).
//
// Two applications: 0 the probe firmware (array 0 row 0x32 .. array 2 row 0x17, metadata
// array 3 row 0xFF), 1 the custom application (array 2 row 0x18 .. array 3 row 0xFC,
// metadata array 3 row 0xFE). An application is valid while its metadata row is not erased;
// its version is read from the signature "Morvane-Tallvex" in the first 256 bytes of its
// rows (generation digit, major, minor, build LSB first). Default: both valid (version
// 1.0 b 1 for application 0, 0.1 b 1 for application 1), application 0 active.
//
// The flash, the active application and the bootloader's version live in the probe's
// probe_state, so they survive the bootloader leaving and coming back. Made with a state
// that knows the probe's place (familyModel does that), the bootloader leaves the bus 20 ms
// after the stop command and comes back, after the state's re-enumeration delay, as the
// active application when that is valid (application 0 in the remembered mode, or
// "Tallvex2" for a generation-2 image; application 1 as DAPLink), else as the bootloader
// again. The state's faults at the bootloader's steps become packet faults when it is made.
// Made on its own it stays on the bus, silent, after the stop (setLeaveOnStop changes that).
//
// Thread-safe: the attachment calls onHidReport on its threads, tests read and set state
// from theirs.
class bootloader_model : public firmware_model, public stateful_model {
public:
    bootloader_model();
    explicit bootloader_model(std::shared_ptr<probe_state> state);
    std::shared_ptr<probe_state> state() const override { return m_state; }

    // --- flash state ---
    // Row contents: `data` is padded with zeros (or cut) to the row size of the array.
    void setRow(uint8_t array, uint16_t row, bytes data);
    // The stored row; zeros when erased or never written (also for rows outside the flash).
    bytes row(uint8_t array, uint16_t row) const;
    // Every row that holds a non-zero byte, by address (array << 32 | row << 16).
    std::map<uint64_t, bytes> flash() const;
    void eraseAll();
    // Writes a metadata row with the signature: the application becomes valid.
    void setAppVersion(uint8_t app, boot_version v, char generation = '3');
    // Erases the metadata row: the application becomes invalid.
    void invalidateApp(uint8_t app);
    // Sets the active flag without any check (an invalid active application is a state too).
    void setActiveApp(uint8_t app);
    bool appValid(uint8_t app) const;
    uint8_t activeApp() const;
    // From the signature; 0.0 b 0 without one.
    boot_version appVersion(uint8_t app) const;
    void setBootloaderVersion(uint8_t major, uint8_t minor, uint8_t build);
    // After the stop command, drop off the bus `delay_ms` later (and come back as the
    // active application when the state knows the probe's place), or stay silent.
    void setLeaveOnStop(bool leave, unsigned delay_ms = 20);

    // --- faults ---
    void inject(boot_fault f);
    size_t pendingFaults() const;
    // The next `times` program commands of this row store it with one byte changed.
    void corruptNextWrites(uint8_t array, uint16_t row, unsigned times = 1);
    // Changes one stored byte of the row now.
    void corruptRow(uint8_t array, uint16_t row);

    // --- record ---
    std::vector<boot_exchange> exchanges() const;
    size_t packets() const;                // packets taken
    size_t answered() const;               // answers sent
    size_t count(uint8_t code) const;      // packets taken with this command code
    std::map<uint8_t, size_t> counts() const;
    void clearRecord();                    // also restarts the packet numbers of faults
    // Whether the stop command came, and the application the bootloader then started.
    bool stopped() const;
    std::optional<uint8_t> startedApp() const;
    // Row buffer bytes filled so far.
    size_t bufferedBytes() const;

    std::vector<answer> onHidReport(uint8_t iface, const bytes& report) override;

private:
    static size_t rowSizeOf(uint8_t array);
    static int appOfRow(uint8_t array, uint16_t row);  // -1: none
    // Status of a row address for writing (erase, program); 0 when writable.
    uint8_t checkWritable(uint8_t array, uint16_t row) const;
    uint8_t checkAddress(uint8_t array, uint16_t row) const;

    // Locks the model, then its state.
    std::scoped_lock<std::mutex, std::mutex> locked() const { return std::scoped_lock<std::mutex, std::mutex>(m_mutex, m_state->mutex); }
    bytes rowLocked(uint8_t array, uint16_t row) const;
    void storeLocked(uint8_t array, uint16_t row, bytes data);

    // The answer frame to a packet that passed the frame checks, and the status.
    bytes execute(uint8_t code, const bytes& data, uint8_t& status);
    static bytes frame(uint8_t status, const bytes& data);

    mutable std::mutex m_mutex;
    std::shared_ptr<probe_state> m_state;
    bytes m_buffer;
    bool m_leave_on_stop = false;
    unsigned m_leave_delay_ms = 20;
    bool m_stopped = false;
    std::optional<uint8_t> m_started;
    bool m_silent = false;
    bool m_gone = false;
    std::vector<boot_fault> m_faults;
    std::map<uint64_t, unsigned> m_corrupt_writes;
    std::vector<boot_exchange> m_record;
    std::map<uint8_t, size_t> m_code_counts;
};

}  // namespace pavix_bench
