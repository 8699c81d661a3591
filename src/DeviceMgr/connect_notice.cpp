/*
 * Records connected hardware IDs under one mutex and wakes waiters through a condition variable.
 * add() appends and notifies. waitFor() and waitForMore() test the whole list under the lock, so
 * an ID added before the wait began is still seen. clear() empties the list without notifying.
 */
#include "DeviceMgr/connect_notice.h"

namespace morvane::devices {

void connect_notice::add(const std::string& hardwareId) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ids.push_back(hardwareId);
    }
    // Notifying after the lock is released lets a woken waiter take the mutex at once; the ID is
    // already stored, so no wake-up is lost.
    m_cv.notify_all();
}

void connect_notice::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ids.clear();
}

std::vector<std::string> connect_notice::ids() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ids;
}

std::string connect_notice::last() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ids.empty() ? std::string() : m_ids.back();
}

std::string connect_notice::waitFor(const std::function<bool(const std::string&)>& match,
                                    std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    std::string found;
    auto test = [&] {
        for (const auto& id : m_ids)
            if (match(id)) {
                found = id;
                return true;
            }
        return false;
    };
    // The predicate is tested before sleeping and after every wake, including spurious ones. found
    // holds the first match in arrival order, or stays "" on time-out.
    m_cv.wait_until(lock, std::chrono::steady_clock::now() + timeout, test);
    return found;
}

std::vector<std::string> connect_notice::waitForMore(std::size_t known,
                                                     std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Returns the whole list, not only the new IDs.
    m_cv.wait_until(lock, deadline, [&] { return m_ids.size() > known; });
    return m_ids;
}

}  // namespace morvane::devices
