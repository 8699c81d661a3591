#pragma once
// Points this process's interprocess manager at a lock directory and a named semaphore of its
// own for the object's life, so the host's real lock and suites running beside it are never
// touched; gives back any device lock, the semaphore and the directory on destruction. Not
// thread-safe: one at a time per process.
#include "Platform/interprocess_manager.h"

#include <semaphore.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace pavix_test {

struct own_host_names {
    morvane::util::interprocess_manager& ipm = morvane::util::interprocess_manager::instance();
    morvane::util::interprocess_manager::host_names saved;
    morvane::util::interprocess_manager::host_names names;
    std::filesystem::path dir;  // empty when it could not be made

    // `tag` names the directory and the semaphore.
    explicit own_host_names(const std::string& tag) {
        std::string tmpl = "/tmp/pavix-" + tag + "-XXXXXX";
        if (!::mkdtemp(&tmpl[0])) return;
        dir = tmpl;
        saved = ipm.hostNames();
        names.lockDirectory = dir.string();
        names.semaphoreName = "pavix-" + tag + "-" + std::to_string(::getpid());
        ipm.setHostNames(names);
    }
    ~own_host_names() {
        if (dir.empty()) return;
        ipm.releaseDeviceLock();
        ipm.setHostNames(saved);
        ::sem_unlink(("/" + names.semaphoreName).c_str());
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    own_host_names(const own_host_names&) = delete;
    own_host_names& operator=(const own_host_names&) = delete;

    bool ok() const { return !dir.empty(); }
};

}  // namespace pavix_test
