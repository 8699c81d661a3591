/*
 * Sets up a test fixture that points the host-wide locks and semaphore at a fresh temporary
 * directory and a per-process name. It installs a backend factory, so the library's device
 * directory connects one fake probe manager and uses one fake detector. Every connect event and
 * log line goes into a recorder. Tests call start() to make library objects, add(), plug() and
 * unplug() to change the fake bus, and heldOnHost() and heldHere() to check locks. The factory
 * hook also captures the directory's scan mutex, which tests lock when they edit the bus from
 * another thread.
 */
#pragma once

// A library object on fake probes: one probe manager and a detector the test fires, the
// host-wide locks in a directory of the test's own, and every event and log line recorded.

#include "Pavix/pavix.h"
#include "Platform/interprocess_manager.h"
#include "pavix/probe_fakes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace pavix_rig {

using pavix_fakes::probe;
using pavix_fakes::probe_spec;
using IT = pavix_fakes::IT;
namespace api = morvane::devicemgrapi;

// Owned copies of one connect callback's device fields, plus whether the callback reported an
// arrival, so tests can compare them after the callback has returned.
struct event {
    std::string name, shortId, serial, product, location, protocol;
    unsigned short vid = 0, pid = 0;
    bool arrived = false;
};

// Library callbacks may run on a hot-plug thread, so one mutex guards both vectors; tests read
// them only through the locked helpers below.
struct recorder {
    std::mutex mutex;
    std::vector<event> events;
    std::vector<std::string> lines;
    std::function<void(const event&)> inCallback;

    // Returns a copy and leaves the stored events in place, so each call sees every event since
    // the fixture began, not only new ones.
    std::vector<event> takeEvents() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    // Exact match, so the expected text must include the level prefix and the trailing "\r\n" the
    // library writes.
    bool hasLine(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& l : lines)
            if (l == line) return true;
        return false;
    }
    // Substring match over every recorded line, used to prove a text never appeared.
    bool hasText(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // `user` is the recorder given to setConnectCallback; the record's fields are copied in
    // declaration order: the six strings, then vid, pid and the arrival flag.
    static void onEvent(PavixDevice* d, bool arrived, void* user) {
        auto* r = static_cast<recorder*>(user);
        event e{d->name, d->shortHardwareId, d->serialNumber, d->product, d->location, d->hostProtocol,
                d->vid, d->pid, arrived};
        {
            std::lock_guard<std::mutex> lock(r->mutex);
            r->events.push_back(e);
        }
        // Runs after the lock is released, so a hook that calls back into the library, which may
        // log into this same non-recursive mutex, does not deadlock.
        if (r->inCallback) r->inCallback(e);
    }
    // The level is dropped; a line is stored exactly as the library formatted it.
    static void onLine(const char* line, PavixLogLevel, void* user) {
        auto* r = static_cast<recorder*>(user);
        std::lock_guard<std::mutex> lock(r->mutex);
        r->lines.emplace_back(line);
    }
};

// One function-local logger shared by the fake manager and every probe, across all tests in the
// process.
inline morvane::logger::logmgr& probeLog() {
    static morvane::logger::logmgr log;
    return log;
}

class rig : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the X's in place; ASSERT_NE returns from SetUp on failure, so the
        // fixture goes no further.
        char tmpl[] = "/tmp/pavix_devices_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        lockDir = tmpl;
        morvane::util::interprocess_manager::host_names names;
        names.lockDirectory = lockDir;
        // The process id in the name keeps test processes running side by side from sharing one
        // named semaphore.
        names.semaphoreName = "pavix-devices-test-" + std::to_string(::getpid());
        semName = names.semaphoreName;
        // Set before any start(), so every lock file the library takes lands under lockDir.
        morvane::util::interprocess_manager::instance().setHostNames(names);

        manager = std::make_shared<pavix_fakes::probe_manager>(probeLog());
        detector = std::make_shared<pavix_test::fake_detector>();
        morvane::devices::backend_factory f;
        // The manager is captured by value; the scan mutex the directory passes in is kept so
        // tests can hold it while changing the bus.
        f.createManagers = [m = manager, this](morvane::devices::device_manager_dir& dir, morvane::logger::logmgr&,
                                               const auto&, std::recursive_mutex& scan) {
            scanMutex = &scan;
            dir.connectHardwareManager("probes", m);
        };
        // Hands out the same detector each time, so detector->fire() reaches whichever directory
        // asked for one.
        f.createDetector = [d = detector](morvane::logger::logmgr&) { return d; };
        morvane::devices::device_manager_dir::setBackendFactory(f);
    }

    void TearDown() override {
        // Objects are ended before the factory is reset; tests that end an object themselves clear
        // `objects` first, so exit() is not called twice.
        for (Pavix* p : objects) p->exit();
        objects.clear();
        morvane::devices::device_manager_dir::resetBackendFactory();
        morvane::util::interprocess_manager::instance().releaseDeviceLock();
        ::sem_unlink(("/" + semName).c_str());
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing inside TearDown.
        std::filesystem::remove_all(lockDir, ec);
    }

    // A new library object on the rig's probes, logging at Debug into `rec`.
    Pavix* start(unsigned int mask = 0x1, recorder* rec = nullptr) {
        // Without a recorder the fixture's own `log` receives events and lines.
        recorder* r = rec ? rec : &log;
        Pavix* p = createPavix();
        p->setLogCallback(recorder::onLine, r, PavixLogDebug);
        p->setConnectCallback(recorder::onEvent, r);
        // EXPECT rather than ASSERT because the helper returns a value; a failed object is still
        // kept so TearDown ends it.
        EXPECT_EQ(p->initialize(mask, nullptr), PavixOk);
        objects.push_back(p);
        return p;
    }

    // Puts the probe on the bus without firing the detector, so a test can set its open script
    // before the library's next scan sees it.
    std::shared_ptr<probe> add(const probe_spec& s) {
        auto p = std::make_shared<probe>(s, probeLog());
        manager->bus.push_back(p);
        return p;
    }
    std::shared_ptr<probe> plug(const probe_spec& s) {
        auto p = add(s);
        detector->fire();
        return p;
    }
    void unplug(const std::shared_ptr<probe>& p) {
        auto& bus = manager->bus;
        // Erase-remove drops every copy of that pointer before the scan is triggered.
        bus.erase(std::remove(bus.begin(), bus.end(), p), bus.end());
        detector->fire();
    }

    // Whether someone holds the host-wide lock of `key`, tested the way another process
    // would: a new open file description and a non-blocking flock().
    bool heldOnHost(const std::string& key) const {
        // Built the same way as the library names its lock files, so this opens the very file the
        // library flocks.
        const std::string path = lockDir + "/" + morvane::util::interprocess_manager::lockName(key) + ".lock";
        // O_CREAT lets a key that was never locked be probed; the file is then left behind in
        // lockDir.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return false;
        // flock locks on a separate open file description conflict even within one process, so
        // this also sees locks this process holds; any other flock failure also counts as held. A
        // lock this call gets is dropped at close().
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return held;
    }
    // Asks the in-process bookkeeping, which can differ from what heldOnHost sees on the lock
    // file.
    bool heldHere(const std::string& key) const {
        return morvane::util::interprocess_manager::instance().holdsLock(key);
    }

    // Copies each listed name before releasing the list, then checks that the release succeeded.
    static std::vector<std::string> names(Pavix* p) {
        std::vector<std::string> out;
        PavixDevice** list = nullptr;
        const int n = p->getDeviceList(&list);
        EXPECT_GE(n, 0);
        for (int i = 0; i < n; ++i) out.emplace_back(list[i]->name);
        EXPECT_EQ(p->releaseDeviceList(list), PavixOk);
        return out;
    }

    std::string lockDir, semName;
    std::shared_ptr<pavix_fakes::probe_manager> manager;
    std::shared_ptr<pavix_test::fake_detector> detector;
    // Null until the first start() makes the directory call createManagers; tests dereference it
    // only after start().
    std::recursive_mutex* scanMutex = nullptr;
    std::vector<Pavix*> objects;
    recorder log;
    recorder otherLog;  // for a second object
};

// Only id, shortId and serial are set, so serial "A1" gives shortId "SHORT-A1" and every other
// field keeps its probe_spec default.
inline probe_spec single(const std::string& id, const std::string& serial) {
    probe_spec s;
    s.id = id;
    s.shortId = "SHORT-" + serial;
    s.serial = serial;
    return s;
}

}  // namespace pavix_rig
