#pragma once
// Runs renovo (optionally under pavix-vprobe) as a child process and reads its standard output
// through a pipe, as a user's shell would.
#include <sys/wait.h>

#include "support/shell_quote.h"

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace renovo_test {

struct Result {
    std::string out;
    int status = -1;  // exit status, or -1 when the child did not exit normally
};

inline Result run(const std::string& prefix, const std::string& program, const std::vector<std::string>& args) {
    // The children may run under the umockdev preload, which must come before a sanitizer runtime.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1", 1);
    std::string cmd = "timeout -k 5 60 " + prefix + quote(program);
    for (const std::string& a : args) cmd += " " + quote(a);
    Result r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    return r;
}

const char* const Title = "Morvane Firmware Updater, Version: 3.1.0.834\n\n";
const char* const SeeHelp = "Run the app without arguments to see all supported command line options";

}  // namespace renovo_test
