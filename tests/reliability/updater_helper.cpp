// An updater process of its own: one library object driven by lines on standard input.
//   try <ms> <text> [<interval ms, 5>]
//                    -> opens the first listed device whose name contains <text>, trying again
//                       until one opens or <ms> pass or a "stop" line comes:
//                       "opened <name> <status> <ms> <at>" or "refused <status>,<status>,... <ms>"
//                       (<at>: when the open returned, in ms of the host's monotonic clock,
//                       which every process reads alike)
//                       (every refusal in order, repeats folded; <ms> until the first),
//                       after a "refusing <status>" line at the first refusal
//   upgrade          -> "upgrade <status> <ms>"
//   close            -> "closed"
// It prints "init <status>" first and ends at end of input. A second argument names a file for
// the library's lines.
#include "Pavix/Pavix.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

long long msSince(clock_type::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
}

bool stopRequested() {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    std::string line;
    return !std::getline(std::cin, line) || line == "stop";
}

std::string findName(Pavix* api, const std::string& part) {
    PavixDevice** list = nullptr;
    const int n = api->getDeviceList(&list);
    std::string found;
    for (int i = 0; i < n && list; ++i)
        if (list[i] && list[i]->name && std::string(list[i]->name).find(part) != std::string::npos) {
            found = list[i]->name;
            break;
        }
    if (list) api->releaseDeviceList(list);
    return found;
}

}  // namespace

// The library's lines (Info and up), when a log file is given.
FILE* logFile = nullptr;
void onLine(const char* line, PavixLogLevel, void*) {
    if (logFile && line) {
        std::fputs(line, logFile);
        std::fflush(logFile);
    }
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    Pavix* api = createPavix();
    if (!api) return 1;
    if (argc > 2) {
        logFile = std::fopen(argv[2], "w");
        api->setLogCallback(onLine, nullptr, PavixLogInfo);
    }
    PavixProps props{argv[1], false};
    std::cout << "init " << api->initialize(PavixDevCmsisDap | PavixDevTallvex3, &props) << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "try") {
            long long limit = 0, interval = 5;
            std::string part;
            words >> limit >> part >> interval;
            const auto t0 = clock_type::now();
            std::vector<int> refusals;
            long long first = -1;
            std::string opened;
            int status = 0;
            while (msSince(t0) < limit && !stopRequested()) {
                const std::string name = findName(api, part);
                if (!name.empty()) {
                    status = api->openDevice(name.c_str());
                    if (status >= 0 || status == PavixErrFwUpgradeRequired) {
                        opened = name;
                        break;
                    }
                    if (first < 0) {
                        first = msSince(t0);
                        // The parent may wait for this before it goes on.
                        std::cout << "refusing " << status << std::endl;
                    }
                    if (refusals.empty() || refusals.back() != status) refusals.push_back(status);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(interval));
            }
            if (!opened.empty()) {
                const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    clock_type::now().time_since_epoch()).count();
                std::cout << "opened " << opened << " " << status << " " << msSince(t0) << " " << at << std::endl;
            } else {
                std::string codes;
                for (int c : refusals) codes += (codes.empty() ? "" : ",") + std::to_string(c);
                std::cout << "refused " << (codes.empty() ? "none" : codes) << " " << first << std::endl;
            }
        } else if (command == "upgrade") {
            const auto t0 = clock_type::now();
            const int status = api->upgradeFw(nullptr);
            std::cout << "upgrade " << status << " " << msSince(t0) << std::endl;
        } else if (command == "close") {
            api->closeDevice();
            std::cout << "closed" << std::endl;
        }
    }
    // Deleting closes the device and shuts the library down as exit() does.
    delete api;
    return 0;
}
