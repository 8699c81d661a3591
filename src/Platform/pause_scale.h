#pragma once

// Test and fuzz seam for the library's fixed pauses. The settle pauses of the probes (200 and
// 400 ms) and the read windows of the in-process bench hold a fuzz run to a few executions a
// second and a fault soak to hours; tests and fuzz targets shrink them here. Nothing in the
// library or its public API sets the scale: only test, benchmark and fuzz code includes this
// header. Default: real time.
//
// Threads: any thread; the scale is one atomic, read on every pause.

#include <chrono>

namespace morvane::platform {

// Every pause taken through sleepFor (and every read window of the in-process bench) lasts
// `perMille` thousandths of its nominal length: 1000 is real time, 0 no pause at all.
void setPauseScale(unsigned perMille);
unsigned pauseScale();
// `nominal` under the current scale.
std::chrono::nanoseconds scaledPause(std::chrono::nanoseconds nominal);

// Sets the scale for a scope and puts the previous one back.
class scoped_pause_scale {
public:
    explicit scoped_pause_scale(unsigned perMille) : m_previous(pauseScale()) { setPauseScale(perMille); }
    ~scoped_pause_scale() { setPauseScale(m_previous); }
    scoped_pause_scale(const scoped_pause_scale&) = delete;
    scoped_pause_scale& operator=(const scoped_pause_scale&) = delete;

private:
    unsigned m_previous;
};

}  // namespace morvane::platform
