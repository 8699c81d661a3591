#pragma once
// A virtual-probe bench fixture holding one client of the public header.
#include "Pavix/Pavix.h"
#include "umockdev/bench_fixture.h"

#include <string>
#include <vector>

namespace bench_probes {

class client_fixture : public pavix_bench::bench_fixture {
protected:
    // Every handle of the library goes before the bench takes its probes away.
    void TearDown() override {
        if (api) api->exit();
        api = nullptr;
        bench_fixture::TearDown();
    }
    // The public names of the devices listed now.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        PavixDevice** raw = nullptr;
        const int n = api->getDeviceList(&raw);
        for (int i = 0; i < n; ++i) out.emplace_back(raw[i]->name);
        api->releaseDeviceList(raw);
        return out;
    }

    Pavix* api = nullptr;
};

}  // namespace bench_probes
