// The client side of the hot-plug storm: one library object, used through the public header
// only by several threads at once (a lister; operators that open a listed device, read,
// change power or talk to the UART, and close) while the process hosting the probes plugs and
// unplugs them. Driven by lines on standard input:
//   start <serial>...  waits until those serial numbers are listed, takes the baseline of
//                      descriptors and threads, starts the threads: "started <fds> <threads>"
//   check <serial>...  stops the threads, closes, waits until the list holds exactly those
//                      serial numbers, and reports, one line each:
//                        "list ok" | "list <listed serials>"
//                        "pairs ok" | "pairs <name> <events>..." (events "+" connect, "-" disconnect)
//                        "usage <fds before> <fds after> <threads before> <threads after>"
//                        "statuses ok <calls>" | "statuses <operation> <status>..."
//                      then "end", and the process ends (LeakSanitizer runs at its exit).
#include "Pavix/Pavix.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

size_t countEntries(const char* dir) {
    size_t n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}
size_t openDescriptors() { return countEntries("/proc/self/fd") - 1; }  // less the one reading it
size_t threads() { return countEntries("/proc/self/task"); }

struct events {
    std::mutex mutex;
    std::map<std::string, std::string> byName;  // "+-+-..." per name
    static void onEvent(PavixDevice* d, bool arrived, void* user) {
        auto* self = static_cast<events*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->byName[d && d->name ? d->name : "(null)"] += arrived ? '+' : '-';
    }
};

struct statuses {
    std::mutex mutex;
    std::map<std::string, std::map<int, long>> seen;
    long calls = 0;
    void add(const char* op, int status) {
        std::lock_guard<std::mutex> lock(mutex);
        ++seen[op][status];
        ++calls;
    }
};

struct listed {
    std::vector<std::string> names;
    std::vector<std::string> serials;
    bool sane = true;  // every entry with a name and a serial number
};

listed list(Pavix* api, statuses& st) {
    listed out;
    PavixDevice** raw = nullptr;
    const int n = api->getDeviceList(&raw);
    st.add("getDeviceList", n < 0 ? n : 0);
    for (int i = 0; i < n && raw; ++i) {
        if (!raw[i] || !raw[i]->name || !raw[i]->serialNumber) {
            out.sane = false;
            continue;
        }
        out.names.emplace_back(raw[i]->name);
        out.serials.emplace_back(raw[i]->serialNumber);
    }
    if (raw) st.add("releaseDeviceList", api->releaseDeviceList(raw));
    return out;
}

// One round of an operator: open a listed device, use what it offers, close.
void operate(Pavix* api, statuses& st, std::mt19937& rng) {
    const listed l = list(api, st);
    if (!l.sane) st.add("listEntry", -1000);
    if (l.names.empty()) return;
    const std::string name = l.names[rng() % l.names.size()];
    const int opened = api->openDevice(name.c_str());
    st.add("openDevice", opened);
    if (opened < 0) return;
    unsigned char out[8] = {};
    if (name.rfind("Tallvex3", 0) == 0) {
        st.add("i2cDataTransfer", api->i2cDataTransfer(0x50, 0xB, 4, nullptr, 0, out, 5, 0));
        st.add("powerOn", api->powerOn(rng() % 2 == 0, 0));
        int mv = 0;
        st.add("getVoltage", api->getVoltage(&mv, 0));
    } else {
        const unsigned char ping[4] = {'p', 'i', 'n', 'g'};
        st.add("uartWrite", api->uartWrite(ping, sizeof ping));
        const int got = api->uartRead(out, sizeof out, 20);
        st.add("uartRead", got > 0 ? 0 : got);
    }
    PavixDeviceProps* props = nullptr;
    const int p = api->getDeviceProps(&props);
    st.add("getDeviceProps", p);
    if (props) st.add("releaseDeviceProps", api->releaseDeviceProps(props));
    api->closeDevice();
}

bool documented(int status) { return status >= PavixErrTransferCanceled && status <= PavixWarnFwUpgradeRecommended; }

std::vector<std::string> rest(std::istringstream& in) {
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

bool sameSet(const std::vector<std::string>& listedSerials, const std::vector<std::string>& wanted) {
    return std::set<std::string>(listedSerials.begin(), listedSerials.end()) ==
           std::set<std::string>(wanted.begin(), wanted.end());
}

bool waitForSerials(Pavix* api, statuses& st, const std::vector<std::string>& wanted, std::chrono::seconds limit,
                    listed& last) {
    const auto end = clock_type::now() + limit;
    for (;;) {
        last = list(api, st);
        if (sameSet(last.serials, wanted)) return true;
        if (clock_type::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

int main() {
    Pavix* api = createPavix();
    if (!api) return 1;
    events ev;
    statuses st;
    api->setConnectCallback(events::onEvent, &ev);
    const int init = api->initialize(PavixDevTallvex3 | PavixDevUsbUart, nullptr);
    std::cout << "init " << init << std::endl;

    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    size_t fdsBefore = 0, threadsBefore = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "start") {
            listed l;
            const bool seen = waitForSerials(api, st, rest(in), std::chrono::seconds(15), l);
            fdsBefore = openDescriptors();
            threadsBefore = threads();
            workers.emplace_back([&] {
                while (!stop) {
                    const listed l = list(api, st);
                    if (!l.sane) st.add("listEntry", -1000);
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
            for (unsigned seed : {1u, 2u})
                workers.emplace_back([&, seed] {
                    std::mt19937 rng(seed);
                    while (!stop) {
                        operate(api, st, rng);
                        std::this_thread::sleep_for(std::chrono::milliseconds(10 + rng() % 40));
                    }
                });
            std::cout << (seen ? "started " : "started-without-all ") << fdsBefore << " " << threadsBefore
                      << std::endl;
        } else if (command == "check") {
            stop = true;
            for (auto& t : workers) t.join();
            workers.clear();
            api->closeDevice();
            const std::vector<std::string> wanted = rest(in);
            listed l;
            if (waitForSerials(api, st, wanted, std::chrono::seconds(15), l)) {
                std::cout << "list ok" << std::endl;
            } else {
                std::string s;
                for (const auto& x : l.serials) s += " " + x;
                std::cout << "list" << s << std::endl;
            }
            // Events of the last rescans may still be on their way: the list converged first.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            {
                std::lock_guard<std::mutex> lock(ev.mutex);
                const std::set<std::string> names(l.names.begin(), l.names.end());
                std::string bad;
                for (const auto& [name, seq] : ev.byName) {
                    bool alternates = true;
                    for (size_t i = 0; i < seq.size(); ++i) alternates &= seq[i] == (i % 2 == 0 ? '+' : '-');
                    const bool open = !seq.empty() && seq.back() == '+';
                    if (!alternates || open != (names.count(name) != 0)) bad += " " + name + " " + seq;
                }
                for (const auto& name : names)
                    if (!ev.byName.count(name)) bad += " " + name + " (no event)";
                std::cout << (bad.empty() ? "pairs ok" : "pairs" + bad) << std::endl;
            }
            // Threads the library started for a rescan may still be on their way out.
            size_t fdsAfter = openDescriptors(), threadsAfter = threads();
            for (int i = 0; i < 200 && (fdsAfter > fdsBefore || threadsAfter > threadsBefore); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                fdsAfter = openDescriptors();
                threadsAfter = threads();
            }
            std::cout << "usage " << fdsBefore << " " << fdsAfter << " " << threadsBefore << " " << threadsAfter
                      << std::endl;
            {
                std::lock_guard<std::mutex> lock(st.mutex);
                std::string bad;
                for (const auto& [op, codes] : st.seen)
                    for (const auto& [code, n] : codes)
                        if (!documented(code)) bad += " " + op + " " + std::to_string(code);
                std::cout << (bad.empty() ? "statuses ok " + std::to_string(st.calls) : "statuses" + bad)
                          << std::endl;
                std::string all;
                for (const auto& [op, codes] : st.seen) {
                    all += " " + op + ":";
                    for (const auto& [code, n] : codes) all += " " + std::to_string(code) + "x" + std::to_string(n);
                }
                std::cout << "calls" << all << std::endl;
            }
            std::cout << "end" << std::endl;
            break;
        }
    }
    stop = true;
    for (auto& t : workers) t.join();
    delete api;
    return 0;
}
