#include "model/scheduler.h"

namespace pavix_bench {

scheduler::~scheduler() {
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->stop = true;
    }
    m_state->cv.notify_all();
    if (!m_thread.joinable()) return;
    // Destroyed by one of its own jobs: the thread ends by itself once that job returns.
    if (m_thread.get_id() == std::this_thread::get_id()) m_thread.detach();
    else m_thread.join();
}

void scheduler::at(clock::time_point when, std::function<void()> job) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_state->stop) return;
    m_state->jobs.emplace(when, std::move(job));
    if (!m_thread.joinable()) m_thread = std::thread(&scheduler::run, m_state);
    m_state->cv.notify_all();
}

void scheduler::flush() {
    auto s = m_state;
    std::unique_lock<std::mutex> lock(s->mutex);
    auto now = clock::now();
    s->cv.wait(lock, [&] { return s->stop || (!s->busy && (s->jobs.empty() || s->jobs.begin()->first > now)); });
}

void scheduler::run(std::shared_ptr<state> s) {
    std::unique_lock<std::mutex> lock(s->mutex);
    while (!s->stop) {
        if (s->jobs.empty()) {
            s->cv.wait(lock);
            continue;
        }
        auto due = s->jobs.begin()->first;
        if (clock::now() < due) {
            s->cv.wait_until(lock, due);
            continue;
        }
        auto job = std::move(s->jobs.begin()->second);
        s->jobs.erase(s->jobs.begin());
        s->busy = true;
        lock.unlock();
        job();
        // The job's captures go here, outside the lock: they may own the scheduler.
        job = nullptr;
        lock.lock();
        s->busy = false;
        s->cv.notify_all();
    }
}

}  // namespace pavix_bench
