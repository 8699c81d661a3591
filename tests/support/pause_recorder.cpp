#include "support/pause_recorder.h"

#include <cerrno>
#include <ctime>

namespace {
thread_local pavix_test::pause_recorder* t_recorder = nullptr;
}  // namespace

namespace pavix_test {

pause_recorder::pause_recorder() { t_recorder = this; }

pause_recorder::~pause_recorder() { t_recorder = nullptr; }

}  // namespace pavix_test

// Replaces the C library's nanosleep for this executable; clock_nanosleep on the real-time
// clock is what it does itself.
extern "C" int nanosleep(const timespec* request, timespec* remaining) {
    if (t_recorder && request) {
        t_recorder->note(std::chrono::seconds(request->tv_sec) + std::chrono::nanoseconds(request->tv_nsec));
        return 0;
    }
    const int rc = clock_nanosleep(CLOCK_REALTIME, 0, request, remaining);
    if (rc == 0) return 0;
    errno = rc;
    return -1;
}
