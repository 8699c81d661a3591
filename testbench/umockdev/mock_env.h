#pragma once

#include <string>

namespace pavix_bench {

// Throws std::runtime_error with a clear message unless the process runs under the umockdev
// preload (umockdev-wrapper or LD_PRELOAD=libumockdev-preload.so.0). A bench test must never
// pass silently against the real host.
void requireMockEnvironment();
// Whether the preload library is loaded (true before any testbed exists).
bool inMockEnvironment();

// The environment a child process needs to see the testbed (LD_PRELOAD and UMOCKDEV_DIR are
// inherited; sanitizer builds also need ASAN_OPTIONS=verify_asan_link_order=0).
void prepareChildEnvironment();

// For a program that must run under the preload (benchmarks): when it is not there, starts
// this program again under umockdev-wrapper, in place, and returns only if that fails (with
// the exit status to use). Returns 0 when the preload is already there.
int reexecUnderPreload(int argc, char** argv);

}  // namespace pavix_bench
