#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace pavix_bench {

// Runs small jobs at a given time on one background thread (started on first use).
// The destructor drops jobs not yet due and joins the thread.
class scheduler {
public:
    using clock = std::chrono::steady_clock;
    scheduler() = default;
    scheduler(const scheduler&) = delete;
    scheduler& operator=(const scheduler&) = delete;
    ~scheduler();

    void at(clock::time_point when, std::function<void()> job);
    void soon(std::function<void()> job) { at(clock::now(), std::move(job)); }
    // Waits until every job due by now has run (not for later ones).
    void flush();

private:
    // Shared with the thread: the last owner of the scheduler may be one of its own jobs (a
    // probe that leaves by itself), and then the thread outlives the object.
    struct state {
        std::mutex mutex;
        std::condition_variable cv;
        std::multimap<clock::time_point, std::function<void()>> jobs;
        bool stop = false;
        bool busy = false;
    };
    static void run(std::shared_ptr<state> s);

    std::shared_ptr<state> m_state = std::make_shared<state>();
    std::thread m_thread;
};

}  // namespace pavix_bench
