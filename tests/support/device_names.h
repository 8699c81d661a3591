#pragma once
// The names a client of the public header lists now.
#include "Pavix/Pavix.h"

#include <string>
#include <vector>

namespace pavix_test {

inline std::vector<std::string> deviceNames(Pavix* api) {
    std::vector<std::string> out;
    PavixDevice** raw = nullptr;
    const int n = api->getDeviceList(&raw);
    for (int i = 0; i < n; ++i) out.emplace_back(raw[i]->name);
    api->releaseDeviceList(raw);
    return out;
}

}  // namespace pavix_test
