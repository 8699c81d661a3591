#pragma once
// renovo's unique-ID commands (--uid-set, --uid-clear) and the raw USB send (--usb-send).
#include <memory>
#include <string>

class Pavix;

namespace morvane::updater {

class uiddb;

// What the commands borrow from the updater's front end, so their output and library object
// are made exactly as for every other command.
struct command_env {
    void (*say)(const std::string& text);            // one write and a flush
    void (*createBridge)(Pavix** bridge, bool debug);  // null object after its own message
};

// The device a command works on: the given name (not checked against the list), else the one
// connected device that is not a second-generation probe in CMSIS-DAP mode; empty after a message.
std::string getUpgradeDeviceName(const command_env& env, Pavix* bridge, const char* name);

// The database beside the running program: <exe dir>/firmware/uiddb.xml and uiddb.xsd.
std::shared_ptr<uiddb> loadDatabase();

void uniqueIdSet(const command_env& env, bool debug, bool set, const char* kitName, const char* deviceName);
void sendUsbData(const command_env& env, bool debug, const char* hexData, const char* deviceName);

}  // namespace morvane::updater
