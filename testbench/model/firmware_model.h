#pragma once

#include "model/probe_desc.h"

#include <chrono>
#include <memory>
#include <vector>

namespace pavix_bench {

class firmware_model;

// A probe that leaves the bus to come back as another identity: a firmware restarting in
// another mode, a bootloader starting the application. The attachment the probe is plugged
// into (in process or umockdev) plugs the returning probe at the same place once `absent`
// has passed.
struct reenumeration {
    probe_desc identity;                     // what comes back (serial, bus and port as the model chose)
    std::shared_ptr<firmware_model> model;   // its firmware; null: what its family runs (familyModel)
    std::chrono::milliseconds absent{0};     // time off the bus, from leaving to arriving
};

// One thing the probe sends back after a request.
struct answer {
    enum class kind {
        data,        // a packet / report / serial bytes
        stall,       // the answer endpoint halts until the host clears it
        disconnect,  // the probe drops off the bus here (and comes back when `returns` is set)
    };
    kind what = kind::data;
    bytes payload;
    std::chrono::microseconds delay{0};  // after the request (or after the previous answer)
    bool exact = false;                  // HID: deliver as is instead of padding to the report size
    std::shared_ptr<const reenumeration> returns;  // disconnect only: the probe re-enumerates

    static answer data(bytes b) { return answer{kind::data, std::move(b), {}, false, nullptr}; }
    // The probe leaves the bus here and comes back as `r.identity` after `r.absent`.
    static answer leaveAndReturn(reenumeration r) {
        return answer{kind::disconnect, {}, {}, false, std::make_shared<const reenumeration>(std::move(r))};
    }
};

struct setup_packet {
    uint8_t request_type = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
    bool in() const { return (request_type & 0x80) != 0; }
};

struct control_result {
    bool stall = false;
    bytes data;                         // IN data stage
    std::chrono::microseconds delay{0};
    bool disconnect = false;
    bool no_answer = false;             // never completes; the host times out
};

// How the host has set up a probe's serial line (what the tty's termios says).
struct line_settings {
    unsigned baud = 0;       // output speed in bits per second; 0 when the driver's code is unknown
    unsigned data_bits = 8;  // 5..8
    char parity = 'N';       // 'N', 'E' or 'O'
    unsigned stop_bits = 1;  // 1 or 2
    bool operator==(const line_settings& o) const {
        return baud == o.baud && data_bits == o.data_bits && parity == o.parity && stop_bits == o.stop_bits;
    }
    bool operator!=(const line_settings& o) const { return !(*this == o); }
};

// What a probe's firmware does with what the host sends. Transport-independent: the same
// model answers behind the in-process objects and behind hidraw, usbdevfs and a pty.
// Called from the attachment's threads, one request at a time per probe; implementations
// guard state that tests also touch.
class firmware_model {
public:
    virtual ~firmware_model() = default;
    // One output report, report ID stripped, as the interface's report size.
    virtual std::vector<answer> onHidReport(uint8_t iface, const bytes& report) { return {}; }
    virtual std::vector<answer> onBulkOut(uint8_t endpoint, const bytes& packet) { return {}; }
    // Class and vendor control requests; the standard ones are answered from the description.
    virtual control_result onControl(const setup_packet& setup, const bytes& out) {
        control_result r;
        r.stall = true;
        return r;
    }
    virtual std::vector<answer> onSerial(const bytes& data) { return {}; }
    // The host changed the serial line's settings (seen before the bytes sent after it).
    virtual void onLineSettings(const line_settings& settings) {}
};

}  // namespace pavix_bench
