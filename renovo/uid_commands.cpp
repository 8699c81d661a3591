/*
 * Carries out the updater's unique-ID set/clear command and its raw USB send, each finding its
 * target device through getUpgradeDeviceName. The unique-ID command first reads the kit table from
 * the database beside the running program via loadDatabase. All output goes through env.say, and
 * the library object comes from env.createBridge and is deleted by a bridge_owner on every return,
 * which also closes the device. A unique-ID write picks the rows for the kit (set) or the first
 * clear entry, refuses bootloader, Tallvex2 and DAPLink devices by name prefix, opens the device,
 * optionally checks the hardware version, and hands header plus rows to upgradeFw.
 */
#include "uid_commands.h"

#include "uiddb.h"

#include "Pavix/Pavix.h"

#include <boost/filesystem/path.hpp>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

namespace morvane::updater {

namespace {

// The rows of an entry follow this line, which stands where an image file has its header.
const char* const VxAppFileHeader = "File in buffer:vxapp:2E1270690000\n";

// Any listed device whose name contains this text is left out of the count of devices a command
// may pick.
const char* const SecondGenDapPattern = "Tallvex2 CMSIS-DAP";

// Path of the running binary, read from the /proc/self/exe link; readlink writes no terminating
// NUL, so the returned length bounds the string. Errors throw std::runtime_error with the errno
// text.
std::string exeFile() {
    std::vector<char> buf(256);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) throw std::runtime_error(std::string("Cannot find the running program: ") + std::strerror(errno));
        // A full buffer may be a cut name: try again with more room.
        if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
        // The buffer grows 256, 512, 1024 and so on until a read leaves at least one byte free.
        buf.resize(buf.size() * 2);
    }
}

// rfind starting at position 0 can only match at the start, so this is a prefix test; an empty
// prefix matches any text.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Deletes the library object on every way out; that also closes an opened device.
struct bridge_owner {
    Pavix* bridge = nullptr;
    ~bridge_owner() { delete bridge; }
};

}  // namespace

// Example: with "Tallvex3 A" and "Tallvex2 CMSIS-DAP B" connected and no name given, one device
// counts and "Tallvex3 A" comes back; with two counted devices a name is required. A given name is
// returned as is once at least one device counts, even if it is not in the list.
std::string getUpgradeDeviceName(const command_env& env, Pavix* bridge, const char* name) {
    PavixDevice** list = nullptr;
    const int count = bridge->getDeviceList(&list);
    // Releases the list on each return below; it is built after getDeviceList so it holds the
    // filled pointer, and does nothing when the library gave none.
    struct list_guard {
        Pavix* bridge;
        PavixDevice** list;
        ~list_guard() {
            if (list) bridge->releaseDeviceList(list);
        }
    } guard{bridge, list};
    if (count == 0) {
        env.say("No connected devices\n");
        return {};
    }
    int supported = 0;
    std::string last;
    // A null list with a nonzero count, or a negative count, skips the loop and ends in the
    // no-supported-devices message.
    for (int i = 0; i < count && list; ++i) {
        const PavixDevice* dev = list[i];
        if (!dev || !dev->name || std::strstr(dev->name, SecondGenDapPattern)) continue;
        ++supported;
        last = dev->name;
    }
    if (supported >= 1) {
        if (!name && supported > 1) {
            env.say("Error: Device name should be specified if more than one Tallvex device is connected\n");
            return {};
        }
        return name ? std::string(name) : last;
    }
    env.say("No connected supported devices\n");
    return {};
}


// Throws whatever exeFile or the uiddb constructor throws; uniqueIdSet turns that into an "Error:
// " line.
std::shared_ptr<uiddb> loadDatabase() {
    const boost::filesystem::path dir = boost::filesystem::path(exeFile()).parent_path() / "firmware";
    return std::make_shared<uiddb>((dir / "uiddb.xml").string(), (dir / "uiddb.xsd").string());
}

void uniqueIdSet(const command_env& env, bool debug, bool set, const char* kitName, const char* deviceName) {
    std::shared_ptr<uiddb> db;
    try {
        db = loadDatabase();
    } catch (const std::exception& e) {
        env.say(std::string("Error: ") + e.what() + "\n");
        return;
    }

    const std::vector<std::string> setList = db->getUidSetList();
    if (setList.empty()) {
        env.say("Error: Unique Id Set List is empty\n");
        return;
    }
    std::string supported;
    // Comma-separated kit names in the database's sorted key order, used only in the
    // unsupported-kit message.
    for (const std::string& id : setList) supported += (supported.empty() ? "" : ", ") + id;

    std::string value;
    int hwid = 0;
    // A null kit name is looked up as the empty string.
    const std::string kit = kitName ? kitName : "";
    if (set) {
        if (!db->isUidSetExist(kit)) {
            env.say("Error: Passed unsupported kit name '" + kit + "'. Supported kit names: " + supported + "\n");
            return;
        }
        value = db->getValueOfUidSet(kit);
        // A stored hwid of 0, like the 0 the clear path keeps, skips the hardware check below.
        hwid = db->getHwidOfUidSet(kit);
    } else {
        const std::vector<std::string> clearList = db->getUidClearList();
        if (clearList.empty()) {
            env.say("Error: Uid Clear List is empty\n");
            return;
        }
        // getUidClearList returns std::map keys, so this is the clear entry whose id sorts first.
        value = db->getValueOfUidClear(clearList.front());
    }

    // From here every return deletes the library object through owner, closing any device opened
    // below.
    bridge_owner owner;
    env.createBridge(&owner.bridge, debug);
    Pavix* bridge = owner.bridge;
    // createBridge has already printed its own message when it leaves the object null.
    if (!bridge) return;
    const std::string device = getUpgradeDeviceName(env, bridge, deviceName);
    if (device.empty()) return;

    // The three refusals are prefix tests made in this order before openDevice, so a refused
    // device is never opened.
    if (startsWith(device, "Tallvex Bootloader")) {
        env.say("Set of Unique Id is not allowed in Tallvex Bootloader mode\n"
                "Reconnect kit or perform Tallvex FW update via '--update-tl3' command\n");
        return;
    }
    if (startsWith(device, "Tallvex2")) {
        env.say("Set of Unique Id is not allowed for Tallvex2\n"
                "Perform Tallvex FW update via '--update-tl3' command\n");
        return;
    }
    if (startsWith(device, "Tallvex3 DAPLink")) {
        env.say("Set of Unique Id is not allowed while in DAPLink mode\n"
                "Switch to Tallvex HID/BULK mode and retry\n");
        return;
    }

    const int rc = bridge->openDevice(device.c_str());
    if (rc == PavixErrDeviceNotFound) {
        env.say("Device '" + device + "' is not found\n");
        return;
    }
    // Return codes 0 and 1 count as opened; every other code, apart from not-found above, stops
    // the command.
    if (rc != 0 && rc != 1) {
        env.say("Cannot open device '" + device + "'\n");
        return;
    }
    env.say("Device '" + device + "' opened successfully\n");

    if (set) {
        PavixDeviceProps* props = nullptr;
        const int s = bridge->getDeviceProps(&props);
        if (s != 0 || !props) {
            const char* text = bridge->getErrorDescription(s);
            env.say("\n\n\t Cannot get device '" + device + "' props. Err = " + (text ? text : "") + "\n\n\n");
            return;
        }
        // The field is copied before releaseDeviceProps frees the struct.
        const unsigned int hwVersion = props->hwVersion;
        bridge->releaseDeviceProps(props);
        // Only the low 16 bits are compared: hwid 0x0302 matches hwVersion 0x00010302.
        if (hwid != 0 && static_cast<unsigned int>(hwid) != (hwVersion & 0xFFFFu)) {
            env.say("Error: Passed kit name '" + kit + "' does not correspond connected kit\n");
            return;
        }
    }

    // The image is the fixed header line followed by the entry's rows, passed as one
    // NUL-terminated text.
    const std::string image = VxAppFileHeader + value;
    if (bridge->upgradeFw(image.c_str()) == 0)
        env.say("Unique Id update completed successfully\n");
    else
        env.say("FW update on '" + device + "' device failed\n");
}

// Writes the given text to the chosen device as it is, with its byte length; a null text sends
// zero bytes.
void sendUsbData(const command_env& env, bool debug, const char* hexData, const char* deviceName) {
    bridge_owner owner;
    env.createBridge(&owner.bridge, debug);
    Pavix* bridge = owner.bridge;
    if (!bridge) return;
    const std::string device = getUpgradeDeviceName(env, bridge, deviceName);
    if (device.empty()) return;

    const int rc = bridge->openDevice(device.c_str());
    if (rc == PavixErrDeviceNotFound) {
        env.say("Device '" + device + "' is not found\n");
        return;
    }
    // Unlike uniqueIdSet, any non-negative code counts as opened, and so does the
    // firmware-upgrade-required code.
    if (rc < 0 && rc != PavixErrFwUpgradeRequired) {
        env.say("Cannot open device '" + device + "'\n");
        return;
    }
    env.say("Device '" + device + "' opened successfully\n");
    const std::string data = hexData ? hexData : "";
    const int status = bridge->usbWrite(data.c_str(), static_cast<unsigned int>(data.size()));
    // Any non-negative usbWrite result counts as success; a negative one is looked up as an error
    // text.
    if (status >= 0) {
        env.say("Send USB data completed successfully\n");
    } else {
        const char* text = bridge->getErrorDescription(status);
        env.say(std::string("Send USB data failed. Error: ") + (text ? text : "") + "\n");
    }
}

}  // namespace morvane::updater
