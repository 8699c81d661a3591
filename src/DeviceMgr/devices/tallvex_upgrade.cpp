/*
 * Provides the base for probe devices: logging helpers, identity taken from the configuration,
 * helpers to open and query or to send a device away, and interface registration under the device
 * mutex. It also reads firmware upgrade files. getFWUpgradeFileData() resolves a selector, a path
 * or an inline buffer, loads a vxapp file and splits it by address range into Tallvex firmware,
 * custom app and EEPROM parts. checkFirmwareUpgradeFile() reads the version stored after the
 * signature in the firmware part and compares it with the device's version.
 * isFirmwareUpgradeRequired() and isFirmwareUpgradePossible() wrap that check and catch what it
 * throws.
 */
#include "DeviceMgr/devices/tallvex_upgrade.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/device_manager_dir.h"
#include "DeviceMgr/devices/cmsisdap.h"
#include "DeviceMgr/devices/supported_devices.h"
#include "DeviceMgr/interfaces/usb_transport.h"
#include "Logger/format.h"
#include "Logger/modules.h"
#include "PgmFile/pgmfile_exception.h"
#include "PgmFile/vxapp_file_reader.h"
#include "Platform/sleep.h"

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace morvane::devices {

using devicemgrapi::devmgr_exception;
using logger::fmt;
using logger::logmgr;
using logger::logmsg;
using pgmfile::pgmfile_exception;
using pgmfile::programming_file;
namespace names = supported_devices;

// Each range is used as a start address plus a length of second - first (see lengthOf), which is
// what the file queries take.
const tallvex_upgrade::address_range tallvex_upgrade::TallvexAppStartEndAddr{0x320000UL, 0x200170120UL};
const tallvex_upgrade::address_range tallvex_upgrade::TallvexAppMetadataStartEndAddr{0x300FF0000UL, 0x300FF0120UL};
const tallvex_upgrade::address_range tallvex_upgrade::CustomAppStartEndAddr{0x200180000UL, 0x300FC0120UL};
const tallvex_upgrade::address_range tallvex_upgrade::CustomAppMetadataStartEndAddr{0x300FE0000UL, 0x300FE0120UL};
const tallvex_upgrade::address_range tallvex_upgrade::EEpromStartEndAddr{0x4000010000UL, 0x400004F000UL};
// Configuration property names whose values name the default upgrade and downgrade files, relative
// to the firmware directory.
const std::string tallvex_upgrade::FirmwareUpPropName = "fw_upgrade";
const std::string tallvex_upgrade::FirmwareDownPropName = "fw_downgrade";

namespace {

// SignatureLength excludes the terminating null, so only the visible characters are matched.
const char Signature[] = "Morvane-Tallvex";
constexpr std::size_t SignatureLength = sizeof(Signature) - 1;
// Generation digit, major, minor, build low, build high.
constexpr std::size_t VersionBytes = 5;

unsigned long lengthOf(const tallvex_upgrade::address_range& r) { return r.second - r.first; }

// A null file counts as having no data in the range.
bool hasData(const tallvex_upgrade::file_ptr& f, const tallvex_upgrade::address_range& r) {
    return f && f->hasSectionsWithDataInRange(r.first, lengthOf(r));
}

// Parts split off a file carry its name; an image built in memory has none.
std::string fileNameOf(const tallvex_upgrade::file_ptr& f) {
    if (!f) return std::string();
    // A domain_error from getProperty gives an empty name. Any other exception propagates.
    try {
        return f->getProperty(programming_file::FileNamePropName);
    } catch (const std::domain_error&) {
        return std::string();
    }
}

// "1.05 b012"
std::string versionText(unsigned int major, unsigned int minor, unsigned int build) {
    // Minor is padded to 2 digits and build to 3. Wider values print in full: build 1234 gives
    // "b1234".
    std::ostringstream s;
    s << major << '.' << std::setw(2) << std::setfill('0') << minor << " b" << std::setw(3) << std::setfill('0')
      << build;
    return s.str();
}

// A null pointer, an empty string and the FwUpgrade selector all mean "use the configured upgrade
// file".
bool isUpgradeSelector(const char* file) {
    return file == nullptr || *file == '\0' || usbhardwaredev::FwUpgrade == file;
}

}  // namespace

// A null description becomes an empty string, because building a std::string from a null pointer
// is undefined.
tallvex_upgrade::tallvex_upgrade(const std::shared_ptr<usbdevice>& dev, const char* description, logmgr& log,
                                 const std::shared_ptr<devicedb_config>& config)
    : usbhardwaredev(dev, description ? description : "", log), m_oper_tracer(log, modules::Oper), m_config(config) {
    auto t = m_oper_tracer.trace("tallvex_upgrade");
    logHeader("tallvex_upgrade::tallvex_upgrade called");
}

void tallvex_upgrade::logOper(logmsg::msgtype type, const std::string& text) {
    *m_log << logmsg(modules::Oper, type, 0) << text << logmgr::end;
}

// This can throw. Paths that must not throw use logHeaderNoThrow().
void tallvex_upgrade::logHeader(const std::string& text) { *m_log << m_oper_message << text << logmgr::end; }

void tallvex_upgrade::logHeaderNoThrow(const std::string& text) noexcept {
    try {
        logHeader(text);
    } catch (...) {
        // Logging is best effort here.
    }
}

// noexcept so that destructors can call it. A failure to lock or clear is swallowed.
void tallvex_upgrade::dropInterfaces() noexcept {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_interfaces.clear();
    } catch (...) {
    }
}

// takeUsbIdentity() runs before getSerialNum(). The IDs join a configuration name and the serial:
// name "X" with serial "123" gives "X-123".
void tallvex_upgrade::takeIdentity() {
    if (!m_config)
        throw devmgr_exception(devmgr_exception::ERR_INVALID_ARGUMENT, "tallvex_upgrade: no device configuration");
    takeUsbIdentity();
    const std::string serial = getSerialNum();
    setHardwareID(m_config->getName() + "-" + serial);
    setShortHardwareID(m_config->getShortName() + "-" + serial);
    m_kits = m_config->getKits();
    m_type_name = m_config->getDeviceName();
}

// The transport is opened even when already queried. A failure in open() itself propagates without
// a close. A failed query closes the device and rethrows the same exception.
void tallvex_upgrade::openAndQuery(usb_transport& transport, bool queried, const std::function<void()>& query) {
    transport.open();
    if (queried) return;
    try {
        query();
    } catch (...) {
        closeNoThrow();
        throw;
    }
}

// noexcept: any failure in the disconnect report or the send is logged and swallowed. The helper
// is reset only after hostStatus() returns, and the command goes out without reading an answer.
void tallvex_upgrade::leaveWith(std::shared_ptr<cmsisdap>& dap, usb_transport& transport,
                                const std::vector<unsigned char>& command) noexcept {
    try {
        if (dap) {
            dap->hostStatus(cmsisdap::CMSIS_DAP_CONNECT, cmsisdap::CMSIS_DAP_OFF);
            dap.reset();
        }
        transport.sendData(command);
    } catch (const std::exception& e) {
        // The manager sees what comes back, if anything does.
        logError(std::string("Error =  ") + e.what());
    } catch (...) {
        logError("Error =  unknown exception while sending the probe away");
    }
}

// close() is virtual, so the derived class's close runs. An exception from start() or close()
// propagates; otherwise the result is always true.
bool tallvex_upgrade::handOverToBootloader(const std::string& who, const std::function<void()>& start) {
    // The probe's firmware is not ready for the switch at once.
    platform::sleepFor(std::chrono::milliseconds(200));
    logHeader(who + "::upgradeFirmware enter");
    start();
    close();
    logHeader(who + "::upgradeFirmware exit");
    return true;
}

// `listed` goes to the public descriptor list and `key` to the interface map, both while holding
// m_mutex.
void tallvex_upgrade::addEntry(const interface_desc& listed, const interface_desc& key,
                               const std::shared_ptr<interface_base>& iface) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_interface_list.push_back(listed);
    addInterface(key, iface);
}

bool tallvex_upgrade::isTlFWInUpgradeFile(file_ptr f) { return hasData(f, TallvexAppStartEndAddr); }

bool tallvex_upgrade::isCustomAppInUpgradeFile(file_ptr f) { return hasData(f, CustomAppStartEndAddr); }

bool tallvex_upgrade::isEEPROMDataInUpgradeFile(file_ptr f) { return hasData(f, EEpromStartEndAddr); }

// Replaces `out` with a new vxapp file named after `f`, before any check. A throw therefore leaves
// `out` holding an empty file. The app range must contain sections and the metadata range must
// contain bytes, or ERR_FILE_CONTENT is thrown.
void tallvex_upgrade::getAppFromUpgradeFile(file_ptr f, address_range app, address_range meta,
                                            const std::string& name, file_ptr& out) {
    out = std::make_shared<programming_file>(fileNameOf(f), "vxapp");
    const auto rows = f->getSectionsWithDataInRange(app.first, lengthOf(app));
    if (rows.empty()) {
        const std::string text = "The FW Upgrade file '" + fileNameOf(f) + "' does not contain " + name + " App data ";
        logOper(logmsg::msgtype::Error, text);
        throw devmgr_exception(devmgr_exception::ERR_FILE_CONTENT, text);
    }
    // An empty result means the file holds no bytes at the metadata start.
    const auto metadata = f->getData(meta.first, lengthOf(meta));
    if (metadata.empty()) {
        const std::string text =
            "The FW Upgrade file '" + fileNameOf(f) + "' does not contain " + name + " App metadata ";
        logOper(logmsg::msgtype::Error, text);
        throw devmgr_exception(devmgr_exception::ERR_FILE_CONTENT, text);
    }
    for (unsigned long start : rows) {
        unsigned long partStart = 0;
        std::vector<unsigned char> bytes;
        // Clips the section to the range. partStart receives the address where the clipped bytes
        // begin.
        f->getSectionDataInRange(start, app.first, lengthOf(app), partStart, bytes);
        // A section ending exactly where the range starts meets it without bytes in it.
        if (!bytes.empty()) out->addData(partStart, bytes);
    }
    // The metadata block is added after all app sections, at the metadata range's start.
    out->addData(meta.first, metadata);
}

// With no data in the range, `out` becomes null, so the caller sees "absent" rather than a stale
// file.
void tallvex_upgrade::getTlFWFromUpgradeFile(const file_ptr& f, file_ptr& out) {
    if (hasData(f, TallvexAppStartEndAddr))
        getAppFromUpgradeFile(f, TallvexAppStartEndAddr, TallvexAppMetadataStartEndAddr, "Tallvex", out);
    else
        out.reset();
}

void tallvex_upgrade::getCustomAppFromUpgradeFile(const file_ptr& f, file_ptr& out) {
    if (hasData(f, CustomAppStartEndAddr))
        getAppFromUpgradeFile(f, CustomAppStartEndAddr, CustomAppMetadataStartEndAddr, "Custom", out);
    else
        out.reset();
}

// EEPROM data carries no metadata block. Only the clipped sections are copied.
void tallvex_upgrade::getEEPROMDataFromUpgradeFile(file_ptr f, file_ptr& out) {
    if (!hasData(f, EEpromStartEndAddr)) {
        out.reset();
        return;
    }
    out = std::make_shared<programming_file>(fileNameOf(f), "vxapp");
    for (unsigned long start : f->getSectionsWithDataInRange(EEpromStartEndAddr.first, lengthOf(EEpromStartEndAddr))) {
        unsigned long partStart = 0;
        std::vector<unsigned char> bytes;
        f->getSectionDataInRange(start, EEpromStartEndAddr.first, lengthOf(EEpromStartEndAddr), partStart, bytes);
        if (!bytes.empty()) out->addData(partStart, bytes);
    }
}

// Joins the first rowSize - 32 bytes of every section, in section order, into one buffer. It then
// finds the signature there and reads the five version bytes after it. With rowSize 288, each row
// contributes 256 bytes.
void tallvex_upgrade::getFWUpgradeFileParams(TLUpgradeInfo& info, file_ptr f) {
    const std::string fileName = fileNameOf(f);
    // The last 32 bytes of a row hold no signature.
    const std::size_t searched = info.rowSize > 32 ? info.rowSize - 32 : 0;
    std::vector<unsigned char> buffer;
    for (unsigned long start : f->getSections()) {
        const std::vector<unsigned char>& row = f->getData(start);
        // Any section shorter than FlashRowSize makes the whole file fail. The message reports the
        // upper 32 bits of the section's address.
        if (row.size() < FlashRowSize)
            throw devmgr_exception(
                devmgr_exception::ERR_COMMAND_FAILED,
                fmt("The FW Upgrade file '{1}' has incorrect program row size for address '{2,num=hex}': expected "
                    "'0x120', found '{3,num=hex}'",
                    fileName, start >> 32, static_cast<unsigned long>(row.size())));
        // The min keeps the copy inside the row.
        buffer.insert(buffer.end(), row.begin(), row.begin() + std::min(searched, row.size()));
    }

    // A mismatch restarts the comparison at the next byte: the mismatching byte is not
    // itself tried as the first signature byte. Files in the field rely on this search.
    std::size_t matched = 0;
    std::size_t found = buffer.size();
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        // Example: in "MMorvane-Tallvex" the first 'M' matches, the second fails against 'o' and
        // resets the count without being retried, so the signature starting at offset 1 is not
        // found.
        if (buffer[i] == static_cast<unsigned char>(Signature[matched])) {
            if (++matched == SignatureLength) {
                // The offset of the signature's first byte in the buffer.
                found = i + 1 - SignatureLength;
                break;
            }
        } else {
            matched = 0;
        }
    }
    if (found == buffer.size())
        throw devmgr_exception(devmgr_exception::ERR_COMMAND_FAILED,
                               fmt("Tallvex signature is not found in the '{1}' FW upgrade file", fileName));

    // v indexes the generation digit, the first byte after the signature.
    const std::size_t v = found + SignatureLength;
    // A signature at the very end has no version behind it: reading on would leave the file.
    if (v + VersionBytes > buffer.size() || (buffer[v] != '2' && buffer[v] != '3'))
        throw devmgr_exception(devmgr_exception::ERR_COMMAND_FAILED,
                               fmt("Invalid Tallvex signature is found in the '{1}' FW upgrade file", fileName));
    // Only the generation is an ASCII digit; the other four bytes are raw values. Bytes '3', 1, 5,
    // 0x0C, 0x00 give generation 3, version 1.05, build 12.
    info.generation = static_cast<uint32_t>(buffer[v] - '0');
    info.major = buffer[v + 1];
    info.minor = buffer[v + 2];
    info.build = buffer[v + 3] + 256u * buffer[v + 4];
}

// noexcept, so any failure returns an empty path. The buffer form and a selector without its
// configuration property also give an empty path. An explicit path is returned unchanged.
std::string tallvex_upgrade::upgradeFilePath(const char* file) const noexcept {
    try {
        const std::string given = file ? file : "";
        if (given.compare(0, FwInBuffer.size(), FwInBuffer) == 0) return std::string();
        if (!isUpgradeSelector(file) && given != FwDowngrade) return given;
        const std::string& prop = isUpgradeSelector(file) ? FirmwareUpPropName : FirmwareDownPropName;
        if (!m_config || !m_config->hasProperty(prop)) return std::string();
        return (boost::filesystem::path(device_manager_dir::getFWDir()) / m_config->getPropertyValue(prop)).string();
    } catch (...) {
        return std::string();
    }
}

// Returns true when any part is found. Output pointers for absent parts are reset. A malformed
// buffer or an unreadable file throws pgmfile_exception.
bool tallvex_upgrade::getFWUpgradeFileData(const char* file, file_ptr& tlFW, file_ptr& customApp, file_ptr& eeprom) {
    const std::string given = file ? file : "";
    const bool bufferForm = given.compare(0, FwInBuffer.size(), FwInBuffer) == 0;
    std::string path;
    std::string type;
    std::string text;

    if (isUpgradeSelector(file) || given == FwDowngrade) {
        const bool up = isUpgradeSelector(file);
        const std::string& prop = up ? FirmwareUpPropName : FirmwareDownPropName;
        if (!m_config || !m_config->hasProperty(prop)) {
            logHeader(up ? "No FW Upgrade file in devdb.xml file" : "No FW Downgrade file in devdb.xml file");
            return false;
        }
        path = (boost::filesystem::path(device_manager_dir::getFWDir()) / m_config->getPropertyValue(prop)).string();
        type = programming_file::getFileTypeFromFilename(path);
    } else if (bufferForm) {
        static const std::string VxappTag = "vxapp:";
        // "vxapp:", one separator character, then the text; nothing may be read past the end.
        const std::size_t textStart = FwInBuffer.size() + VxappTag.size() + 1;
        // Rejects a wrong tag and also an empty text, since size must exceed textStart.
        if (given.compare(FwInBuffer.size(), VxappTag.size(), VxappTag) != 0 || given.size() <= textStart) {
            const std::string message = "Invalid data buffer is paased into upgradeFw API";
            logHeader(message);
            throw pgmfile_exception(message);
        }
        text = given.substr(textStart);
        type = "vxapp";
    } else {
        path = given;
        type = programming_file::getFileTypeFromFilename(path);
    }

    logHeader(bufferForm ? std::string("Loading FW Upgrade file from passed buffer...")
                         : "Loading FW Upgrade file " + path);

    // In the buffer form `path` is empty, so the file carries no name.
    auto f = std::make_shared<programming_file>(path, type);
    try {
        pgmfile::vxapp_file_reader reader;
        if (bufferForm)
            reader.loadDataBuffer(text, f, true);
        else
            reader.loadFile(boost::filesystem::path(path), f, true);
    } catch (const pgmfile_exception& e) {
        // Only pgmfile_exception is rewrapped, with the device name and path added. Other
        // exceptions pass through unchanged.
        throw pgmfile_exception(fmt("Device '{1}' - cannot read device upgrade file '{2}' - {3}",
                                    m_config ? m_config->getName() : std::string(), path, std::string(e.what())));
    }

    bool found = false;
    if (isTlFWInUpgradeFile(f)) {
        logHeader("\t\tTL FW is present. Extracting...");
        getTlFWFromUpgradeFile(f, tlFW);
        found = true;
    } else {
        tlFW.reset();
    }
    if (isCustomAppInUpgradeFile(f)) {
        logHeader("\t\tCustom App is present. Extracting...");
        getCustomAppFromUpgradeFile(f, customApp);
        found = true;
    } else {
        customApp.reset();
    }
    // EEPROM data alone makes the file usable. The early return also skips the "neither" log.
    if (isEEPROMDataInUpgradeFile(f)) {
        logHeader("\t\tTL EEPROM data is present. Extracting...");
        getEEPROMDataFromUpgradeFile(f, eeprom);
        return true;
    }
    eeprom.reset();
    if (!found) logHeader("\t\tNeither Custom App nor TL FW is present");
    return found;
}

// Both outputs are cleared first, so every early return reports false for what it did not reach. A
// hardware ID containing Tl2CmsisDap1Name is never checked.
void tallvex_upgrade::checkFirmwareUpgradeFile(const char* file, bool& required, bool& possible, bool infoLog) {
    auto t = m_oper_tracer.trace("checkFirmwareUpgradeFile");
    required = false;
    possible = false;
    if (m_hardware_id.find(names::Tl2CmsisDap1Name) != std::string::npos) return;

    logHeader("verification of FW version for device' " + (m_config ? m_config->getName() : std::string()) + "'");

    TLUpgradeInfo info;
    info.rowSize = FlashRowSize;
    file_ptr tlFW;
    file_ptr customApp;
    file_ptr eeprom;
    possible = getFWUpgradeFileData(file, tlFW, customApp, eeprom);
    if (!possible) return;

    if (tlFW) {
        getFWUpgradeFileParams(info, tlFW);
        possible = true;
    }
    // A device in its bootloader always requires the upgrade once the file has a usable part. No
    // versions are compared.
    if (m_hardware_id.find(names::BootloaderName) != std::string::npos) {
        required = true;
        return;
    }

    // `third` and `daplink` never both hold: DAPLink is tested only when the ID is not
    // third-generation.
    const bool third = m_hardware_id.find(names::Tallvex3Name) != std::string::npos ||
                       m_hardware_id.find(names::Nimbrel4Name) != std::string::npos;
    const bool daplink = !third && m_hardware_id.find(names::DapLinkName) != std::string::npos;
    unsigned int major = 0;
    unsigned int minor = 0;
    unsigned int build = 0;
    getFwVersion(major, minor, build);

    std::string line;
    // A DAPLink device reporting major 0 is logged as being in DAPLink mode instead of with a
    // version.
    if (!daplink || major != 0)
        line = "Kit FW is '" + ((third || daplink) ? names::Tallvex3Name : names::Tallvex2Name) + "' ver. " +
               versionText(major, minor, build) + ". ";
    else
        line = "Kit FW is in '" + names::DapLinkName + "' mode. ";

    if (tlFW) {
        // Only the upgrade selector sets `required`. An explicit path or a downgrade leaves it
        // false.
        if (isUpgradeSelector(file)) {
            // Compares major, then minor, then build. Device 1.9 against file 1.10 is older (9 <
            // 10). Device 2.0 against file 1.20 is not (2 > 1).
            const bool older = major != info.major   ? major < info.major
                               : minor != info.minor ? minor < info.minor
                                                     : build < info.build;
            // A device that is neither third-generation nor DAPLink requires a generation-3 file
            // whatever the versions are.
            required = (!third && !daplink && info.generation == 3) || older;
        }
        line += " Upgrade file is '" + (info.generation == 3 ? names::Tallvex3Name : names::Tallvex2Name) +
                "' ver. " + versionText(info.major, info.minor, info.build) + ".";
    }
    if (!customApp) line += " DAPLink won't be updated.";

    if (infoLog)
        logOper(logmsg::msgtype::Info, line);
    else
        logHeader(line);
}

// Never throws. A std::exception logs its message, and the result is whatever `required` held when
// the exception was thrown.
bool tallvex_upgrade::isFirmwareUpgradeRequired(const char* file, bool infoLog) {
    bool required = false;
    bool possible = false;
    try {
        checkFirmwareUpgradeFile(file, required, possible, infoLog);
    } catch (const std::exception& e) {
        try {
            logHeader(e.what());
        } catch (...) {
        }
    } catch (...) {
        required = false;
    }
    return required;
}

// Never throws. A std::exception is logged as an operation error.
bool tallvex_upgrade::isFirmwareUpgradePossible(const char* file, bool infoLog) {
    bool required = false;
    bool possible = false;
    try {
        checkFirmwareUpgradeFile(file, required, possible, infoLog);
    } catch (const std::exception& e) {
        try {
            logOper(logmsg::msgtype::Error, e.what());
        } catch (...) {
        }
    } catch (...) {
        // Only std::exception is expected; anything else still must not reach the client.
    }
    // The downgrade selector on hardware version 5 is refused after the check has run, so the
    // check's own log lines still appear.
    if (file && FwDowngrade == file && getHwVersion() == 5) {
        try {
            logHeader("Nimbrel4 devices do not support Tallvex2 FW");
        } catch (...) {
        }
        return false;
    }
    return possible;
}

}  // namespace morvane::devices
