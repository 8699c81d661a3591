// renovo: the firmware updater shipped with libpavix. It talks to the library only through the
// Pavix interface. Every line it prints, its own and the library's log lines, goes to
// standard output in one write, so a pipe sees events in the order they happened even when a
// log line comes from the library's hot-plug thread. Handled failures still exit with 0.
#include "Pavix/Pavix.h"
#include "uid_commands.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

const char* const Help = "--help";
const char* const DeviceList = "--device-list";
const char* const UpgradeFw = "--update-tl3";
const char* const DowngradeFw = "--update-tl2";
const char* const ModeSwitch = "--mode";
const char* const UniqueIdSet = "--uid-set";
const char* const UniqueIdClear = "--uid-clear";
const char* const UsbSendData = "--usb-send";
const char* const DebugLog = "--debug";

const char* const SeeHelp = "Run the app without arguments to see all supported command line options";
const char* const InvalidUidSetCmd =
    "Use the following command line to set unique id '--uid-set <kit-name> [device-name]'";
const char* const InvalidUidClearCmd =
    "Use the following command line to clear unique id '--uid-clear [device-name]'";
const char* const InvalidUsbSendDataCmd =
    "Use the following command line to send usb data '--usb-send <data-to-send-in-hex> [device-name]'";

const char* const ModeTL3Hid = "tl3-hid";
const char* const ModeTL3Bulk = "tl3-bulk";
const char* const ModeBootloader = "tl3-bootloader";
const char* const ModeDapLink = "tl3-daplink";

const unsigned int UpdaterVersion[4] = {3, 1, 0, 834};

// One fwrite per text: stdio locks the stream for the call, so texts from the library's
// threads never interleave with ours. Flushed at once so a reader of the pipe sees each line
// as it happens.
void say(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void logEvent(const char* text, PavixLogLevel, void*) {
    if (text) say(text);
}

void showTitle() {
    std::string title = "Morvane Firmware Updater, Version: ";
    for (int i = 0; i < 4; ++i) title += (i ? "." : "") + std::to_string(UpdaterVersion[i]);
    say(title + "\n\n");
}

void showInfo() {
    std::string t;
    t += "Supported command line parameters:\n";
    t += std::string("\n\t") + Help + "\t\t\t\tDisplays this info\n";
    t += std::string("\n\t") + DeviceList + "\t\t\tDisplays list of connected devices\n";
    t += std::string("\n\t") + UpgradeFw + "  [device-name|all]" +
         "\tUpdates FW of the device with specified name to Tallvex3\n" +
         "\t\t\t\t\tDevice name is taken from the '" + DeviceList + "' command\n";
    t += std::string("\n\t") + DowngradeFw + "  [device-name|all]" +
         "\tUpdates FW of the device with specified name to Tallvex2\n" +
         "\t\t\t\t\tDevice name is taken from the '" + DeviceList + "' command\n";
    t += std::string("\n\t") + ModeSwitch + " <mode> [device-name]" +
         "\tSwitches mode of the Tallvex3 device with specified name\n";
    t += std::string("\t\t\t\t\tSupported modes are: '") + ModeTL3Hid + "', '" + ModeTL3Bulk + "', '" +
         ModeBootloader + "', '" + ModeDapLink + "'\n";
    t += "\t\t\t\t\tOn Windows hosts 'tl3-bulk' mode cannot support simultaneous I2C/SPI bridging\n";
    t += "\t\t\t\t\t(e.g. for Tactiva tuning) - switch to 'tl3-hid' instead\n";
    t += "\n\tNote:\n";
    t += "\t\t\t\t\tThe device-name argument can be skipped if only one Tallvex device\n";
    t += "\t\t\t\t\tis connected to the host.\n";
    t += "\t\t\t\t\tTo update FW of all the connected Tallvex devices use 'all' specifier\n";
    say(t + "\n");
}

void createBridge(Pavix** bridge, bool debug) {
    *bridge = createPavix();
    if (!*bridge) {
        say("Cannot start renovo. Check that package structure is not corrupted\n");
        return;
    }
    (*bridge)->setLogCallback(logEvent, nullptr, debug ? PavixLogDebug : PavixLogInfo);
    PavixProps props{nullptr, false};
    if ((*bridge)->initialize(PavixDevCmsisDap | PavixDevTallvex2, &props) < 0) {
        say("Initialization Error\n");
        delete *bridge;
        *bridge = nullptr;
    }
}

std::string getFwVersion(Pavix* bridge, const char* name) {
    std::string text;
    const int rc = bridge->openDevice(name);
    if (rc < 0 && rc != PavixErrFwUpgradeRequired) return text;
    PavixDeviceProps* props = nullptr;
    if (bridge->getDeviceProps(&props) >= 0 && props) {
        // All zero means no version was read: written unpadded so that the listing's "0.0.0"
        // filter drops it rather than showing "0.00.0".
        char minor[16];
        std::snprintf(minor, sizeof minor, "%02u", props->fwMinor);
        if (!props->fwMajor && !props->fwMinor && !props->fwPatch) minor[1] = '\0';
        text = "FW Version " + std::to_string(props->fwMajor) + "." + minor + "." +
               std::to_string(props->fwPatch);
        bridge->releaseDeviceProps(props);
    }
    bridge->closeDevice();
    return text;
}

void showListOfDevices(Pavix* bridge) {
    PavixDevice** list = nullptr;
    const int count = bridge->getDeviceList(&list);
    // The library hands out a list for every result; give it back on every path.
    struct ListGuard {
        Pavix* bridge;
        PavixDevice** list;
        ~ListGuard() {
            if (list) bridge->releaseDeviceList(list);
        }
    } guard{bridge, list};
    if (count == 0) {
        say("No connected devices\n");
        return;
    }
    std::vector<std::string> lines;
    for (int i = 0; i < count && list; ++i) {
        const PavixDevice* dev = list[i];
        if (!dev || !dev->name) continue;
        const std::string name = dev->name;
        if (name.find("Tallvex2 CMSIS-DAP") != std::string::npos) continue;
        std::string line = "\t" + std::to_string(lines.size() + 1) + ": " + name;
        const std::string version = getFwVersion(bridge, dev->name);
        // An empty text (nothing read, e.g. the probe is held elsewhere) still gets its tab.
        if (version.find("0.0.0") == std::string::npos) line += "\t" + version;
        lines.push_back(line + "\n");
    }
    if (lines.empty()) {
        say("No connected supported devices\n");
        return;
    }
    say("Connected supported devices:\n");
    for (const std::string& line : lines) say(line);
    say("\n");
}

void showListOfDevices(bool debug) {
    Pavix* bridge = nullptr;
    createBridge(&bridge, debug);
    if (!bridge) return;
    showListOfDevices(bridge);
    delete bridge;
}

// The commands of the update, mode, unique-ID and USB-send work take their arguments already;
// what they do arrives with that work.
void notBuiltYet(const char* command) { say(std::string("The ") + command + " command is not built yet\n"); }

void tooManyArguments() { say(std::string("Error: Too many arguments. ") + SeeHelp + "\n"); }

void invalidArguments(const char* usage) { say(std::string("Error: Invalid arguments. ") + usage + "\n"); }

void run(int argc, char** argv) {
    showTitle();
    if (argc <= 1) {
        showInfo();
        return;
    }
    const std::string cmd = argv[1];
    bool debug = false;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == DebugLog) debug = true;
    // Arguments without the modifier; the positional words stay argv[2] and argv[3].
    const int n = argc - (debug ? 1 : 0);

    if (cmd == Help) {
        showInfo();
    } else if (cmd == UpgradeFw || cmd == DowngradeFw) {
        if (n == 2) {
            notBuiltYet(argv[1]);
        } else if (n == 3) {
            const std::string device = argv[2];
            if (device.empty())
                say("Error: Invalid arguments. Incorrect device name passed.\n");
            else
                notBuiltYet(argv[1]);
        } else {
            tooManyArguments();
        }
    } else if (cmd == DeviceList) {
        if (n == 2)
            showListOfDevices(debug);
        else
            tooManyArguments();
    } else if (cmd == UniqueIdSet) {
        if (n == 3 || n == 4)
            morvane::updater::uniqueIdSet({say, createBridge}, debug, true, argv[2], n == 4 ? argv[3] : nullptr);
        else
            invalidArguments(InvalidUidSetCmd);
    } else if (cmd == UniqueIdClear) {
        if (n == 2 || n == 3)
            morvane::updater::uniqueIdSet({say, createBridge}, debug, false, nullptr, n == 3 ? argv[2] : nullptr);
        else
            invalidArguments(InvalidUidClearCmd);
    } else if (cmd == UsbSendData) {
        if (n == 3 || n == 4)
            morvane::updater::sendUsbData({say, createBridge}, debug, argv[2], n == 4 ? argv[3] : nullptr);
        else
            invalidArguments(InvalidUsbSendDataCmd);
    } else if (cmd == ModeSwitch) {
        if (n == 3 || n == 4)
            notBuiltYet(argv[1]);
        else
            tooManyArguments();
    } else {
        say("Error: Unrecognized command '" + cmd + "'. " + SeeHelp + "\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        run(argc, argv);
        return 0;
    } catch (...) {
        return -1;
    }
}
