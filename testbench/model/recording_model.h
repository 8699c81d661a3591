#pragma once

#include "model/firmware_model.h"

#include <mutex>

namespace pavix_bench {

// Firmware that never answers and keeps everything it gets: a probe the library lists and
// opens but never talks to (a debug probe with a foreign protocol, a wireless module's bulk
// function). HID reports, bulk packets and serial bytes go unanswered; class and vendor
// control requests stall, as a device that does not know them does. Thread-safe.
class recording_model : public firmware_model {
public:
    struct request {
        enum class kind { hid, bulk, control, serial };
        kind what = kind::bulk;
        uint8_t id = 0;        // interface (hid), OUT endpoint (bulk), bRequest (control)
        setup_packet setup;    // control only
        bytes data;            // report, packet, OUT data stage or serial chunk
    };

    std::vector<answer> onHidReport(uint8_t iface, const bytes& report) override;
    std::vector<answer> onBulkOut(uint8_t endpoint, const bytes& packet) override;
    control_result onControl(const setup_packet& setup, const bytes& out) override;
    std::vector<answer> onSerial(const bytes& data) override;
    void onLineSettings(const line_settings& settings) override;

    // Everything received, in order; empty while the host has sent nothing.
    std::vector<request> received() const;
    size_t receivedCount() const;
    std::vector<line_settings> lineHistory() const;
    void clearRecord();

private:
    void keep(request r);
    mutable std::mutex m_mutex;
    std::vector<request> m_received;
    std::vector<line_settings> m_lines;
};

}  // namespace pavix_bench
