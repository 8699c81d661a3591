#pragma once
// renovo run under pavix-vprobe with one of this folder's scenario files (tests registered
// with VPROBE and SCENARIOS).
#include "renovo_run.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace renovo_test {

inline std::string scenario(const char* name) {
    return std::string(PAVIX_E2E_SCENARIOS) + "/" + name + ".scenario";
}

// The shell words that start the scenario's probes and then the program after them.
inline std::string underProbes(const char* scen) {
    return quote(PAVIX_VPROBE_PATH) + " --quiet " + quote(scenario(scen)) + " -- ";
}

// The same as an argument vector, the program and its arguments included.
inline std::vector<std::string> underProbes(const char* scen, const std::string& program,
                                            const std::vector<std::string>& args) {
    std::vector<std::string> argv{PAVIX_VPROBE_PATH, "--quiet", scenario(scen), "--", program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

inline Result runUnder(const char* scen, const std::string& program, const std::vector<std::string>& args) {
    return run(underProbes(scen), program, args);
}

// runUnder with the wall time printed, for the log of a run that writes to a probe.
inline Result timedRunUnder(const char* scen, const std::string& program, const std::vector<std::string>& args) {
    const auto t0 = std::chrono::steady_clock::now();
    Result r = runUnder(scen, program, args);
    std::printf("wall time %.2f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return r;
}

}  // namespace renovo_test
