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
//                        "preload sockets <before> <after>" (the bench's, not counted above)
//                        "statuses ok <calls>" | "statuses <operation> <status>..."
//                      then "end", and the process ends (LeakSanitizer runs at its exit).
#include "Pavix/Pavix.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>

#include <atomic>
#include <fstream>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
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

// The kind of each socket inode of this process: "netlink" or "unix:<path>".
std::map<std::string, std::string> socketKinds() {
    std::map<std::string, std::string> out;
    std::ifstream nl("/proc/self/net/netlink");
    std::string line;
    std::getline(nl, line);
    while (std::getline(nl, line)) {
        std::istringstream in(line);
        std::vector<std::string> f;
        for (std::string w; in >> w;) f.push_back(w);
        if (f.size() >= 10) out["socket:[" + f[9] + "]"] = "netlink" + f[1];
    }
    std::ifstream ux("/proc/self/net/unix");
    std::getline(ux, line);
    while (std::getline(ux, line)) {
        std::istringstream in(line);
        std::vector<std::string> f;
        for (std::string w; in >> w;) f.push_back(w);
        if (f.size() >= 7) out["socket:[" + f[6] + "]"] = "unix:" + (f.size() >= 8 ? f[7] : std::string("-"));
    }
    return out;
}

// What each open descriptor refers to, by number.
std::map<int, std::string> descriptorTargets() {
    std::map<int, std::string> out;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char target[512] = {};
            const std::string path = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
            out[std::atoi(e->d_name)] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
        }
        ::closedir(d);
    }
    return out;
}
size_t threads() { return countEntries("/proc/self/task"); }

// Sockets of the umockdev preload: it pairs every /dev node it opens with an unnamed unix
// socket to the testbed, and keeps it when the open fails (the "slots" it runs out of). They
// are the bench's; the library's own descriptors are the rest.
bool preloadSocket(const std::map<std::string, std::string>& kinds, const std::string& target) {
    auto it = kinds.find(target);
    return it != kinds.end() && it->second == "unix:-";
}

// Open descriptors of the process, less the one reading them: the library's and the
// preload's sockets.
std::pair<size_t, size_t> openDescriptors() {
    const auto kinds = socketKinds();
    size_t own = 0, preload = 0;
    for (const auto& [fd, target] : descriptorTargets()) {
        if (target.rfind("/proc/", 0) == 0 && target.find("/fd") != std::string::npos) continue;
        (preloadSocket(kinds, target) ? preload : own)++;
    }
    return {own, preload};
}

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
    size_t fdsBefore = 0, threadsBefore = 0, preloadBefore = 0;
    std::map<int, std::string> targetsBefore;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "start") {
            listed l;
            const bool seen = waitForSerials(api, st, rest(in), std::chrono::seconds(15), l);
            std::tie(fdsBefore, preloadBefore) = openDescriptors();
            threadsBefore = threads();
            targetsBefore = descriptorTargets();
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
            auto [fdsAfter, preloadAfter] = openDescriptors();
            size_t threadsAfter = threads();
            for (int i = 0; i < 200 && (fdsAfter > fdsBefore || threadsAfter > threadsBefore); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                std::tie(fdsAfter, preloadAfter) = openDescriptors();
                threadsAfter = threads();
            }
            std::cout << "usage " << fdsBefore << " " << fdsAfter << " " << threadsBefore << " " << threadsAfter
                      << std::endl;
            std::cout << "preload sockets " << preloadBefore << " " << preloadAfter << std::endl;
            if (fdsAfter > fdsBefore) {
                std::string added;
                for (const auto& [fd, target] : descriptorTargets()) {
                    auto it = targetsBefore.find(fd);
                    if (it == targetsBefore.end() || it->second != target)
                        added += " " + std::to_string(fd) + "=" + target;
                }
                std::cout << "descriptors added" << added << std::endl;
                const auto kinds = socketKinds();
                std::map<std::string, int> before, after;
                auto kindOf = [&](const std::string& t) {
                    auto it = kinds.find(t);
                    if (it != kinds.end()) return it->second;
                    return t.rfind("socket:", 0) == 0 ? std::string("socket") : t.substr(0, t.find('['));
                };
                for (const auto& [fd, t] : targetsBefore) ++before[kindOf(t)];
                for (const auto& [fd, t] : descriptorTargets()) ++after[kindOf(t)];
                std::string h;
                for (const auto& [k, n] : after) h += " " + k + ":" + std::to_string(before[k]) + "->" + std::to_string(n);
                std::cout << "descriptor kinds" << h << std::endl;
            }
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
