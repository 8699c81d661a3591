#pragma once

#include <string>
#include <vector>

namespace morvane::util {

// Host-wide lock keys held for the lifetime of this object, e.g. for the whole of an update
// whose probe leaves the bus and returns under other names. Releases exactly the keys it was
// given or took itself, by key, on destruction; keys of other owners in this process stay.
//
// Thread contract: one owner thread; the keys live in the process-wide interprocess_manager.
class interprocess_hold {
public:
    interprocess_hold() = default;
    ~interprocess_hold();
    interprocess_hold(const interprocess_hold&) = delete;
    interprocess_hold& operator=(const interprocess_hold&) = delete;

    // Takes over the release of a key this process already holds.
    void adopt(const std::string& key);
    // Takes `key` for this object. True when it is held by this process afterwards (also when
    // this process held it already: then it is not ours to release); false when another
    // holder has it. Throws what interprocess_manager::lockDevice throws.
    bool take(const std::string& key);

    const std::vector<std::string>& keys() const { return m_keys; }

private:
    std::vector<std::string> m_keys;
};

}  // namespace morvane::util
