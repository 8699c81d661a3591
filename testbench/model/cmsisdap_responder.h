#pragma once

#include "model/probe_desc.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pavix_bench {

// The general CMSIS-DAP commands of a probe's debug firmware, for firmware models to compose
// (a model hands it the packets whose code it reports as its own):
//
//   DAP_Info        [0x00, id]            -> [0x00, len, data...]
//                   strings carry their NUL, counted in len; numbers little-endian, their
//                   width in len; an id without a value answers len 0
//   DAP_HostStatus  [0x01, type, status]  -> [0x01, 0x00]   (indicator state recorded)
//   DAP_Connect     [0x02, port]          -> [0x02, port initialised]  (0 default -> the set
//                                            default port; a port not offered -> 0 = failed)
//   DAP_Disconnect  [0x03]                -> [0x03, 0x00]
//   any other code below 0x80             -> [0xFF]  (the standard's invalid-command answer)
//
// Byte 1 of each answer (the length of DAP_Info, the status or the port) can be scripted per
// DAP_Info id or per command, as can silence; scripts stay until cleared. Every packet is
// kept byte-exact with its received length. Thread-safe: the firmware thread answers while a
// test sets values and reads the records.
class cmsisdap_responder {
public:
    static constexpr uint8_t kInfo = 0x00;
    static constexpr uint8_t kHostStatus = 0x01;
    static constexpr uint8_t kConnect = 0x02;
    static constexpr uint8_t kDisconnect = 0x03;

    // DAP_Info ids of the standard.
    static constexpr uint8_t kVendor = 0x01, kProduct = 0x02, kSerial = 0x03, kFirmwareVersion = 0x04,
                             kTargetVendor = 0x05, kTargetName = 0x06, kCapabilities = 0xF0,
                             kTraceBufferSize = 0xFD, kPacketCount = 0xFE, kPacketSize = 0xFF;

    // Defaults: vendor "Morvane", product "Virtual CMSIS-DAP", serial "VCD0001", version
    // "2.1.0", no target strings; capabilities 0x03 (SWD and JTAG, one byte), trace buffer 0
    // (4 bytes), packet count 1 (1 byte), packet size 64 (2 bytes); default port 1 (SWD).
    cmsisdap_responder();

    // Whether a packet starting with `code` is a CMSIS-DAP command (codes below 0x80 but the
    // vendor buffer code 0x7F).
    static bool isCommand(uint8_t code) { return code < 0x7F; }

    // The answer to one packet; nullopt when the probe stays silent.
    std::optional<bytes> answer(const bytes& request);

    // --- values ---
    // A string value; it is sent with its NUL.
    void setString(uint8_t id, const std::string& text);
    // A number value sent in `width` bytes (1, 2 or 4; other widths are sent as given,
    // little-endian, up to 4 bytes).
    void setNumber(uint8_t id, uint32_t value, uint8_t width);
    // The id answers len 0 from now on.
    void clearValue(uint8_t id);
    void setCapabilities(uint16_t caps, uint8_t width = 1) { setNumber(kCapabilities, caps, width); }
    // The port DAP_Connect(0) initialises; 0 makes a default connect fail.
    void setDefaultPort(uint8_t port);
    // Ports a connect may initialise (bit 0 SWD, bit 1 JTAG); default both.
    void setPorts(uint8_t mask);
    // Largest answer, in bytes (the probe's packet size); longer values are cut. Default 64.
    void setPacketLimit(size_t n);

    // --- scripting (kept until clearScripts) ---
    // DAP_Info of `id` answers with this length byte, whatever the value holds: 0, 3 for a
    // number, a length past the packet, 0xFF. The data sent stays the value's own.
    void scriptInfoLength(uint8_t id, uint8_t len);
    // Byte 1 of the answer to `command` (0x01, 0x02, 0x03) is `value`: status 0xFF, a wrong port.
    void scriptByte1(uint8_t command, uint8_t value);
    // No answer to `command` / to DAP_Info of `id`.
    void scriptSilence(uint8_t command);
    void scriptInfoSilence(uint8_t id);
    void clearScripts();

    // --- records ---
    // Every packet received, as received.
    std::vector<bytes> packets() const;
    // Packets received with this command code.
    size_t count(uint8_t command) const;
    // DAP_Info requests per id.
    size_t infoCount(uint8_t id) const;
    struct host_status {
        uint8_t type;
        uint8_t status;
    };
    // Every DAP_HostStatus in order, and the last state of each indicator (0 connect,
    // 1 running; nullopt before any).
    std::vector<host_status> hostStatusLog() const;
    std::optional<uint8_t> indicator(uint8_t type) const;
    // The port initialised by the last DAP_Connect (0 after a DAP_Disconnect or a failure).
    uint8_t connectedPort() const;
    void clearRecords();

private:
    struct value {
        bytes data;
    };
    bytes infoAnswer(uint8_t id) const;

    mutable std::mutex m_mutex;
    std::map<uint8_t, value> m_values;
    uint8_t m_default_port = 1;
    uint8_t m_ports = 0x03;
    size_t m_packet_limit = 64;
    std::map<uint8_t, uint8_t> m_info_len;
    std::map<uint8_t, uint8_t> m_byte1;
    std::map<uint8_t, bool> m_silent;
    std::map<uint8_t, bool> m_info_silent;
    std::vector<bytes> m_packets;
    std::map<uint8_t, size_t> m_info_count;
    std::vector<host_status> m_host_status;
    uint8_t m_connected = 0;
};

}  // namespace pavix_bench
