// The rig the upgradeFw / modeSwitch bench tests share: a client's log, a probe of its own
// serial, and a fixture holding one client of the public header.
#pragma once

#include "Pavix/Pavix.h"
#include "support/client_fixture.h"
#include "umockdev/bench_fixture.h"

#include "support/bench_probes.h"
#include "vxapp_gen/vxapp_gen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace upgrade_rig {

using bench_probes::clock_type;
using bench_probes::ownProbe;
using bench_probes::rowsDiffering;
using bench_probes::secondsSince;

// The lines a client receives through its log callback, each with its arrival time.
// Thread-safe: the library calls onLine from its own threads.
struct client_log {
    std::mutex mutex;
    std::vector<std::pair<clock_type::time_point, std::string>> lines;
    // Debug lines holding one of these words still show in notDebug().
    std::vector<std::string> keepDebug;
    // Put after each line notDebug() shows.
    std::string lineEnd = "\n";

    // The callback to hand to setLogCallback, with the log as its user pointer.
    static void onLine(const char* line, PavixLogLevel, void* u) {
        auto* self = static_cast<client_log*>(u);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.emplace_back(clock_type::now(), line);
    }
    // Forgets what was logged so far.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
    }
    // Whether any line holds `text`.
    bool has(const std::string& text) { return count(text) != 0; }
    // How many lines hold `text`.
    size_t count(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const auto& l : lines) n += l.second.find(text) != std::string::npos;
        return n;
    }
    // Seconds from each line holding `text` to the line after it.
    double spans(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        double s = 0;
        for (size_t i = 0; i + 1 < lines.size(); ++i)
            if (lines[i].second.find(text) != std::string::npos)
                s += std::chrono::duration<double>(lines[i + 1].first - lines[i].first).count();
        return s;
    }
    // Every line, one a line: for a failure message.
    std::string all() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string out;
        for (const auto& l : lines) out += l.second + "\n";
        return out;
    }
    // The lines above Debug, and the Debug lines holding a keepDebug word: for a failure message.
    std::string notDebug() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string out;
        for (const auto& l : lines) {
            bool show = l.second.rfind("Debug", 0) != 0;
            for (const auto& w : keepDebug) show = show || l.second.find(w) != std::string::npos;
            if (show) out += l.second + lineEnd;
        }
        return out;
    }
};

// One client of the public header on the virtual-probe bench, with its firmware folder and log.
class bench_rig : public bench_probes::client_fixture {
protected:
    // Creates and initialises the client, its log at `level`.
    void start(PavixLogLevel level = PavixLogDebug) {
        api = createPavix();
        api->setLogCallback(client_log::onLine, &log, level);
        PavixProps props{folder.path().c_str(), false};
        ASSERT_EQ(api->initialize(PavixDevCmsisDap | PavixDevTallvex3, &props), PavixOk);
    }
    // Whether a device is listed under `name` within `within` (looked at once at least).
    bool listed(const std::string& name, std::chrono::milliseconds within) {
        const auto end = clock_type::now() + within;
        do {
            for (const auto& n : names())
                if (n == name) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (clock_type::now() < end);
        return false;
    }
    // The first listed name containing `part` within `within`, or "".
    std::string findName(const std::string& part, std::chrono::milliseconds within) {
        const auto end = clock_type::now() + within;
        do {
            for (const auto& n : names())
                if (n.find(part) != std::string::npos) return n;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (clock_type::now() < end);
        return std::string();
    }

    pavix_test::vxapp::firmware_folder folder;
    client_log log;
};

}  // namespace upgrade_rig
