#pragma once
// What the bench tests that write firmware share: a probe of its own serial, the check of an
// image against a probe's flash, and the wall time of a printed measure.
#include "model/bootloader_model.h"
#include "model/families.h"
#include "model/probe_state.h"
#include "vxapp_gen/vxapp_gen.h"

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace bench_probes {

using clock_type = std::chrono::steady_clock;

// Wall time since t0, in seconds, for the printed measures.
inline double secondsSince(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// A probe of its own serial (with a "-"), so no other test of the host contends for its lock.
inline pavix_bench::probe_desc ownProbe(const std::string& family, uint16_t pid, const std::string& tag) {
    auto d = pavix_bench::familyProbe(pavix_bench::readFamilies(pavix_bench::defaultDevdbPath()), family, pid);
    d.serial = tag + "-" + std::to_string(::getpid());
    return d;
}

// Rows of the image's application that the flash does not hold byte for byte (a row is
// stored at its full size, zero padded).
inline size_t rowsDiffering(const pavix_bench::probe_state& state, const pavix_test::vxapp::image& img) {
    const auto flash = state.flashRows();
    size_t differ = 0;
    for (const auto& r : img.goodRows()) {
        auto expected = r.data;
        expected.resize(pavix_bench::boot::RowSize, 0);
        auto it = flash.find((uint64_t{r.arrayId} << 32) | (uint64_t{r.rowNumber} << 16));
        differ += it == flash.end() || it->second != expected;
    }
    return differ;
}

}  // namespace bench_probes
