#pragma once
// A virtual-probe bench fixture holding one client of the public header.
#include "Pavix/Pavix.h"
#include "support/device_names.h"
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
    std::vector<std::string> names() { return pavix_test::deviceNames(api); }

    Pavix* api = nullptr;
};

}  // namespace bench_probes
