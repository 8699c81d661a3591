#pragma once
// Shared pieces of the reliability runs: probes of their own, the image check of a probe's
// flash, and programs (renovo, helpers) run as children of the process hosting the bench.
#include "support/bench_probes.h"
#include "vxapp_gen/vxapp_gen.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace reliability {

using bench_probes::clock_type;
using bench_probes::ownProbe;
using bench_probes::rowsDiffering;
using bench_probes::secondsSince;

// Long runs only with PAVIX_LONG_SOAK=1.
inline bool longSoak() {
    const char* v = std::getenv("PAVIX_LONG_SOAK");
    return v && std::strcmp(v, "1") == 0;
}

// The image's version as the probe reports it once the image runs.
inline pavix_test::vxapp::image testImage(size_t rows) {
    pavix_test::vxapp::tallvex_options o = pavix_test::vxapp::appWithRows(rows);
    o.major = 4;
    o.minor = 5;
    o.build = 6;
    return pavix_test::vxapp::tallvexImage(o);
}

}  // namespace reliability

#ifdef PAVIX_RENOVO_PATH
#include "support/renovo_copy.h"

namespace reliability {
using renovo_test::renovo_copy;
}  // namespace reliability
#endif
