/*
 * Keeps the process-wide pause scale in one relaxed atomic and applies it in sleepFor, which
 * scales the nominal duration first and then sleeps the rest again whenever a signal cuts
 * nanosleep short.
 */
#include "Platform/sleep.h"

#include "Platform/pause_scale.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace morvane::platform {

namespace {
std::atomic<unsigned> g_pause_scale{1000};
}  // namespace

void setPauseScale(unsigned perMille) { g_pause_scale.store(perMille, std::memory_order_relaxed); }

unsigned pauseScale() { return g_pause_scale.load(std::memory_order_relaxed); }

std::chrono::nanoseconds scaledPause(std::chrono::nanoseconds nominal) {
    const unsigned scale = pauseScale();
    // Real time and non-positive pauses pass unchanged. Otherwise, 200 ms at scale 5 gives
    // 200000000 / 1000 * 5 = 1000000 ns, plus 0 from the remainder, so 1 ms.
    if (scale == 1000 || nominal.count() <= 0) return nominal;
    // Pauses are at most seconds long: the product stays far inside 64 bits.
    return std::chrono::nanoseconds(nominal.count() / 1000 * scale + nominal.count() % 1000 * scale / 1000);
}

void sleepFor(std::chrono::nanoseconds duration) {
    duration = scaledPause(duration);
    if (duration.count() <= 0) return;
    timespec req{static_cast<time_t>(duration.count() / 1000000000), static_cast<long>(duration.count() % 1000000000)};
    timespec rem{};
    while (nanosleep(&req, &rem) == -1 && errno == EINTR) req = rem;
}

}  // namespace morvane::platform
