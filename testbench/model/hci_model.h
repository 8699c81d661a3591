#pragma once

#include "model/firmware_model.h"

#include <chrono>
#include <mutex>
#include <string>

namespace pavix_bench {

// Misbehaviours of the controller, applied to every exchange until changed.
enum class hci_fault {
    none,
    silent,       // takes every byte, answers nothing
    late,         // the HCI_Reset answer comes `lateBy()` after the command (default 600 ms)
    id_status,    // the platform-id answer carries status `idStatus()` (default 0x01)
    extra_bytes,  // stray bytes (`extraBytes()`) go out at `extraAt()` besides the answers
};

// Where the stray bytes of hci_fault::extra_bytes go.
enum class hci_extra_at {
    before_reset,  // ahead of the HCI_Reset answer
    after_reset,   // behind the HCI_Reset answer (so they lead the next answer the host reads)
    after_id,      // behind the platform-id answer
};

// The Bluetooth HCI controller of a wireless module behind a USB-UART: H4 framing (one
// packet-indicator byte, 0x01 for a command), 8 data bits, no parity, at one line rate only.
// Bytes sent at any other rate or framing are garbage to it: it keeps them and answers
// nothing. It knows two commands:
//
//   HCI_Reset   01 03 0C 00                 -> 04 0E 04 01 03 0C 00
//   platform id 01 4D FC 05 1C D2 00 00 01  -> 04 0E 05 01 4D FC <status> <platform id>
//
// (Command Complete events: event 0x0E, parameter length, one command allowed, opcode LE,
// status.) The platform-id command with other parameter bytes answers status 0x12 (invalid
// parameters) without an id; any other command answers status 0x01 (unknown command).
// Thread-safe; models one controller, the line settings come from the attachment.
class hci_model : public firmware_model {
public:
    struct command {
        uint16_t opcode = 0;
        bytes params;
        unsigned baud = 0;  // the line rate it came at
    };
    // One piece of what the host sent, with the line settings in force when it came.
    struct chunk {
        bytes data;
        line_settings line;
        bool understood = false;  // at the controller's rate and framing
    };

    explicit hci_model(unsigned rate = 115200, uint8_t platform_id = 1);

    void setRate(unsigned baud);
    unsigned rate() const;
    void setPlatformId(uint8_t id);
    uint8_t platformId() const;
    void setFault(hci_fault f);
    hci_fault currentFault() const;
    void setLateBy(std::chrono::milliseconds delay);
    void setIdStatus(uint8_t status);
    void setExtraBytes(bytes extra, hci_extra_at where = hci_extra_at::after_reset);

    std::vector<answer> onSerial(const bytes& data) override;
    void onLineSettings(const line_settings& settings) override;

    // Every byte received, in order, whatever the rate.
    bytes received() const;
    std::vector<chunk> chunks() const;
    // Commands understood (at the controller's rate), answered or not.
    std::vector<command> commands() const;
    size_t commandCount(uint16_t opcode) const;
    // Answers (events) sent.
    size_t answered() const;
    // The line as the host has it set now (baud 0 before the first report), and every change.
    line_settings lineSettings() const;
    std::vector<line_settings> lineHistory() const;
    void clearRecord();

    static const uint16_t ResetOpcode = 0x0C03;
    static const uint16_t PlatformIdOpcode = 0xFC4D;

private:
    bool understands(const line_settings& l) const;
    void handle(const command& c, std::vector<answer>& out);

    mutable std::mutex m_mutex;
    unsigned m_rate;
    uint8_t m_platform_id;
    hci_fault m_fault = hci_fault::none;
    std::chrono::milliseconds m_late_by{600};
    uint8_t m_id_status = 0x01;
    bytes m_extra{0x04};
    hci_extra_at m_extra_at = hci_extra_at::after_reset;
    line_settings m_line{0, 8, 'N', 1};
    bytes m_pending;  // a command not complete yet
    bytes m_received;
    std::vector<chunk> m_chunks;
    std::vector<command> m_commands;
    std::vector<line_settings> m_lines;
    size_t m_answered = 0;
};

const char* hciFaultName(hci_fault f);
// "none", "silent", "late", "id_status", "extra_bytes"; throws std::invalid_argument otherwise.
hci_fault hciFaultFromName(const std::string& name);

}  // namespace pavix_bench
