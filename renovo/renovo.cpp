// renovo: the firmware updater shipped with libpavix. It talks to the library only through the
// Pavix interface. Every line it prints, its own and the library's log lines, goes to
// standard output in one write, so a pipe sees events in the order they happened even when a
// log line comes from the library's hot-plug thread. Handled failures still exit with 0.
#include "Pavix/Pavix.h"
#include "uid_commands.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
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

// The selectors the library resolves to the third- and second-generation images.
const char* const FwUpgrade = "Upgarde";
const char* const FwDowngrade = "Downgrade";

const std::map<std::string, PavixTallvexModeSwitch> m_TallvexSupportedModesMap = {
    {ModeBootloader, PavixModeBootloader},
    {ModeTL3Bulk, PavixModeBulk},
    {ModeDapLink, PavixModeDapLink},
    {ModeTL3Hid, PavixModeHid},
};

// A status line for a person watching an update at a terminal: stderr only, and only when
// stderr is a terminal, so stdout (and a piped stderr) stay exactly as without it. The line
// is erased before each stdout write and drawn again after it, and redrawn once a second
// while nothing is written (a probe's wait can last many seconds), so the seconds shown are
// the seconds elapsed. The library's hot-plug thread writes through say() too, and the ticker
// thread draws: everything runs under m_lock. start() and stop() come from the main thread.
class progress_line {
public:
    ~progress_line() { stop(); }
    void start(const std::string& device) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_active || !::isatty(2)) return;
        m_active = true;
        m_device = device;
        m_phase = "opening";
        m_started = std::chrono::steady_clock::now();
        drawLocked();
        m_ticker = std::thread([this] { tick(); });
    }
    void stop() {
        std::thread ticker;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (!m_active) return;
            eraseLocked();
            m_active = false;
            ticker = std::move(m_ticker);
        }
        m_wake.notify_all();
        if (ticker.joinable()) ticker.join();
    }
    // The phase is the library's latest Info text, without its prefix and line end.
    void phase(const char* text) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_active) return;
        std::string t = text;
        const std::string prefix = "Info: ";
        if (t.rfind(prefix, 0) == 0) t.erase(0, prefix.size());
        while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
        if (!t.empty()) m_phase = t;
    }
    // Writes text to stdout in one call, with the status line out of its way.
    void write(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_active) eraseLocked();
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        if (m_active) drawLocked();
    }

private:
    // The ticker: redraws at each full second since start() until stop().
    void tick() {
        std::unique_lock<std::mutex> lock(m_lock);
        for (int second = 1;; ++second) {
            if (m_wake.wait_until(lock, m_started + std::chrono::seconds(second), [this] { return !m_active; }))
                return;
            drawLocked();
        }
    }
    void eraseLocked() {
        static const char erase[] = "\r\x1b[K";
        std::fwrite(erase, 1, sizeof erase - 1, stderr);
        std::fflush(stderr);
    }
    void drawLocked() {
        const long secs = static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_started).count());
        std::string line = "\r\x1b[K" + m_device + ": " + m_phase + " (" + std::to_string(secs) + " s)";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_active = false;
    std::string m_device;
    std::string m_phase;
    std::chrono::steady_clock::time_point m_started;
    std::thread m_ticker;
};

progress_line g_progress;

// Shows the status line for one device while it lives.
struct progress_scope {
    explicit progress_scope(const std::string& device) { g_progress.start(device); }
    ~progress_scope() { g_progress.stop(); }
    progress_scope(const progress_scope&) = delete;
    progress_scope& operator=(const progress_scope&) = delete;
};

// One fwrite per text, under the progress line's lock, so texts from the library's threads
// never interleave with ours. Flushed at once so a reader of the pipe sees each line as it
// happens.
void say(const std::string& text) { g_progress.write(text); }

void logEvent(const char* text, PavixLogLevel level, void*) {
    if (!text) return;
    if (level == PavixLogInfo) g_progress.phase(text);
    say(text);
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

const morvane::updater::command_env Env{say, createBridge};

// Deletes the library object on every way out; that also closes an opened device.
struct bridge_owner {
    Pavix* bridge = nullptr;
    ~bridge_owner() { delete bridge; }
};

std::string getUpgradeDeviceName(Pavix* bridge, const char* name) {
    return morvane::updater::getUpgradeDeviceName(Env, bridge, name);
}

bool isNimbrel4(const std::string& name) { return name.rfind("Nimbrel4", 0) == 0; }

void upgradeFw(bool debug, bool tl3, const char* name) {
    bridge_owner owner;
    createBridge(&owner.bridge, debug);
    if (!owner.bridge) return;
    Pavix* bridge = owner.bridge;
    const std::string device = getUpgradeDeviceName(bridge, name);
    if (device.empty()) return;
    if (!tl3 && isNimbrel4(device)) {
        say("Error: Nimbrel4 devices do not support Tallvex2 FW\n");
        return;
    }
    progress_scope progress(device);
    const int r = bridge->openDevice(device.c_str());
    if (r == PavixErrDeviceNotFound) {
        say("Device '" + device + "' is not found\n");
    } else if (r >= 0 || r == PavixErrFwUpgradeRequired) {
        say("Device '" + device + "' opened successfully\n");
        if (bridge->upgradeFw(tl3 ? FwUpgrade : FwDowngrade) >= 0)
            say("FW update completed successfully\n");
        else
            say("FW update on '" + device + "' device failed\n");
    } else {
        say("Cannot open device '" + device + "'\n");
    }
}

void upgradeFwBatch(bool debug, bool tl3) {
    int status = 0;
    {
        bridge_owner owner;
        createBridge(&owner.bridge, debug);
        if (!owner.bridge) return;
        Pavix* bridge = owner.bridge;
        PavixDevice** list = nullptr;
        const int count = bridge->getDeviceList(&list);
        if (count < 0) {
            if (list) bridge->releaseDeviceList(list);
            return;
        }
        // Every name, unfiltered: the list is given back before the first open.
        std::vector<std::string> names;
        for (int i = 0; i < count && list; ++i)
            if (list[i] && list[i]->name) names.emplace_back(list[i]->name);
        if (list) bridge->releaseDeviceList(list);
        if (count == 0) {
            say("No connected devices\n");
            return;
        }
        const char* selector = tl3 ? FwUpgrade : FwDowngrade;
        for (const std::string& name : names) {
            if (!tl3 && isNimbrel4(name)) {
                say("Nimbrel4 devices does not support Tallvex2 FW, skipping\n");
                continue;
            }
            progress_scope progress(name);
            status = bridge->openDevice(name.c_str());
            if (status == PavixErrDeviceNotFound) {
                say("Device '" + name + "' is not found, skipping\n");
                continue;
            }
            if (status < 0 && status != PavixErrFwUpgradeRequired) {
                say("Cannot open device '" + name + "'\n");
                break;
            }
            say("\n");
            say("Updating FW on '" + name + "'\n");
            status = bridge->upgradeFw(selector);
            if (status < 0) {
                say("Error: FW update on '" + name + "' device failed. Upcoming updates are aborted\n");
                break;
            }
            say("FW update on " + name + " completed successfully\n");
        }
        say("\n");
        if (status < 0)
            say("FW update operation has been failed.\n");
        else
            say("FW update operation has been completed successfully.\nUpdated device list:\n");
    }
    showListOfDevices(debug);
}

void modeSwitch(const std::string& mode, bool debug, const char* name) {
    std::string key = mode;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto found = m_TallvexSupportedModesMap.find(key);
    if (found == m_TallvexSupportedModesMap.end()) {
        std::string text = "Error: Invalid argument. '" + mode + "' mode is not supported\nSupported modes are: ";
        for (const auto& entry : m_TallvexSupportedModesMap) text += entry.first + ", ";
        say(text + "\n");
        return;
    }
    bridge_owner owner;
    createBridge(&owner.bridge, debug);
    if (!owner.bridge) return;
    Pavix* bridge = owner.bridge;
    const std::string device = getUpgradeDeviceName(bridge, name);
    if (device.empty()) return;
    progress_scope progress(device);
    const int r = bridge->openDevice(device.c_str());
    if (r == PavixErrDeviceNotFound) {
        say("Device '" + device + "' is not found\n");
    } else if (r >= 0 || r == PavixErrFwUpgradeRequired) {
        if (bridge->modeSwitch(found->second) >= 0)
            say("Mode switch completed successfully\n");
        else
            say("Mode switch on '" + device + "' device failed.\n");
    } else {
        say("Cannot open device '" + device + "'\n");
    }
}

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
        const bool tl3 = cmd == UpgradeFw;
        if (n == 2) {
            upgradeFw(debug, tl3, nullptr);
        } else if (n == 3) {
            const std::string device = argv[2];
            if (device.empty())
                say("Error: Invalid arguments. Incorrect device name passed.\n");
            else if (device == "all")
                upgradeFwBatch(debug, tl3);
            else
                upgradeFw(debug, tl3, argv[2]);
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
            morvane::updater::uniqueIdSet(Env, debug, true, argv[2], n == 4 ? argv[3] : nullptr);
        else
            invalidArguments(InvalidUidSetCmd);
    } else if (cmd == UniqueIdClear) {
        if (n == 2 || n == 3)
            morvane::updater::uniqueIdSet(Env, debug, false, nullptr, n == 3 ? argv[2] : nullptr);
        else
            invalidArguments(InvalidUidClearCmd);
    } else if (cmd == UsbSendData) {
        if (n == 3 || n == 4)
            morvane::updater::sendUsbData(Env, debug, argv[2], n == 4 ? argv[3] : nullptr);
        else
            invalidArguments(InvalidUsbSendDataCmd);
    } else if (cmd == ModeSwitch) {
        if (n == 3 || n == 4)
            modeSwitch(argv[2], debug, n == 4 ? argv[3] : nullptr);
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
