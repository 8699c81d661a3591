#pragma once

// Drives each device class's open, version, capability and query paths (and the
// bootloader's exchanges) against a probe whose firmware model the caller chooses: the fuzz
// target hands in an answer_script, the seed maker a recorder around the real firmware.
// Only library exceptions may leave a device call; the harness swallows them and goes on
// with the next call, so one input reaches as far as its answers allow.

#include "model/firmware_model.h"
#include "model/probe_desc.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace pavix_fuzz {

enum class scenario : uint8_t {
    tl3_hid,       // third generation, vendor commands over HID reports
    tl3_bulk,      // ... over the bulk pair
    tl3_dap_hid,   // third-generation CMSIS-DAP configuration (debug unit asked first), HID
    tl3_dap_bulk,  // ... bulk
    tl2,           // second generation
    daplink,       // the DAPLink firmware
    bootloader,    // the bootloader: open, query, row writes, verify, stop
    count
};

const char* scenarioName(scenario s);

using model_maker =
    std::function<std::shared_ptr<pavix_bench::firmware_model>(scenario, const pavix_bench::probe_desc&)>;

// Once per process: no pauses, and the host-wide locks in a directory of this process.
void prepareProcess();
// The probe of `s` on the in-process bench with the model `make` gives, and its device driven.
void runScenario(scenario s, const model_maker& make);
// Byte 0 of `data` chooses the scenario, the rest is the answer script.
void runInput(const uint8_t* data, size_t size);

}  // namespace pavix_fuzz
