#pragma once

// Records the pauses the code under test asks for on this thread, instead of taking them.
//
// An executable that links pause_recorder.cpp owns nanosleep(): while a recorder lives, a
// nanosleep on the thread that made it is noted and returns at once; every other call sleeps
// as usual. The library's fixed pauses go through nanosleep, so a test can see which pause a
// path chose without timing it.
//
// Threads: one recorder at a time, used on the thread that made it.
#include <chrono>
#include <vector>

namespace pavix_test {

class pause_recorder {
public:
    pause_recorder();
    ~pause_recorder();
    pause_recorder(const pause_recorder&) = delete;
    pause_recorder& operator=(const pause_recorder&) = delete;

    // The pauses asked for so far, in order, in whole milliseconds.
    std::vector<long long> pausesMs() const {
        std::vector<long long> out;
        for (auto p : m_pauses) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(p).count());
        return out;
    }
    void clear() { m_pauses.clear(); }

    void note(std::chrono::nanoseconds pause) { m_pauses.push_back(pause); }

private:
    std::vector<std::chrono::nanoseconds> m_pauses;
};

}  // namespace pavix_test
