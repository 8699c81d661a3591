#pragma once

#include "model/bootloader_model.h"
#include "model/families.h"
#include "model/generic_model.h"
#include "model/probe_desc.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pavix_bench {

// One probe of a scenario with what its firmware is told to do.
struct scenario_probe {
    std::string name;
    probe_desc desc;
    std::shared_ptr<generic_model> model;          // the scriptable generic firmware, or
    std::shared_ptr<bootloader_model> bootloader;  // a "Tallvex Bootloader" family probe's
    std::shared_ptr<firmware_model> firmware() const {
        if (bootloader) return bootloader;
        return model;
    }
    // What the probe keeps across re-enumerations (flash, remembered mode, step faults).
    std::shared_ptr<probe_state> state;
    std::chrono::milliseconds plug_after{0};
    std::chrono::milliseconds unplug_after{-1};  // negative: stays
    // Pulled out and plugged in again, `after` from its first arrival; `hold`: in the bootloader.
    struct replug_at {
        std::chrono::milliseconds after{0};
        bool hold = false;
    };
    std::vector<replug_at> replugs;
};

struct scenario {
    std::vector<scenario_probe> probes;
};

struct scenario_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses a scenario text (see testbench/README.md). `families` gives the identities that
// "family=" names. Throws scenario_error naming the line.
scenario parseScenario(const std::string& text, const std::vector<family_config>& families);

}  // namespace pavix_bench
