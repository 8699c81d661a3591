#pragma once

// A probe firmware whose every answer comes from a byte string (a fuzzer's input), and a
// recorder that writes what a real firmware model answers in the same form (the seeds).
//
// Each request the host sends (HID report, bulk OUT packet, class/vendor control request)
// takes the next chunk of the string. A chunk starts with a control byte:
//
//   bits 0-2  what the probe sends:
//             0 the request's code (its byte 0), then n bytes of the string
//             1 n bytes of the string as they are
//             2 nothing (silence: the host's read window passes)
//             3 a stall (bulk: the endpoint halts until cleared; control: the request stalls)
//             4 a wait answer: [code, 0x01]
//             5 [code, 0x00], then n bytes of the string (success with fuzzed data)
//             6 a stale answer: another command's code, 0x00, then n bytes of the string
//             7 the probe drops off the bus
//   bit 3     another answer to the same request follows (at most 8 per request)
//   bit 4     HID: the report arrives as long as it is, not padded to 64 bytes
//
// n is the byte after the control byte (kinds 0, 1, 5, 6); a string shorter than asked gives
// what is left. An exhausted string is silence.

#include "model/firmware_model.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace pavix_fuzz {

using pavix_bench::answer;
using pavix_bench::bytes;

namespace chunk {
constexpr uint8_t Echo = 0, Raw = 1, Silence = 2, Stall = 3, Wait = 4, Ok = 5, Stale = 6, Unplug = 7;
constexpr uint8_t More = 0x08, Exact = 0x10;
constexpr size_t MaxAnswers = 8;
}  // namespace chunk

class answer_script : public pavix_bench::firmware_model {
public:
    answer_script(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    std::vector<answer> onHidReport(uint8_t, const bytes& report) override { return answersTo(report); }
    std::vector<answer> onBulkOut(uint8_t, const bytes& packet) override { return answersTo(packet); }
    pavix_bench::control_result onControl(const pavix_bench::setup_packet& setup, const bytes& out) override;

    size_t consumed() const;

private:
    std::vector<answer> answersTo(const bytes& request);
    bool next(uint8_t& b);
    bytes take(size_t n);

    mutable std::mutex m_mutex;
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// Forwards every request to `inner` and appends its answers to `out` in the script's form,
// so replaying `out` through an answer_script gives the host the same answers.
class answer_recorder : public pavix_bench::firmware_model {
public:
    answer_recorder(std::shared_ptr<pavix_bench::firmware_model> inner, bytes& out)
        : m_inner(std::move(inner)), m_out(out) {}

    std::vector<answer> onHidReport(uint8_t iface, const bytes& report) override {
        return record(m_inner->onHidReport(iface, report), true);
    }
    std::vector<answer> onBulkOut(uint8_t endpoint, const bytes& packet) override {
        return record(m_inner->onBulkOut(endpoint, packet), false);
    }
    pavix_bench::control_result onControl(const pavix_bench::setup_packet& setup, const bytes& out) override;

private:
    std::vector<answer> record(std::vector<answer> answers, bool hid);
    void raw(const bytes& payload, bool more, bool hid);

    std::shared_ptr<pavix_bench::firmware_model> m_inner;
    bytes& m_out;
};

}  // namespace pavix_fuzz
