// A second client process: one library object driven by lines on standard input.
//   open <name>  -> the status of openDevice
//   close        -> "closed"
// It prints "ready" once initialized and ends at end of input.
#include "Pavix/Pavix.h"

#include <iostream>
#include <string>

int main() {
    Pavix* api = createPavix();
    if (!api) return 1;
    const int rc = api->initialize(PavixDevTallvex3, nullptr);
    std::cout << (rc == PavixOk ? "ready" : "init " + std::to_string(rc)) << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("open ", 0) == 0) {
            std::cout << api->openDevice(line.substr(5).c_str()) << std::endl;
        } else if (line == "close") {
            api->closeDevice();
            std::cout << "closed" << std::endl;
        }
    }
    api->exit();
    return 0;
}
