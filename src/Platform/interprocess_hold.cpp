/*
 * Collects host-wide lock keys and releases each one through the process-wide interprocess_manager
 * when the object is destroyed. take records only keys it locks itself, while adopt records keys
 * the process already holds. The result is that each recorded key is released exactly once, by
 * this object.
 */
#include "Platform/interprocess_hold.h"

#include "Platform/interprocess_manager.h"

#include <algorithm>

namespace morvane::util {

interprocess_hold::~interprocess_hold() {
    for (const std::string& key : m_keys) {
        // Each release is wrapped on its own, so a failing key neither stops the remaining
        // releases nor lets an exception leave the destructor.
        try {
            interprocess_manager::instance().releaseDeviceLock(key);
        } catch (...) {
            // The lock file goes with the process at the latest.
        }
    }
}

void interprocess_hold::adopt(const std::string& key) {
    // An empty key, or one already recorded, is skipped so that it is not released twice.
    if (key.empty() || std::find(m_keys.begin(), m_keys.end(), key) != m_keys.end()) return;
    m_keys.push_back(key);
}

bool interprocess_hold::take(const std::string& key) {
    auto& ipm = interprocess_manager::instance();
    // A key this process already holds is reported as held but not recorded, so its other owner
    // keeps it after this object is destroyed.
    if (ipm.holdsLock(key)) return true;
    // Any exception from lockDevice propagates here, and the key is recorded only after the lock
    // succeeds.
    if (!ipm.lockDevice(key)) return false;
    m_keys.push_back(key);
    return true;
}

}  // namespace morvane::util
