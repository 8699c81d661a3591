/*
 * Records every HID report, bulk packet, control request and serial chunk in one list and every
 * line change in another, both under one mutex. Data handlers return no answers and control
 * requests stall. Readers get copies, and clearRecord empties both lists.
 */
#include "model/recording_model.h"

namespace pavix_bench {

void recording_model::keep(request r) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.push_back(std::move(r));
}

std::vector<answer> recording_model::onHidReport(uint8_t iface, const bytes& report) {
    // `id` carries the interface for HID, the endpoint for bulk and bRequest for control; serial
    // has none and stores 0.
    keep({request::kind::hid, iface, {}, report});
    return {};
}

std::vector<answer> recording_model::onBulkOut(uint8_t endpoint, const bytes& packet) {
    keep({request::kind::bulk, endpoint, {}, packet});
    return {};
}

control_result recording_model::onControl(const setup_packet& setup, const bytes& out) {
    keep({request::kind::control, setup.request, setup, out});
    // A stall is the only reply, so any OUT data stage is kept but nothing is returned.
    control_result r;
    r.stall = true;
    return r;
}

std::vector<answer> recording_model::onSerial(const bytes& data) {
    keep({request::kind::serial, 0, {}, data});
    return {};
}

void recording_model::onLineSettings(const line_settings& settings) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(settings);
}

std::vector<recording_model::request> recording_model::received() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

size_t recording_model::receivedCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received.size();
}

std::vector<line_settings> recording_model::lineHistory() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

// Clears requests and line history together.
void recording_model::clearRecord() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.clear();
    m_lines.clear();
}

}  // namespace pavix_bench
