// The device list, property records, open and close, and arrival/removal events.
#include "Pavix/pavix.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/devices/hwdevice.h"
#include "Logger/modules.h"
#include "Platform/interprocess_manager.h"

#include <algorithm>
#include <cctype>
#include <list>
#include <regex>

// Turns device-manager devices into heap records, joins a bridge and a UART half that share a
// serial number into one listed pair, and reports arrivals and removals to a client callback.
// Arrival, removal, listing, props and open work on shared bookkeeping: m_hidden, m_device_types
// and m_pairs. All of them except notify's callback copy take the manager lock from lockManager()
// first. Opening locks each half's interprocess key, opens the device and takes its bridge
// interfaces. Closing moves those handles out under m_handles_mutex, disables them, closes the
// devices and releases the keys. Records handed out must come back through releaseDeviceList or
// releaseDeviceProps, and the constructor binds the record's C string fields at once.
PavixDeviceDetails::PavixDeviceDetails() : PavixDeviceProps() { bind(); }

// Points each C string field at the buffer of its owning std::string member. Assigning a string
// can move its buffer, so this must run after the last assignment. getBaseDeviceDetails and
// getDeviceProps call it just before handing a record out.
void PavixDeviceDetails::bind() {
    name = nameStr.c_str();
    shortHardwareId = shortHardwareIdStr.c_str();
    serialNumber = serialNumberStr.c_str();
    product = productStr.c_str();
    manufacturer = manufacturerStr.c_str();
    location = locationStr.c_str();
    familyName = familyNameStr.c_str();
    kits = kitsStr.c_str();
    hostProtocol = hostProtocolStr.c_str();
    interfaces = interfacesStr.c_str();
    detectedKits = detectedKitsStr.c_str();
}

namespace morvane::pavix {

using devicemgrapi::devmgr_exception;
using devicemgrapi::hardware_device_api;
using devicemgrapi::interface_base;
using devicemgrapi::interface_desc;
using logger::logmgr;
using logger::logmsg;
using T = logmsg::msgtype;

// Product IDs that, together with m_tl3_vid and UART interface 0, make is_tl3_uart accept a device
// as the UART half of a pair.
const std::set<unsigned short> PavixImpl::m_tl3_pids = {0xF151, 0xF152, 0xF154, 0xF155, 0xF156};

namespace {

// The firmware selector of the upgrade check ("Upgarde" as it always was).
const char* const FwUpgradeKind = "Upgarde";

// compare(0, n, prefix) clamps the count to the string's length, so a string shorter than the
// prefix compares unequal and the call does not throw.
bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::string lower(std::string s) {
    // Each char goes through unsigned char because std::tolower is undefined for negative values
    // other than EOF.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

const std::regex& bootloaderArrivalPattern() {
    // Allows zero or one digit before " Bootloader", so it also matches arrival names that
    // patchBootloaderName has rewritten. The static local is compiled once and initialised
    // thread-safely.
    static const std::regex re("(Tallvex\\d{0,1} Bootloader)");
    return re;
}

const std::regex& bootloaderRemovalPattern() {
    // Removal names pass only through patchDAPLinkName, never the bootloader rewrite, so only the
    // form without a digit has to match.
    static const std::regex re("(Tallvex Bootloader)");
    return re;
}

}  // namespace

// ---- small helpers ----------------------------------------------------------------------

PavixImpl::lock_type PavixImpl::lockManager() { return m_lock ? lock_type(*m_lock) : lock_type(); }

// Logging is silently skipped while m_log is null.
void PavixImpl::logLine(T type, int level, const std::string& text) {
    if (m_log) *m_log << logmsg(modules::Pavix, type, level) << text << logmgr::end;
}

// Same as logLine, but tagged with the Devmgr module so device-manager failures are grouped with
// it.
void PavixImpl::logDevmgr(T type, int level, const std::string& text) {
    if (m_log) *m_log << logmsg(modules::Devmgr, type, level) << text << logmgr::end;
}

// Every record is created through std::make_unique and released with new ownership. All list,
// props and failure paths free records here with the matching delete, and delete on null does
// nothing.
void PavixImpl::freeRecord(PavixDeviceDetails* record) { delete record; }

// Puts " UART" before the last dash. "AB-CD-7" becomes "AB-CD UART-7", and a name with no dash,
// "AB", becomes "AB UART".
std::string PavixImpl::insertUart(const std::string& name) {
    const auto dash = name.rfind('-');
    if (dash == std::string::npos) return name + " UART";
    return name.substr(0, dash) + " UART" + name.substr(dash);
}

// Answers whether a name or hardware ID refers to what is open now. The name can be a pair name,
// which never equals a hardware ID, so both halves' IDs are checked as well.
bool PavixImpl::isOpened(const std::string& name, const std::string& hardwareId) const {
    // Nothing is open and no handle is held, so no name can match.
    if (!m_device_opened && !m_device) return false;
    // The emptiness test keeps an empty name from matching the cleared m_opened_name after a
    // close.
    if (!m_opened_name.empty() && m_opened_name == name) return true;
    // A pair half opened under its own ID before its partner came is still that device.
    if (m_device && m_device->getHardwareID() == hardwareId) return true;
    if (m_uart_device && m_uart_device->getHardwareID() == hardwareId) return true;
    return false;
}

// ---- name rules -------------------------------------------------------------------------

std::string PavixImpl::patchDAPLinkName(const std::string& name) {
    // The rule toggles the prefix. A name starting with dapLink gains the prefix, and a name
    // already carrying prefix plus dapLink loses it. Applying it twice returns the original, which
    // openDeviceLocked relies on to get back from a public name to a hardware ID.
    static const std::string dapLink = "DAPLink CMSIS-DAP";
    static const std::string prefix = "Tallvex3 ";
    if (startsWith(name, dapLink)) return prefix + name;
    if (startsWith(name, prefix + dapLink)) return name.substr(prefix.size());
    return name;
}

std::string PavixImpl::patchBootloaderName(const std::string& name) {
    // The rename happens only when the firmware reports a nonzero version. It replaces the first 8
    // characters, the leading word and its space, with the 9-character prefix. openDeviceLocked
    // undoes this with substr(9). The check can open the device when it is not already open.
    if (startsWith(name, "Tallvex Bootloader") && !getFwVersion(name).empty()) return "Tallvex3 " + name.substr(8);
    return name;
}

// The DAP rule runs first, then the bootloader rule. Arrivals, lists and props use this. Removals
// use patchDAPLinkName alone, so they never query firmware.
std::string PavixImpl::publicName(const std::string& id) { return patchBootloaderName(patchDAPLinkName(id)); }

// The test is by hardware-ID prefix only. Either of the two configured name prefixes marks the
// bridge half of a pair.
bool PavixImpl::is_tl3_bridge(const std::string& name) {
    return startsWith(name, m_tl3_name) || startsWith(name, m_nb4_name);
}

// A null device is never a UART half. Vendor, UART interface 0 and product ID must all match.
bool PavixImpl::is_tl3_uart(const device_ptr& device) {
    return device && device->vid() == m_tl3_vid && device->hasInterface(interface_desc::IF_UART, 0) &&
           m_tl3_pids.count(device->pid()) != 0;
}

// Returns "" when the device is unknown, held by someone else, reports version 0.0.0, or fails in
// any way. Version 1.2.0 gives "FW Version 1.2.0". No exception leaves this method.
std::string PavixImpl::getFwVersion(const std::string& id) {
    logLine(T::Debug, 1, ">> getFwVersion()");
    std::string result;
    try {
        // Without a device-manager API there is no device, and the result stays empty.
        device_ptr device = m_api_p ? m_api_p->getDeviceByHardwareID(id) : nullptr;
        if (device) {
            // Never wait for the device: its owner may be in the middle of a long operation.
            std::unique_lock<std::recursive_mutex> deviceLock;
            bool mine = true;
            // Only a hwdevice exposes its mutex. Other devices count as free, so mine stays true
            // for them.
            if (auto hw = std::dynamic_pointer_cast<devices::hwdevice>(device)) {
                deviceLock = std::unique_lock<std::recursive_mutex>(hw->getMutex(), std::try_to_lock);
                // try_to_lock never blocks. When another thread holds the device mutex, the query
                // is skipped and the result stays empty.
                mine = deviceLock.owns_lock();
            }
            if (mine) {
                unsigned int major = 0, minor = 0, patch = 0;
                if (device == m_device || device == m_uart_device) {
                    // Our own opened device: its key is ours already; locking it again would
                    // be refused, and releasing it would free the lock of the open device.
                    device->getFwVersion(major, minor, patch);
                } else {
                    auto& ipm = util::interprocess_manager::instance();
                    // False means another process holds the device's key, so the query is skipped.
                    if (ipm.lockDevice(id)) {
                        // Releases the key on every way out, including a throw. It is declared
                        // before closeAgain, so it is destroyed after it: the device closes first
                        // and the key is released last.
                        struct key_release {
                            const std::string& key;
                            ~key_release() {
                                try {
                                    util::interprocess_manager::instance().releaseDeviceLock(key);
                                } catch (...) {
                                }
                            }
                        } releaseKey{id};
                        // Only a device opened here is closed again. One that was already open is
                        // left as it was found.
                        bool openedHere = false;
                        if (!device->isOpen()) {
                            try {
                                device->open();
                                openedHere = true;
                            } catch (const devmgr_exception& e) {
                                // A bootloader opens and then asks for an upgrade: it is open.
                                if (e.getErrorCode() != devmgr_exception::ERR_UPGRADE_REQUIRED) throw;
                                // The bootloader is open despite the exception, so it still has to
                                // be closed again.
                                openedHere = true;
                            }
                        }
                        // Closes the device only when openedHere is set. Close failures are
                        // swallowed so the key release still runs.
                        struct close_again {
                            const device_ptr& device;
                            bool active;
                            ~close_again() {
                                if (!active) return;
                                try {
                                    device->close();
                                } catch (...) {
                                }
                            }
                        } closeAgain{device, openedHere};
                        device->getFwVersion(major, minor, patch);
                    }
                }
                // An all-zero version counts as no version, which also keeps patchBootloaderName
                // from renaming.
                if (major != 0 || minor != 0 || patch != 0)
                    result = "FW Version " + std::to_string(major) + "." + std::to_string(minor) + "." +
                             std::to_string(patch);
            }
        }
    } catch (const std::exception& e) {
        // A failure is logged and the empty result is returned, so callers treat it like a device
        // with no version.
        logLine(T::Error, 0, std::string("Pavix: Failed to get FW version - ") + e.what());
    } catch (...) {
        logLine(T::Error, 0, "Pavix: Failed to get FW version - unknown exception");
    }
    logLine(T::Debug, 1, "<< getFwVersion()");
    return result;
}

// ---- pairing ----------------------------------------------------------------------------

bool PavixImpl::detectBridgeWithUARTDevice(const device_ptr& device, std::string& pairName) {
    // Without a serial number there is nothing to match a partner on.
    if (!device || device->getSerialNum().empty()) return false;
    const std::string& id = device->getHardwareID();
    const bool bridge = is_tl3_bridge(id);
    // The bridge test comes first, so a device matching both tests is treated as the bridge.
    const bool uart = !bridge && is_tl3_uart(device);
    if (!bridge && !uart) return false;
    std::string bridgeId = bridge ? id : std::string();
    std::string uartId = uart ? id : std::string();

    std::list<device_ptr> connected;
    // Scans every connected programming device for the missing half.
    m_api_p->getConnectedProgrammingDevices(connected);
    bool found = false;
    for (const auto& other : connected) {
        if (!other || other == device) continue;
        const std::string& otherId = other->getHardwareID();
        // Halves already hidden belong to a pair already and are never joined a second time.
        if (otherId == id || m_hidden.count(otherId) != 0) continue;
        if (other->getSerialNum() != device->getSerialNum()) continue;
        // A bridge looks only for a UART half and a UART half looks only for a bridge. Any other
        // device with the same serial is skipped.
        if (bridge && is_tl3_uart(other))
            uartId = otherId;
        else if (uart && is_tl3_bridge(otherId))
            bridgeId = otherId;
        else
            continue;
        // Both halves are hidden from the plain list, and m_pairs maps the pair name to the
        // (bridge, UART) IDs. With a bridge "B-1", pairName becomes "B UART-1". If several
        // candidates match, the last one wins.
        m_hidden.insert(otherId);
        m_hidden.insert(id);
        m_device_types[uartId] = UartOfPair;
        m_device_types[bridgeId] = BridgeOfPair;
        pairName = insertUart(bridgeId);
        m_pairs[pairName] = {bridgeId, uartId};
        found = true;
    }
    return found;
}

// ---- records ----------------------------------------------------------------------------

int PavixImpl::getBaseDeviceDetails(const device_ptr& device, const std::string& name, PavixDeviceDetails** out,
                                    const name_function& nameFn) {
    *out = nullptr;
    // A name with no recorded type is treated as SingleDevice. UartOfPair and BridgeOfPair reach
    // the error branch.
    auto typeIt = m_device_types.find(name);
    const DeviceType type = typeIt == m_device_types.end() ? SingleDevice : typeIt->second;
    // The record is owned here until the end, so the error return frees it.
    auto record = std::make_unique<PavixDeviceDetails>();
    device_ptr d = device;
    if (type == SingleDevice) {
        record->shortHardwareIdStr = d->getShortHardwareID();
        record->productStr = d->getProductStr();
        record->locationStr = d->getLocation();
        record->hostProtocolStr = d->getHostProtocol();
    } else if (type == BridgeWithUART) {
        // For a pair, name is the pair name, and the halves are looked up by the IDs stored in
        // m_pairs.
        device_ptr bridge, uart;
        auto pairIt = m_pairs.find(name);
        if (pairIt != m_pairs.end() && m_api_p) {
            bridge = m_api_p->getDeviceByHardwareID(pairIt->second.first);
            uart = m_api_p->getDeviceByHardwareID(pairIt->second.second);
        }
        // A half the manager no longer knows: the device at hand stands in for it.
        if (bridge) d = bridge;
        const device_ptr& uartHalf = uart ? uart : device;
        // The bridge's short ID gets " UART" inserted, the same way the pair name was built.
        record->shortHardwareIdStr = insertUart(d->getShortHardwareID());
        record->productStr = d->getProductStr();
        // The location comes from the UART half, while the product and the fields below come from
        // the bridge.
        record->locationStr = uartHalf->getLocation();
        const std::string protocol = lower(d->getHostProtocol());
        // The protocol is lowercased first. "" or "serial" stays "serial", and "HID" becomes
        // "hid+serial".
        record->hostProtocolStr = protocol.empty() || protocol == "serial" ? "serial" : protocol + "+serial";
    } else {
        logLine(T::Error, 0, "Unknown device type for : " + name);
        return PavixErrExecution;
    }
    // The name is built from the name argument, which is the pair name for a pair, not the
    // device's hardware ID.
    record->nameStr = nameFn(name);
    record->pid = d->pid();
    record->vid = d->vid();
    record->serialNumberStr = d->getSerialNum();
    record->manufacturerStr = d->getManufacturerStr();
    record->familyNameStr = d->getTypeName();
    record->kitsStr = d->getKits();
    record->operationSpeed = static_cast<int>(d->getOperationSpeed());
    // Runs after every string field is set, so the C pointers stay valid.
    record->bind();
    *out = record.release();
    return PavixOk;
}

// Takes ownership of the record. It is deleted when this returns, so its pointers are valid only
// during the callback.
void PavixImpl::notify(std::unique_ptr<PavixDeviceDetails> record, bool arrived) {
    PavixConnectCallback callback;
    void* userData;
    {
        // The callback and user data are copied together under the mutex, so a concurrent change
        // of callback never pairs one client's function with another's data.
        std::lock_guard<std::mutex> lock(m_callback_mutex);
        callback = m_connect_callback;
        userData = m_connect_user_data;
    }
    // From here on `this` may be gone: the client may delete the object in the callback.
    if (!callback) return;
    try {
        // Exceptions from client code are swallowed so they never reach the device manager's event
        // thread.
        callback(record.get(), arrived, userData);
    } catch (...) {
    }
}

// ---- events -----------------------------------------------------------------------------

void PavixImpl::connected(device_ptr d) {
    // The flag is checked again after the lock at 296, because it may change while this waits for
    // the lock.
    if (!m_accepting_events || !d) return;
    try {
        lock_type lock = lockManager();
        if (!m_accepting_events || !m_api_p) return;
        std::string n = d->getHardwareID();
        std::string pairName;
        // Pairing is tried only when m_pair_uart is set. A successful pairing hides d itself, so
        // the hidden test below sees it.
        const bool paired = m_pair_uart && detectBridgeWithUARTDevice(d, pairName);
        // This branch takes a half hidden just now or earlier. Only a completed pair is reported,
        // under the pair name typed BridgeWithUART.
        if (m_hidden.count(n) != 0) {
            logLine(T::Debug, 1, "Connected hidden - " + n);
            if (!paired) return;
            n = pairName;
            m_device_types[n] = BridgeWithUART;
        } else {
            // For a lone half the first arrival ends at 309 unreported. When its partner arrives,
            // detectBridgeWithUARTDevice hides both and the pair is reported once.
            m_device_types[n] = SingleDevice;
            if (m_pair_uart && !paired && (is_tl3_uart(d) || is_tl3_bridge(n))) {
                logLine(T::Debug, 1, "Connected not whole BridgeWithUART device: " + n);
                return;
            }
        }
        PavixDeviceDetails* raw = nullptr;
        // A failed record build ends the event silently. The error was already logged inside.
        if (getBaseDeviceDetails(d, n, &raw, [this](const std::string& s) { return publicName(s); }) != PavixOk)
            return;
        std::unique_ptr<PavixDeviceDetails> record(raw);
        // Remembers the bootloader's arrival name so the matching removal can be logged under it.
        if (std::regex_search(record->nameStr, bootloaderArrivalPattern())) m_last_bootloader_name = record->nameStr;
        logLine(T::Info, 0, "Connected - " + record->nameStr);
        // The lock stays held across the callback; notify() is the last use of this object.
        notify(std::move(record), true);
    } catch (const std::regex_error& e) {
        logLine(T::Error, 0, std::string("connected(), error in regex: ") + e.what());
    } catch (const std::exception& e) {
        logLine(T::Error, 0, std::string("Error =  ") + e.what());
    } catch (...) {
        logLine(T::Error, 0, "Error =  unknown exception in connected()");
    }
}

void PavixImpl::disconnected(device_ptr d) {
    // The flag is checked again after the lock at 333, for the same reason as in connected().
    if (!m_accepting_events || !d) return;
    try {
        lock_type lock = lockManager();
        if (!m_accepting_events) return;
        // The hardware ID is kept separately because n may be replaced by the pair name.
        const std::string hardwareId = d->getHardwareID();
        std::string n = hardwareId;
        std::string dissolved;
        // Only the removed half leaves m_hidden. Its partner stays hidden, so the partner's later
        // removal takes the no-pair branch at 346 and is not reported.
        if (m_hidden.count(n) != 0) {
            logLine(T::Debug, 1, "\t\t\tDisconnected hidden - " + n);
            m_hidden.erase(n);
            for (const auto& [pairName, halves] : m_pairs) {
                if (halves.first == n || halves.second == n) {
                    dissolved = pairName;
                    break;
                }
            }
            // A hidden half with no pair left is closed if open and forgotten, without telling the
            // client.
            if (dissolved.empty()) {
                if (isOpened(n, hardwareId)) closeDevice();
                m_device_types.erase(hardwareId);
                return;
            }
            // The removal is reported under the pair name, and the pair is closed if either half
            // or the pair name is open.
            n = dissolved;
            if (isOpened(n, hardwareId)) closeDevice();
        } else if (m_pair_uart && (is_tl3_uart(d) || is_tl3_bridge(n))) {
            logLine(T::Debug, 1, "Disconnected not whole BridgeWithUART device: " + n);
            if (isOpened(n, hardwareId)) closeDevice();
            m_device_types.erase(hardwareId);
            return;
        } else if (isOpened(n, hardwareId)) {
            closeDevice();
        }

        PavixDeviceDetails* raw = nullptr;
        // Only the DAP rule is applied here, so the removal name never queries firmware from a
        // device that is going away.
        const int rc = getBaseDeviceDetails(d, n, &raw, [](const std::string& s) { return patchDAPLinkName(s); });
        // The record is taken over even on failure, where raw stays null.
        std::unique_ptr<PavixDeviceDetails> record(raw);
        if (rc == PavixOk) {
            // For a bootloader whose serial occurs in the remembered arrival name, that name is
            // logged, possibly with the digit, and then forgotten.
            std::string logName = record->nameStr;
            // The serial is the device's text, not a pattern: a literal search.
            if (std::regex_search(record->nameStr, bootloaderRemovalPattern()) && !record->serialNumberStr.empty() &&
                m_last_bootloader_name.find(record->serialNumberStr) != std::string::npos) {
                logName = m_last_bootloader_name;
                m_last_bootloader_name.clear();
            }
            logLine(T::Info, 0, "Disconnected - " + logName);
        }
        // The bookkeeping is done before the client hears of the removal: the callback may
        // end this object.
        if (!dissolved.empty()) {
            m_pairs.erase(dissolved);
            m_device_types.erase(dissolved);
        }
        m_device_types.erase(hardwareId);
        // The record is handed over only when it was built, and notify() is the last thing done
        // here.
        if (rc == PavixOk) notify(std::move(record), false);
    } catch (const std::regex_error& e) {
        logLine(T::Error, 0, std::string("connected(), error in regex: ") + e.what());
    } catch (const std::exception& e) {
        logLine(T::Error, 0, std::string("Error =  ") + e.what());
    } catch (...) {
        logLine(T::Error, 0, "Error =  unknown exception in disconnected()");
    }
}

// ---- list and properties ----------------------------------------------------------------

int PavixImpl::getDeviceList(PavixDevice*** list) {
    // Initialisation is checked before the API, so an uninitialised object reports
    // PavixErrNotInitialized even without an API.
    if (!m_initialized) return PavixErrNotInitialized;
    if (!m_api_p) return PavixErrExecution;
    PavixDevice** array = nullptr;
    size_t built = 0;
    // Frees the records built so far and the array. Every failure path calls it, so a failure
    // hands nothing out.
    auto release = [&] {
        for (size_t i = 0; i < built; ++i) freeRecord(static_cast<PavixDeviceDetails*>(array[i]));
        delete[] array;
        array = nullptr;
    };
    try {
        lock_type lock = lockManager();
        std::list<device_ptr> devices;
        m_api_p->getConnectedProgrammingDevices(devices);
        std::vector<std::pair<std::string, device_ptr>> names;
        // Halves in m_hidden are left out, and each pair is added once under its pair name at 411,
        // with no device.
        for (const auto& d : devices)
            if (d && m_hidden.count(d->getHardwareID()) == 0) names.emplace_back(d->getHardwareID(), d);
        for (const auto& [pairName, halves] : m_pairs) names.emplace_back(pairName, nullptr);
        // Two single devices plus one pair give a count of 3.
        const size_t count = names.size();
        // A null list makes this a count-only query. The count passes through unsigned short
        // before being returned as int.
        if (!list) return static_cast<unsigned short>(count);

        // One slot more than records: the list always ends with a null, also when empty.
        array = new PavixDevice*[count + 1]();
        // Besides the array, each record is linked to the next through next, in array order.
        PavixDeviceDetails* previous = nullptr;
        for (const auto& [name, listed] : names) {
            auto typeIt = m_device_types.find(name);
            const DeviceType type = typeIt == m_device_types.end() ? SingleDevice : typeIt->second;
            device_ptr d;
            if (type == SingleDevice) {
                // A single device reuses the listed pointer, and the lookup by name is only a
                // fallback.
                d = listed ? listed : m_api_p->getDeviceByHardwareID(name);
            } else if (type == BridgeWithUART) {
                auto pairIt = m_pairs.find(name);
                // A pair is represented by its bridge half, and getBaseDeviceDetails fetches the
                // UART half itself.
                if (pairIt != m_pairs.end()) d = m_api_p->getDeviceByHardwareID(pairIt->second.first);
            } else {
                logLine(T::Error, 0, "getDeviceList - Unknown device type for " + name);
                release();
                return PavixErrExecution;
            }
            if (!d) {
                logLine(T::Error, 0, "getDeviceList Cannot get hw device for " + name);
                release();
                return PavixErrExecution;
            }
            PavixDeviceDetails* record = nullptr;
            if (getBaseDeviceDetails(d, name, &record, [this](const std::string& s) { return publicName(s); }) !=
                    PavixOk ||
                !record) {
                release();
                // Any failure to build a record is reported as out of memory, and nothing is
                // handed out.
                return PavixErrNoMemory;
            }
            array[built++] = record;
            if (previous) previous->next = record;
            previous = record;
        }
        *list = array;
        return static_cast<unsigned short>(count);
    } catch (const std::bad_alloc&) {
        release();
        return PavixErrNoMemory;
    } catch (const std::exception& e) {
        release();
        logLine(T::Error, 0, std::string("Error =  ") + e.what());
        return PavixErrExecution;
    } catch (...) {
        release();
        return PavixErrExecution;
    }
}

// Walks to the null terminator, so it frees exactly what getDeviceList built. A null list is
// accepted and does nothing.
int PavixImpl::releaseDeviceList(PavixDevice** list) {
    if (!m_initialized) return PavixErrNotInitialized;
    if (!list) return PavixOk;
    for (PavixDevice** p = list; *p; ++p) freeRecord(static_cast<PavixDeviceDetails*>(*p));
    delete[] list;
    return PavixOk;
}

int PavixImpl::getDeviceProps(PavixDeviceProps** props) {
    // A null output is rejected before the initialisation check.
    if (!props) return PavixErrInvalidArgument;
    if (!m_initialized) return PavixErrNotInitialized;
    if (!m_api_p) return PavixErrExecution;
    try {
        lock_type lock = lockManager();
        // Props exist only for an open device. A device left open after an upgrade-required error
        // also counts as open.
        if (!m_device_opened || !m_device) return PavixErrDeviceNotOpened;
        PavixDeviceDetails* raw = nullptr;
        // Built under m_opened_name, so an open pair gets the pair record, with the bridge as
        // m_device.
        const int rc =
            getBaseDeviceDetails(m_device, m_opened_name, &raw, [this](const std::string& s) { return publicName(s); });
        if (rc != PavixOk) return rc;
        std::unique_ptr<PavixDeviceDetails> record(raw);
        // Firmware, hardware and protocol versions are added only here, on top of the base record.
        m_device->getFwVersion(record->fwMajor, record->fwMinor, record->fwPatch);
        record->hwVersion = m_device->getHwVersion();
        m_device->getProtVersion(record->protMajor, record->protMinor);

        std::vector<const char*> names;
        // Each present interface adds one to its count and appends its name. Order: power control,
        // power monitor, I2C, SPI, SWD, JTAG, UART, USB.
        auto add = [&](bool present, unsigned int& count, const char* name) {
            if (!present) return;
            ++count;
            names.push_back(name);
        };
        add(m_power_control != nullptr, record->powerControlCount, PavixIfacePowCtrlName);
        add(m_power_monitor != nullptr, record->powerMonitorCount, PavixIfacePowMonName);
        // One I2C/SPI bridge can yield I2C, SPI, both or neither, according to the flags set in
        // takeInterfaces.
        add(m_i2c_spi && m_i2c_supported, record->i2cCount, PavixIfaceI2CName);
        add(m_i2c_spi && m_spi_supported, record->spiCount, PavixIfaceSPIName);
        add(m_swd != nullptr, record->swdCount, PavixIfaceSWDName);
        add(m_jtag != nullptr, record->jtagCount, PavixIfaceJTAGName);
        add(m_uart != nullptr, record->uartCount, PavixIfaceUARTName);
        add(m_usb != nullptr, record->usbCount, PavixIfaceUSBName);
        std::string text;
        // With SWD, UART and USB present the text is SWD name + "," + UART name + "," + USB name.
        // Without USB, the UART name ends the text with no comma.
        for (size_t i = 0; i < names.size(); ++i) {
            text += names[i];
            const bool isUart = std::string(names[i]) == PavixIfaceUARTName;
            const bool isUsb = std::string(names[i]) == PavixIfaceUSBName;
            // The first six always carry a ","; "uart" only when "usb" follows.
            if (!isUart && !isUsb) text += ",";
            if (isUart && m_usb) text += ",";
        }
        record->interfacesStr = text;
        // At most eight names are added, so the count fits an unsigned char.
        record->interfaceCount = static_cast<unsigned char>(names.size());
        record->detectedKitsStr = m_device->getDetectedKits();
        record->bind();
        *props = record.release();
        return PavixOk;
    } catch (const std::bad_alloc&) {
        return PavixErrNoMemory;
    } catch (const std::exception& e) {
        logLine(T::Error, 0, std::string("Error =  ") + e.what());
        return PavixErrExecution;
    } catch (...) {
        return PavixErrExecution;
    }
}

// A null props is passed on to delete, which does nothing with it.
int PavixImpl::releaseDeviceProps(PavixDeviceProps* props) {
    if (!m_initialized) return PavixErrNotInitialized;
    freeRecord(static_cast<PavixDeviceDetails*>(props));
    return PavixOk;
}

// ---- open and close ---------------------------------------------------------------------

void PavixImpl::takeInterfaces() {
    // Returns null when there is no device or it lacks interface 0 of that type. An unopened
    // device is opened first. Other devmgr errors propagate to openDeviceLocked.
    auto fetch = [](const device_ptr& device, interface_desc::InterfaceType type) -> std::shared_ptr<interface_base> {
        if (!device || !device->hasInterface(type, 0)) return nullptr;
        if (!device->isOpen()) {
            try {
                device->open();
            } catch (const devmgr_exception& e) {
                // A bootloader is open when it says an upgrade is required.
                if (e.getErrorCode() != devmgr_exception::ERR_UPGRADE_REQUIRED) throw;
            }
        }
        return device->getInterface(interface_desc(type, 0, nullptr));
    };
    using namespace devicemgrapi;
    // dynamic_pointer_cast yields null when the interface is not of the expected class, and null
    // handles are skipped below.
    auto powerMonitor = std::dynamic_pointer_cast<power_monitor_interface>(fetch(m_device, interface_desc::IF_POWER_MONITOR));
    auto powerControl = std::dynamic_pointer_cast<power_control_interface>(fetch(m_device, interface_desc::IF_POWER_CONTROL));
    auto i2cSpi = std::dynamic_pointer_cast<i2c_spi_bridge_interface>(fetch(m_device, interface_desc::IF_I2C_SPI));
    auto swd = std::dynamic_pointer_cast<swd_jtag_bridge_interface>(fetch(m_device, interface_desc::IF_SWD));
    auto jtag = std::dynamic_pointer_cast<swd_jtag_bridge_interface>(fetch(m_device, interface_desc::IF_JTAG));
    auto usb = std::dynamic_pointer_cast<usb_bridge_interface>(fetch(m_device, interface_desc::IF_USB));
    // For a pair, the UART comes from the UART half. Otherwise it comes from the main device.
    auto uart = std::dynamic_pointer_cast<uart_bridge_interface>(
        fetch(m_uart_device ? m_uart_device : m_device, interface_desc::IF_UART));
    {
        // Published before they are enabled, so that closeDevice() disables what was taken
        // even when an enable() throws.
        std::lock_guard<std::mutex> lock(m_handles_mutex);
        m_power_monitor = powerMonitor;
        m_power_control = powerControl;
        m_i2c_spi = i2cSpi;
        m_swd = swd;
        m_jtag = jtag;
        m_usb = usb;
        m_uart = uart;
    }

    // Enables run in a fixed order: SWD, JTAG, USB, I2C/SPI, power monitor, power control, UART.
    // An exception stops the rest and leaves closeDevice to undo what was published.
    if (swd) swd->enable();
    if (jtag) jtag->enable();
    if (usb) usb->enable();
    bool i2c = false, spi = false;
    if (i2cSpi) {
        i2cSpi->enable();
        // Support is read after enable, and published under the handles lock at 587 only after the
        // buffer reset.
        i2c = i2cSpi->isI2cSupported();
        spi = i2cSpi->isSpiSupported();
        // A new open starts with an empty command buffer, whatever an earlier open left. A
        // bridge without one (the second generation's) has nothing to clear.
        if (i2c) {
            try {
                i2cSpi->i2cInitExecuteBuffer();
            } catch (const devicemgrapi::devmgr_exception&) {
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_handles_mutex);
        m_i2c_supported = i2c;
        m_spi_supported = spi;
    }
    if (powerMonitor) powerMonitor->enable();
    if (powerControl) powerControl->enable();
    if (uart) uart->enable();
}

// Checks run in this order: initialised, API, then name. The manager lock is held for the whole
// open.
int PavixImpl::openDevice(const char* name) {
    if (!m_initialized) return PavixErrNotInitialized;
    if (!m_api_p) return PavixErrExecution;
    if (!name) return PavixErrInvalidArgument;
    try {
        lock_type lock = lockManager();
        return openDeviceLocked(name);
    } catch (const std::exception& e) {
        logDevmgr(T::Error, 0, std::string("Pavix: Failed to open device - ") + e.what());
    } catch (...) {
        logDevmgr(T::Error, 0, std::string("Pavix: Failed to open device - ") + name);
    }
    // Any exception leaves through here. Whatever was partly opened, locked or taken is undone
    // before the error is returned.
    closeDevice();
    return PavixErrExecution;
}

int PavixImpl::openDeviceLocked(const char* name) {
    // Reverses the public name. The DAP toggle strips its prefix, and 614 turns a renamed
    // bootloader back by dropping 9 characters and prepending the 8-character word.
    std::string n = patchDAPLinkName(name);
    if (startsWith(n, "Tallvex3 Bootloader")) n = "Tallvex " + n.substr(9);
    // Only one device is open at a time, so the previous one, with its handles and keys, goes
    // first.
    closeDevice();

    std::string deviceId = n;
    std::string uartId;
    {
        auto typeIt = m_device_types.find(n);
        auto pairIt = m_pairs.find(n);
        // A pair name resolves to both halves' IDs. Any other name is opened as the hardware ID
        // itself.
        if (typeIt != m_device_types.end() && typeIt->second == BridgeWithUART && pairIt != m_pairs.end()) {
            deviceId = pairIt->second.first;
            uartId = pairIt->second.second;
        }
    }

    try {
        auto& ipm = util::interprocess_manager::instance();
        // Keys are locked device first, then UART. Each held key is recorded, so a busy UART key
        // lets closeDevice release the device key.
        for (const std::string* key : {&deviceId, &uartId}) {
            if (key->empty()) continue;
            if (!ipm.lockDevice(*key)) {
                closeDevice();
                return PavixErrDeviceBusy;
            }
            m_held_keys.push_back(*key);
        }
    } catch (const std::exception& e) {
        logDevmgr(T::Error, 0, std::string("Error =  ") + e.what());
        closeDevice();
        return PavixErrExecution;
    }

    {
        device_ptr device = m_api_p->getDeviceByHardwareID(deviceId);
        device_ptr uartDevice = uartId.empty() ? nullptr : m_api_p->getDeviceByHardwareID(uartId);
        // Handles are swapped under the handles mutex, so concurrent readers see either both old
        // or both new.
        std::lock_guard<std::mutex> handlesLock(m_handles_mutex);
        m_device = std::move(device);
        m_uart_device = std::move(uartDevice);
    }
    // A pair needs both halves. A missing UART half fails the whole open.
    if (!m_device || (!uartId.empty() && !m_uart_device)) {
        closeDevice();
        return PavixErrDeviceNotFound;
    }

    int status = PavixOk;
    try {
        m_device->open();
        // This only recommends an upgrade. A required upgrade arrives as the exception handled at
        // 689.
        const bool upgrade = m_device->isFirmwareUpgradeRequired(FwUpgradeKind, false);
        takeInterfaces();
        setOpened(true);
        // The warning is for the two named families when the protocol major is below 2, for
        // example 1.x.
        if (upgrade && (startsWith(n, "Tallvex3") || startsWith(n, "Nimbrel4"))) {
            unsigned int protMajor = 0, protMinor = 0;
            m_device->getProtVersion(protMajor, protMinor);
            if (protMajor < 2)
                logLine(T::Warning, 0,
                        "The " + n +
                            " device supports bridging over HID protocol only. The data transfer rate will be "
                            "significantly higher if you upgrade to the newer firmware version with USB Bulk "
                            "bridging enabled.");
        }
        // The name is set only on success. A failed open leaves it cleared by closeDevice.
        m_opened_name = n;
        return upgrade ? PavixWarnFwUpgradeRecommended : PavixOk;
    } catch (const devmgr_exception& e) {
        switch (e.getErrorCode()) {
        // Device-manager error codes map to API codes: busy to busy, open failure to access
        // denied, not found to restart required, anything else to execution error.
        case devmgr_exception::ERR_BUSY:
            logDevmgr(T::Error, 0, std::string("Error =  ") + e.what());
            status = PavixErrDeviceBusy;
            break;
        case devmgr_exception::ERR_OPEN:
            logDevmgr(T::Error, 0, std::string("Error =  ") + e.what());
            status = PavixErrAccessDenied;
            break;
        case devmgr_exception::ERR_NOT_FOUND:
            logDevmgr(T::Error, 0,
                      std::string("Error =  ") + " Device '" + n + "' drivers are not ready or are installed incorrectly");
            status = PavixErrRestartRequired;
            break;
        case devmgr_exception::ERR_UPGRADE_REQUIRED: {
            logDevmgr(T::Debug, 1, std::string("Error =  ") + e.what());
            // Left open for the upgrade, with what the device registered before it asked
            // (a bootloader's raw USB bridge), and under its name so that removal and close
            // find it.
            try {
                // A failure here is only logged, so the device stays marked open for the upgrade.
                takeInterfaces();
            } catch (const std::exception& inner) {
                logDevmgr(T::Debug, 1, std::string("Error =  ") + inner.what());
            }
            setOpened(true);
            m_opened_name = n;
            return PavixErrFwUpgradeRequired;
        }
        default:
            logDevmgr(T::Error, 0, std::string("Error =  ") + e.what());
            status = PavixErrExecution;
            break;
        }
    } catch (const std::exception& e) {
        const char* what = e.what();
        logDevmgr(T::Error, 0, std::string("Pavix: Failed to open device - ") + (what ? what : n.c_str()));
        status = PavixErrExecution;
    } catch (...) {
        logDevmgr(T::Error, 0, "Pavix: Failed to open device - " + n);
        status = PavixErrExecution;
    }
    // Every failure that did not return above undoes the open here.
    closeDevice();
    return status;
}

// Each key is released even when another release throws, and the list is always emptied.
void PavixImpl::releaseOwnLocks() {
    auto& ipm = util::interprocess_manager::instance();
    for (const auto& key : m_held_keys) {
        try {
            ipm.releaseDeviceLock(key);
        } catch (const std::exception& e) {
            logLine(T::Error, 0, std::string("Error =  ") + e.what());
        } catch (...) {
        }
    }
    m_held_keys.clear();
}

void PavixImpl::setOpened(bool opened) {
    std::lock_guard<std::mutex> lock(m_handles_mutex);
    m_device_opened = opened;
}

void PavixImpl::closeDevice() {
    // An uninitialised object has nothing to close. A failure to take the manager lock is ignored,
    // and the close goes on without it.
    if (!m_initialized) return;
    lock_type lock;
    try {
        lock = lockManager();
    } catch (...) {
    }
    // Taken out under the handles lock, so that no operation copies a handle from here on;
    // operations still running keep their copies (and the device) until they return.
    opened_handles taken;
    // The UART device is taken out too, but it has no interface of its own to disable.
    device_ptr uartDevice;
    {
        std::lock_guard<std::mutex> handlesLock(m_handles_mutex);
        m_device_opened = false;
        taken.power_monitor = std::move(m_power_monitor);
        taken.power_control = std::move(m_power_control);
        taken.i2c_spi = std::move(m_i2c_spi);
        taken.swd = std::move(m_swd);
        taken.jtag = std::move(m_jtag);
        taken.usb = std::move(m_usb);
        taken.uart = std::move(m_uart);
        taken.device = std::move(m_device);
        uartDevice = std::move(m_uart_device);
        m_power_monitor.reset();
        m_power_control.reset();
        m_i2c_spi.reset();
        m_swd.reset();
        m_jtag.reset();
        m_usb.reset();
        m_uart.reset();
        m_device.reset();
        m_uart_device.reset();
        m_i2c_supported = m_spi_supported = false;
    }
    // Incremented on every close, including the close at the start of each open.
    ++m_open_generation;
    // Reception ends before the UART goes: its delivery may be waiting for the lock held here.
    stopUartReception();
    // Each step on its own: a throwing step never keeps a handle, a device or a lock.
    auto drop = [this](auto& handle) {
        if (!handle) return;
        try {
            handle->disable();
        } catch (const std::exception& e) {
            logDevmgr(T::Error, 0, std::string("Error =  ") + e.what());
        } catch (...) {
        }
        handle.reset();
    };
    // Interfaces are disabled before the devices close, the main device closes before the UART
    // half, and keys are released only after both are closed.
    drop(taken.power_monitor);
    drop(taken.power_control);
    drop(taken.i2c_spi);
    drop(taken.swd);
    drop(taken.jtag);
    drop(taken.usb);
    drop(taken.uart);
    auto closeOne = [this](device_ptr& device) {
        if (!device) return;
        try {
            if (device->isOpen()) device->close();
        } catch (const std::exception& e) {
            logDevmgr(T::Error, 0, std::string("Error =  ") + e.what());
        } catch (...) {
        }
        // The device is dropped even when close threw.
        device.reset();
    };
    closeOne(taken.device);
    closeOne(uartDevice);
    releaseOwnLocks();
    // The name is cleared last, so isOpened matches nothing after a close.
    m_opened_name.clear();
}

}  // namespace morvane::pavix
