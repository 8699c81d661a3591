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
namespace reliability {

// A copy of renovo and the library in a directory of their own whose firmware/ is `firmware`,
// as an installation looks.
class renovo_copy {
public:
    explicit renovo_copy(const std::string& firmware) {
        char dir[] = "/tmp/renovo-rel-XXXXXX";
        if (!mkdtemp(dir)) return;
        m_dir = dir;
        const std::string exe = PAVIX_RENOVO_PATH;
        const std::string bin = exe.substr(0, exe.rfind('/'));
        const std::string cmd = "cp '" + exe + "' '" + bin + "/libpavix.so.3' '" + m_dir + "' && ln -s '" +
                                firmware + "' '" + m_dir + "/firmware'";
        m_ok = std::system(cmd.c_str()) == 0;
    }
    ~renovo_copy() {
        if (!m_dir.empty()) std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    renovo_copy(const renovo_copy&) = delete;
    renovo_copy& operator=(const renovo_copy&) = delete;
    bool ok() const { return m_ok; }
    std::string program() const { return m_dir + "/renovo"; }

private:
    std::string m_dir;
    bool m_ok = false;
};

}  // namespace reliability
#endif
