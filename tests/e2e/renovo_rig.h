#pragma once
// What the renovo tests that need more than a pipe share: a copy of the program in a folder of
// its own, its output split into renovo's lines and the library's, and a run whose standard
// error is a terminal (or a second pipe) read apart from standard output.
#include "renovo_run.h"
#include "support/renovo_copy.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace renovo_test {

// renovo's own lines (ending "\n"), in order; the library's lines (ending "\r\n") left out.
inline std::string commandLines(const std::string& out) {
    std::string kept;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end + 1;
        const std::string line = out.substr(at, end - at);
        if (!(line.size() >= 2 && line[line.size() - 2] == '\r')) kept += line;
        at = end;
    }
    return kept;
}

// The measured milliseconds of the library's lines masked.
inline std::string maskTimes(const std::string& out) {
    return std::regex_replace(out, std::regex("Hardware initialization complete [0-9]+ ms"),
                              "Hardware initialization complete <ms> ms");
}

struct split_result {
    std::string out;  // standard output
    std::string err;  // standard error, as the terminal or pipe received it
    int status = -1;  // exit status, or -1 when the child did not exit normally
    double seconds = 0;
};

// Runs `argv` with standard output on a pipe and standard error on a terminal (a pty the test
// holds the master of) or, with `errOnTerminal` false, on a second pipe. Both are read while
// the child runs, so neither can fill up; the child is killed after 60 s.
inline split_result runSplit(const std::vector<std::string>& argv, bool errOnTerminal) {
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1", 1);
    split_result r;
    int outPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return r;
    int errRead = -1, errWrite = -1;
    if (errOnTerminal) {
        if (::openpty(&errRead, &errWrite, nullptr, nullptr, nullptr) != 0) return r;
        ::fcntl(errRead, F_SETFD, FD_CLOEXEC);
        ::fcntl(errWrite, F_SETFD, FD_CLOEXEC);
    } else {
        int errPipe[2];
        if (::pipe2(errPipe, O_CLOEXEC) != 0) return r;
        errRead = errPipe[0];
        errWrite = errPipe[1];
    }
    std::vector<std::string> words{"timeout", "-k", "5", "60"};
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (std::string& w : words) args.push_back(&w[0]);
    args.push_back(nullptr);

    const auto t0 = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(outPipe[1], 1);
        ::dup2(errWrite, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errWrite);
    if (child < 0) {
        ::close(outPipe[0]);
        ::close(errRead);
        return r;
    }
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errRead, POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // End of the pipe, or EIO from the pty master once every holder of the slave left.
            ::close(fds[i].fd);
            fds[i].fd = -1;
            --open;
        }
    }
    int ws = 0;
    while (::waitpid(child, &ws, 0) < 0 && errno == EINTR) {
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
    return r;
}

}  // namespace renovo_test
