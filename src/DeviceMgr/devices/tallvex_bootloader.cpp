/*
 * Drives the third-generation probe's bootloader through a firmware upgrade over HID reports. The
 * device holds a per-hardware-ID lock shared between processes. Each command goes out as one
 * framed packet through exchange(), which drops stale reports first and checks that an answer came
 * back. The bootloaderXxx methods build the command's payload and check the answer's status byte.
 * doFWUpgrade checks the whole image first, then programs and verifies each application while the
 * other one is active. It then restores the remembered application, writes the EEPROM rows and
 * stops the bootloader. upgradeFirmware wraps all of this so that the device is closed and its
 * lock released whatever happens.
 */
#include "DeviceMgr/devices/tallvex_bootloader.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "Logger/format.h"
#include "Logger/modules.h"
#include "Platform/interprocess_manager.h"
#include "Platform/sleep.h"

#include "DeviceMgr/interfaces/tallvex3_usb_bridge_interface.h"

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <numeric>

namespace morvane::devices {

using devicemgrapi::devmgr_exception;
using devicemgrapi::interface_desc;
using logger::fmt;
using logger::logmgr;
using logger::logmsg;
using util::interprocess_manager;

namespace {

// Command codes of the bootloader protocol; each goes into the second byte of a packet, right
// after StartByte.
enum command : unsigned char {
    CmdIsAppActiveAndValid = 0x33,
    CmdEraseRow = 0x34,
    CmdSetActiveApp = 0x36,
    CmdSendData = 0x37,
    CmdGetVersion = 0x38,
    CmdProgramRow = 0x39,
    CmdVerifyRow = 0x3A,
    CmdStop = 0x3B,
    CmdGetMetadata = 0x3C,
};

// Every packet starts with StartByte and ends with EndByte. Byte StatusByte of an answer holds the
// status that bootloaderCheckStatus reads.
constexpr unsigned char StartByte = 0x01;
constexpr unsigned char EndByte = 0x17;
constexpr std::size_t StatusByte = 1;
// A flash row goes out in RowParts pieces of PartSize bytes each, so 6 × 48 = 288 bytes per row.
constexpr std::size_t PartSize = 48;
constexpr unsigned long RowParts = 6;
// The bytes of a row whose being zero makes it an erase.
constexpr std::size_t RowDataBytes = 256;
// The metadata request is padded with zeros to this many bytes; other packets are sent at their
// natural length.
constexpr std::size_t MetadataPacketSize = 64;
// The metadata rows of the two applications. Through arrayOf and rowOf, the first gives array 3,
// row 0x00FF and the second array 3, row 0x00FE. They are erased before the matching application
// is programmed.
constexpr unsigned long TallvexAppMetadataAddr = 0x300FF0000UL;
constexpr unsigned long CustomAppMetadataAddr = 0x300FE0000UL;
// Reports dropped before a command at most: more than a misbehaving probe queues, fewer than
// a flooding one could keep the host busy with.
constexpr int MaxStaleReports = 64;

// An upgrade-file address carries the flash array in bits 32..39 and the row in bits 16..31; the
// low 16 bits are ignored. Example: 0x300FF0000 gives array 3, row 0x00FF.
unsigned char arrayOf(unsigned long address) { return static_cast<unsigned char>((address >> 32) & 0xFF); }
unsigned short rowOf(unsigned long address) { return static_cast<unsigned short>((address >> 16) & 0xFFFF); }

// The row goes low byte first. Example: array 3, row 0x01FE gives {0x03, 0xFE, 0x01}.
std::vector<unsigned char> rowHeader(unsigned char array, unsigned short row) {
    return {array, static_cast<unsigned char>(row & 0xFF), static_cast<unsigned char>(row >> 8)};
}

// Low byte of the two's complement of the byte sum. Example: a sum of 0x1234 gives (0 - 0x1234) &
// 0xFF = 0xCC. bootloaderVerify compares this value with byte 4 of the bootloader's answer.
unsigned char rowChecksum(const std::vector<unsigned char>& data) {
    const unsigned sum = std::accumulate(data.begin(), data.end(), 0u);
    return static_cast<unsigned char>((0u - sum) & 0xFF);
}

devmgr_exception failed(const std::string& text) {
    return devmgr_exception(devmgr_exception::ERR_COMMAND_FAILED, text);
}

// Minor is padded to two digits and build to three. Example: 1, 5, 42 gives "1.05 b042".
std::string versionText(unsigned int major, unsigned int minor, unsigned int build) {
    std::ostringstream s;
    s << major << '.' << std::setw(2) << std::setfill('0') << minor << " b" << std::setw(3) << std::setfill('0')
      << build;
    return s.str();
}

}  // namespace

// takeUsbIdentity must run before getSerialNum, because both hardware IDs are built from the
// serial. The ID is also the key of the host-wide lock that open() takes.
tallvex_bootloader::tallvex_bootloader(std::shared_ptr<usbdevice> dev, logmgr& log,
                                       std::shared_ptr<devicedb_config> config, bool quickStart)
    : tallvex_upgrade(dev, "Morvane tallvex_bootloader Device", log, config) {
    auto t = m_oper_tracer.trace("tallvex_bootloader");
    logHeader("tallvex_bootloader::tallvex_bootloader called");
    std::shared_ptr<hiddevice> hid;
    // A backend that throws here is treated like one that returns no channel, so both end in
    // ERR_MALFORMED_DEVICE.
    try {
        hid = m_usbdevice->getHIDDevice();
    } catch (const devmgr_exception&) {
        // A backend without report channels.
    }
    if (!hid)
        throw devmgr_exception(devmgr_exception::ERR_MALFORMED_DEVICE,
                               "Malformed tallvex_bootloader device - no HID interface found");
    if (!m_config)
        throw devmgr_exception(devmgr_exception::ERR_INVALID_ARGUMENT, "tallvex_bootloader: no device configuration");

    // The firmware version stays 0.0.0 until bootloaderGetMetadata reads it.
    m_fw_major = m_fw_minor = m_fw_build = 0;
    takeUsbIdentity();
    const std::string serial = getSerialNum();
    setHardwareID(m_config->getName() + "-" + serial);
    setShortHardwareID(m_config->getShortName() + "-" + serial);
    m_kits = m_config->getKits();
    m_type_name = m_config->getDeviceName();
    m_host_protocol = m_config->getProtocol();

    m_transport = std::make_shared<transport_hid>(m_usbdevice, log);
    // The bootloader takes a moment after enumeration before it answers packets.
    platform::sleepFor(std::chrono::milliseconds(quickStart ? 200 : 400));
}

// Each step has its own try, so a failing trace, close or disable does not skip the later steps.
// releaseOwnLock is called again in case close never got to release the lock.
tallvex_bootloader::~tallvex_bootloader() {
    try {
        auto t = m_oper_tracer.trace("~tallvex_bootloader");
        logHeader("tallvex_bootloader::~tallvex_bootloader called");
    } catch (...) {
    }
    try {
        if (isOpen()) closeNoThrowBootloader();
    } catch (...) {
    }
    releaseOwnLock();
    try {
        auto t = m_oper_tracer.trace("shutdownInterfaces");
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // The interfaces are disabled under the device lock before the map is cleared. A failure
        // to disable one is logged and the others are still handled.
        for (auto& entry : m_interfaces) {
            try {
                if (entry.second && entry.second->isEnabled()) entry.second->disable();
            } catch (const std::exception& e) {
                logError(std::string("Error =  ") + e.what());
            }
        }
        m_interfaces.clear();
    } catch (...) {
    }
}

// The channel is fetched from the USB device on each call rather than stored, so a vanished
// channel shows up on the next operation.
std::shared_ptr<hiddevice> tallvex_bootloader::hidChannel() {
    std::shared_ptr<hiddevice> hid = m_usbdevice->getHIDDevice();
    if (!hid)
        throw devmgr_exception(devmgr_exception::ERR_MALFORMED_DEVICE,
                               "Malformed tallvex_bootloader device - no HID interface found");
    return hid;
}

void tallvex_bootloader::logInfo(const std::string& text) { logOper(logmsg::msgtype::Info, text); }

void tallvex_bootloader::logLine(const std::string& text) { logHeader(text); }

void tallvex_bootloader::releaseOwnLock() noexcept {
    // m_locked is cleared before the release call. A second call is then a no-op, and a release
    // that throws is never retried.
    if (!m_locked) return;
    m_locked = false;
    try {
        // Only our own key: other probes this process holds stay locked.
        interprocess_manager::instance().releaseDeviceLock(m_hardware_id);
    } catch (const std::exception& e) {
        logError(std::string("Error =  ") + e.what());
    } catch (...) {
    }
}

void tallvex_bootloader::discardWaitingAnswers(hiddevice& hid) noexcept {
    // An answer still waiting when the channel opens was owed to an earlier host (an updater
    // killed between a command and its answer). Its frame carries no command code: taken as
    // ours, it would shift every later answer by one, and each attempt would fail.
    // A failure here is not the open's: the first exchange meets the channel's state itself.
    std::vector<unsigned char> stale;
    try {
        // Bounded by MaxStaleAnswers, so a channel that keeps delivering reports cannot keep
        // open() from returning.
        for (int i = 0; i < MaxStaleAnswers && hid.readReportNonBlocking(stale); ++i)
            logLine("Dropped an answer owed to an earlier host");
    } catch (...) {
    }
}

void tallvex_bootloader::open() {
    auto t = m_oper_tracer.trace("open");
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    logLine("tallvex_bootloader::open called");

    auto& ipm = interprocess_manager::instance();
    // Three cases. The lock was free and isLocked took it, so this object owns it and must release
    // it. This process already holds it, so nothing is taken. Another process holds it, so
    // ERR_BUSY.
    if (!ipm.isLocked(m_hardware_id)) {
        // isLocked() took the free lock for this process.
        m_locked = true;
    } else if (!ipm.holdsLock(m_hardware_id)) {
        // Two processes programming one bootloader would interleave their packets.
        throw devmgr_exception(devmgr_exception::ERR_BUSY,
                               "The device '" + m_hardware_id + "' is locked by another process");
    }

    // If the channel cannot be opened, a lock taken just above is released again before the
    // exception passes on.
    try {
        auto hid = hidChannel();
        // Stale answers are discarded only when the channel is opened here; a channel that is
        // already open keeps whatever it has queued.
        if (!hid->isOpen()) {
            hid->open();
            discardWaitingAnswers(*hid);
        }
    } catch (...) {
        releaseOwnLock();
        throw;
    }

    // The descriptor is announced once, even across repeated opens. The USB bridge object, sharing
    // m_transport, is registered on every open.
    const interface_desc announced(interface_desc::IF_USB, 0, "Bootloader USB Bridge interface");
    if (!hasInterface(announced)) m_interface_list.push_back(announced);
    addInterface(interface_desc(interface_desc::IF_USB, 0, "Bootloader USB interface"),
                 std::make_shared<tallvex3_usb_bridge_interface>(this, m_transport));

    // A failed metadata read is only logged, so the caller still gets ERR_UPGRADE_REQUIRED below
    // rather than the protocol error.
    try {
        bootloaderGetMetadata();
    } catch (const devmgr_exception& e) {
        logLine(std::string("Unable to get FW version, reason: ") + e.what());
    }
    throw devmgr_exception(devmgr_exception::ERR_UPGRADE_REQUIRED, "The Tallvex upgradeFirmware() API must be called");
}

void tallvex_bootloader::close() {
    auto t = m_oper_tracer.trace("close");
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    logLine("tallvex_bootloader::close called");
    // The lock goes also when the channel fails to close (an unplugged bootloader).
    struct release_on_exit {
        tallvex_bootloader* self;
        ~release_on_exit() { self->releaseOwnLock(); }
    } release{this};
    auto hid = hidChannel();
    if (hid->isOpen()) hid->close();
}

void tallvex_bootloader::closeNoThrowBootloader() noexcept {
    try {
        close();
    } catch (const std::exception& e) {
        logError(std::string("Error =  ") + e.what());
    } catch (...) {
        logError("Error =  unknown exception while closing the device");
    }
    // This covers an exception thrown inside close() before its guard was built, such as from the
    // trace or the mutex.
    releaseOwnLock();
}

bool tallvex_bootloader::isOpen() {
    try {
        // A device without a channel reads as closed, not as an error.
        return hidChannel()->isOpen();
    } catch (const devmgr_exception&) {
        return false;
    }
}

bool tallvex_bootloader::upgradeFirmware(const char* file) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    logLine("tallvex_bootloader::upgradeFirmware called");
    try {
        // The channel is opened directly rather than through open(), because open() always throws
        // ERR_UPGRADE_REQUIRED.
        if (!isOpen()) hidChannel()->open();
        // A null selector asks for the database's upgrade file, like an empty one.
        doFWUpgrade(file ? file : "");
    } catch (const std::exception& e) {
        // Whatever failed, the device is closed and its lock released; the caller sees the
        // exception as it was thrown.
        closeNoThrowBootloader();
        try {
            *m_log << logmsg("devicemgr", logmsg::msgtype::Error, 0) << "upgradeFirmware failed - " << e.what()
                   << logmgr::end;
        } catch (...) {
        }
        throw;
    } catch (...) {
        closeNoThrowBootloader();
        throw;
    }
    // The bootloader has been told to leave: a failing close no longer changes the outcome.
    closeNoThrowBootloader();
    // False means success here, as the header declares.
    return false;
}

// The version query first checks that the bootloader answers, and its reply is logged. Then the
// chosen application is made active and the bootloader is stopped, so it leaves.
void tallvex_bootloader::modeSwitch(unsigned char mode) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    logLine("tallvex_bootloader::modeSwitch enter");
    logInfo(bootloaderGetVersion().str());
    bootloaderSetActiveApp(mode == 3 ? 1 : 0);
    bootloaderStop();
    logLine("tallvex_bootloader::modeSwitch exit");
}

const std::string& tallvex_bootloader::getVersion() const { return m_version; }

void tallvex_bootloader::getKitVersion(unsigned char& a, unsigned char& b) {
    // The bootloader reports no kit version; both values read 255.
    a = 255;
    b = 255;
}

// ---- packets ---------------------------------------------------------------------------

void tallvex_bootloader::exchange(unsigned char cmd, const std::vector<unsigned char>& data,
                                  std::vector<unsigned char>& answer, std::size_t lastUsedByte, bool expectAnswer,
                                  std::size_t packetSize) {
    // Layout: StartByte, cmd, data length low and high byte, data, 16-bit checksum low and high
    // byte, EndByte. That is data.size() + 7 bytes before padding.
    std::vector<unsigned char> packet;
    packet.reserve(std::max<std::size_t>(data.size() + 7, packetSize));
    packet.push_back(StartByte);
    packet.push_back(cmd);
    packet.push_back(static_cast<unsigned char>(data.size() & 0xFF));
    packet.push_back(static_cast<unsigned char>((data.size() >> 8) & 0xFF));
    packet.insert(packet.end(), data.begin(), data.end());
    // The checksum covers the start byte through the data. Example: GetVersion with no data sums
    // 0x01 + 0x38 = 0x39, giving 0xFFC7, sent as C7 FF.
    const unsigned sum = std::accumulate(packet.begin(), packet.end(), 0u);
    const unsigned checksum = (0u - sum) & 0xFFFF;
    packet.push_back(static_cast<unsigned char>(checksum & 0xFF));
    packet.push_back(static_cast<unsigned char>(checksum >> 8));
    packet.push_back(EndByte);
    // Only the metadata request passes a packetSize; the zeros follow EndByte.
    if (packet.size() < packetSize) packet.resize(packetSize, 0);

    // Cleared first, so that callers reading m_no_answer see only the outcome of this exchange.
    m_no_answer = false;
    auto hid = hidChannel();
    // A report already waiting belongs to an earlier exchange (a late or doubled answer).
    // Its frame carries no command code to tell it apart: read as this command's answer, it
    // would shift every answer after it by one, and a row checksum could be compared with
    // another command's answer.
    std::vector<unsigned char> stale;
    // Bounded by MaxStaleReports, so a flooding channel cannot hold the host here forever.
    for (int i = 0; i < MaxStaleReports && hid->readReportNonBlocking(stale); ++i) {
    }
    hid->writeReport(packet, m_hid_timeout);
    // Used by bootloaderStop only: the bootloader leaves without answering, and `answer` is left
    // untouched.
    if (!expectAnswer) return;
    answer.clear();
    const bool arrived = hid->readReport(answer, m_hid_timeout);
    // A backend that cannot tell a time-out leaves the report all zero; a real answer starts
    // with its start byte.
    if (!arrived || std::all_of(answer.begin(), answer.end(), [](unsigned char b) { return b == 0; })) {
        m_no_answer = true;
        throw failed("Bootloader Error: 'no answer'");
    }
    // Callers index answer[lastUsedByte] directly after this call, so this check is what keeps
    // those reads inside the vector.
    if (answer.size() <= lastUsedByte) throw failed("Bootloader Error: 'short answer'");
}

// Status 0 is success; any other value throws ERR_COMMAND_FAILED with a text for the known codes.
void tallvex_bootloader::bootloaderCheckStatus(unsigned char status) {
    const char* text = nullptr;
    switch (status) {
    case 0: return;
    case 3: text = "The amount of data available is outside the expected range."; break;
    case 4: text = "The data is not of the proper form."; break;
    case 5: text = "The command is not recognized."; break;
    case 8: text = "The packet checksum doesn't match the expected value."; break;
    case 9: text = "The Flash Array ID is not valid."; break;
    case 10: text = "The Flash Row ID is not valid."; break;
    case 12: text = "The application is not valid and cannot be set active."; break;
    case 13: text = "The application is currently marked as active or Golden Image."; break;
    case 14: text = "The callback function returns invalid data."; break;
    case 15: text = "An uknown error occured."; break;
    default: text = "Error Unknown."; break;
    }
    throw failed(fmt("Bootloader Error: '{1}'", std::string(text)));
}

std::stringstream tallvex_bootloader::bootloaderGetVersion() {
    std::vector<unsigned char> answer;
    // The version bytes lie in answer bytes 9..11: build, minor, major, so byte 11 must exist.
    exchange(CmdGetVersion, {}, answer, 11);
    bootloaderCheckStatus(answer[StatusByte]);
    std::stringstream s;
    s << "Bootloader Version: Major " << unsigned{answer[11]} << ", Minor " << unsigned{answer[10]} << ", Build "
      << unsigned{answer[9]};
    return s;
}

void tallvex_bootloader::bootloaderGetMetadata() {
    (void)bootloaderGetVersion();
    std::vector<unsigned char> answer;
    exchange(CmdGetMetadata, {0}, answer, 29, true, MetadataPacketSize);
    bootloaderCheckStatus(answer[StatusByte]);
    m_fw_major = answer[26];
    m_fw_minor = answer[27];
    // The build number is little-endian across bytes 28 and 29. Example: 0x34, 0x12 gives 0x1234 =
    // 4660.
    m_fw_build = answer[28] + 256u * answer[29];
    std::ostringstream s;
    s << "Tallvex3: FW = " << m_fw_major << "." << m_fw_minor << " FW Build number = " << m_fw_build;
    logLine(s.str());
}

void tallvex_bootloader::bootloaderStop() {
    std::vector<unsigned char> none;
    // No answer is read; after this the bootloader is gone and later packets go unanswered.
    exchange(CmdStop, {}, none, 0, false);
    logLine("TL bootloader has to be stopped");
}

void tallvex_bootloader::bootloaderEraseRow(unsigned char array, unsigned short row) {
    std::vector<unsigned char> answer;
    exchange(CmdEraseRow, rowHeader(array, row), answer, StatusByte);
    bootloaderCheckStatus(answer[StatusByte]);
}

void tallvex_bootloader::bootloaderSetActiveApp(unsigned char app) {
    std::vector<unsigned char> answer;
    exchange(CmdSetActiveApp, {app}, answer, StatusByte);
    bootloaderCheckStatus(answer[StatusByte]);
    // App 1 is DAPLink and every other number is the probe firmware, matching modeSwitch and
    // bootloaderUpgradeApp.
    logLine(std::string("Active App set to ") + (app == 1 ? "DAPLink" : "Tallvex App"));
}

void tallvex_bootloader::bootloaderIsAppActiveAndValid(unsigned char app, bool& valid, bool& active) {
    // Both outputs are cleared first, so an exception leaves them false rather than holding stale
    // values.
    valid = false;
    active = false;
    std::vector<unsigned char> answer;
    exchange(CmdIsAppActiveAndValid, {app}, answer, 5);
    bootloaderCheckStatus(answer[StatusByte]);
    valid = answer[4] != 0;
    active = answer[5] != 0;
}

void tallvex_bootloader::bootloaderWritePartRow(unsigned char array, unsigned short row, unsigned long part,
                                                const std::vector<unsigned char>& rowData) {
    // The check keeps the 48-byte slice below inside rowData.
    if (rowData.size() < FlashRowSize || part >= RowParts)
        throw devmgr_exception(devmgr_exception::ERR_INVALID_ARGUMENT,
                               fmt("Row part {1} of {2} bytes cannot be sent", part,
                                   static_cast<unsigned long>(rowData.size())));
    // Example: part 2 sends rowData bytes 96..143 with CmdSendData. Only part 5 carries the row
    // header and programs the row.
    const auto from = rowData.begin() + static_cast<std::ptrdiff_t>(part * PartSize);
    std::vector<unsigned char> data;
    unsigned char cmd = CmdSendData;
    if (part == RowParts - 1) {
        cmd = CmdProgramRow;
        data = rowHeader(array, row);
    }
    data.insert(data.end(), from, from + PartSize);
    std::vector<unsigned char> answer;
    exchange(cmd, data, answer, StatusByte);
    bootloaderCheckStatus(answer[StatusByte]);
}

void tallvex_bootloader::bootloaderEEPROMProgram(unsigned long address, const std::vector<unsigned char>& data) {
    if (data.size() != EepromRowSize)
        throw devmgr_exception(devmgr_exception::ERR_FILE_CONTENT,
                               fmt("The EEPROM row [Array = '{1,num=hex}', Row = '{2,num=hex}'] holds {3} bytes: "
                                   "expected 16",
                                   unsigned{arrayOf(address)}, unsigned{rowOf(address)},
                                   static_cast<unsigned long>(data.size())));
    // An EEPROM row goes in one ProgramRow packet: the header followed by its 16 bytes.
    std::vector<unsigned char> packetData = rowHeader(arrayOf(address), rowOf(address));
    packetData.insert(packetData.end(), data.begin(), data.end());
    std::vector<unsigned char> answer;
    exchange(CmdProgramRow, packetData, answer, StatusByte);
    bootloaderCheckStatus(answer[StatusByte]);
}

void tallvex_bootloader::bootloaderProgram(unsigned long address, const std::vector<unsigned char>& rowData) {
    const unsigned char array = arrayOf(address);
    const unsigned short row = rowOf(address);
    // part stays 0 on the erase path. On the write path it holds the part that failed, which goes
    // into the error text.
    unsigned long part = 0;
    try {
        const auto head = rowData.begin() + static_cast<std::ptrdiff_t>(std::min(RowDataBytes, rowData.size()));
        // Only the first min(256, size) bytes decide. An empty rowData has an empty range, so it
        // is erased rather than written.
        if (std::all_of(rowData.begin(), head, [](unsigned char b) { return b == 0; })) {
            bootloaderEraseRow(array, row);
        } else {
            for (part = 0; part < RowParts; ++part) bootloaderWritePartRow(array, row, part, rowData);
        }
    } catch (const devmgr_exception& e) {
        logLine(e.what());
        throw failed(fmt("The Tallvex upgrade failed at Block [Array = '{1,num=hex}, Row = '{2,num=hex}'] SubPkt = "
                         "'{3,num=hex}'. Err = {4}. Please replug the connected hardware",
                         unsigned{array}, unsigned{row}, part, std::string(e.what())));
    }
}

void tallvex_bootloader::bootloaderVerify(unsigned long address, const std::vector<unsigned char>& data) {
    const unsigned char array = arrayOf(address);
    const unsigned short row = rowOf(address);
    std::vector<unsigned char> answer;
    // Byte 4 of the answer holds the bootloader's checksum of the row.
    exchange(CmdVerifyRow, rowHeader(array, row), answer, 4);
    if (answer[4] != rowChecksum(data))
        throw failed(fmt("The Tallvex verify failed at Block [Array = '{1,num=hex}, Row = '{2,num=hex}']. Please "
                         "replug Tallvex",
                         unsigned{array}, unsigned{row}));
}

// ---- programming -----------------------------------------------------------------------

void tallvex_bootloader::bootloaderUpgradeApp(unsigned char app, file_ptr file) {
    // Writing an all-zero row makes bootloaderProgram erase the metadata row. Then the file is
    // programmed and verified, and only at the end is the application made active.
    bootloaderProgram(app == 1 ? CustomAppMetadataAddr : TallvexAppMetadataAddr,
                      std::vector<unsigned char>(FlashRowSize, 0));
    logLine("Erased " + std::to_string(unsigned{app}) + " App metadata");
    doBootloadVerifyFile(file, app == 1 ? "DAPLink" : "Tallvex FW");
    bootloaderSetActiveApp(app);
}

namespace {
std::string hexAddress(unsigned long address) {
    std::ostringstream s;
    s << std::hex << address;
    return s.str();
}
}  // namespace

// Every section is programmed in file order, but only the first one is verified at once. Every
// section is verified again after programming.
void tallvex_bootloader::doBootloadVerifyFile(file_ptr file, const std::string& name) {
    logInfo("Bootloading of " + name + "...");
    const auto sections = file->getSections();
    bool first = true;
    for (unsigned long address : sections) {
        const auto& bytes = file->getData(address);
        logLine("bootloaderProgram[" + hexAddress(address) + "]");
        bootloaderProgram(address, bytes);
        if (!first) continue;
        first = false;
        logLine("bootloaderVerify[" + hexAddress(address) + "]");
        try {
            bootloaderVerify(address, bytes);
        } catch (const devmgr_exception&) {
            // A bootloader that stopped answering is not retried. A checksum or status failure on
            // the first row gets one more program, whose result the final pass checks.
            if (m_no_answer) throw;
            // The first row after an erase sometimes does not take; once more is enough.
            logLine("bootloaderProgram[" + hexAddress(address) + "]");
            bootloaderProgram(address, bytes);
        }
    }
    logInfo("Verifying of " + name + "...");
    for (unsigned long address : sections) {
        logLine("bootloaderVerify[" + hexAddress(address) + "]");
        bootloaderVerify(address, file->getData(address));
    }
    logLine("Verfy of " + name + " completed");
}

// Every EEPROM row is written before any is verified, with the same verify command as flash rows.
void tallvex_bootloader::doEEPROMUpgrade(file_ptr file) {
    logInfo("Bootloading of EEPROM...");
    const auto sections = file->getSections();
    for (unsigned long address : sections) {
        logLine("bootloaderProgram EEPROM [" + hexAddress(address) + "]");
        bootloaderEEPROMProgram(address, file->getData(address));
    }
    logInfo("Verifying of EEPROM...");
    for (unsigned long address : sections) {
        logLine("bootloaderVerify EEPROM[" + hexAddress(address) + "]");
        bootloaderVerify(address, file->getData(address));
    }
    logLine("Verfy of EEPROM completed");
}

void tallvex_bootloader::validateImage(const file_ptr& tlFW, const file_ptr& customApp, const file_ptr& eeprom) {
    // A null part is skipped. Every row must hold exactly the row size of its kind, or
    // ERR_FILE_CONTENT names the array, the row and both sizes.
    auto check = [](const file_ptr& part, const char* name, std::size_t size) {
        if (!part) return;
        for (unsigned long address : part->getSections()) {
            const std::size_t found = part->getData(address).size();
            if (found != size)
                throw devmgr_exception(
                    devmgr_exception::ERR_FILE_CONTENT,
                    fmt("The {1} row [Array = '{2,num=hex}', Row = '{3,num=hex}'] holds {4} bytes: expected {5}",
                        std::string(name), unsigned{arrayOf(address)}, unsigned{rowOf(address)},
                        static_cast<unsigned long>(found), static_cast<unsigned long>(size)));
        }
    };
    check(tlFW, "Tallvex FW", FlashRowSize);
    check(customApp, "DAPLink", FlashRowSize);
    check(eeprom, "EEPROM", EepromRowSize);
}

void tallvex_bootloader::doFWUpgrade(std::string file) {
    auto t = m_oper_tracer.trace("doFWUpgrade");
    file_ptr tlFW;
    file_ptr custom;
    file_ptr eeprom;
    getFWUpgradeFileData(file.c_str(), tlFW, custom, eeprom);
    // A file with none of the three parts fails before any packet is sent.
    if (!tlFW && !custom && !eeprom)
        throw devmgr_exception(devmgr_exception::ERR_FILE_CONTENT,
                               "The FW Upgrade file '" + upgradeFilePath(file.c_str()) +
                                   "' does not contain Tallvex App data ");
    TLUpgradeInfo info;
    info.rowSize = FlashRowSize;
    // Version fields are read only from the probe firmware part; they feed the summary line only.
    if (tlFW) getFWUpgradeFileParams(info, tlFW);
    validateImage(tlFW, custom, eeprom);

    logInfo(bootloaderGetVersion().str());

    // A file holding only the custom application leaves the summary empty, and an empty line is
    // logged.
    std::string summary;
    if (tlFW) {
        summary = "FW Upgrade to version: " + versionText(info.major, info.minor, info.build);
        if (eeprom) summary += ". Upgrade of EEPROM data";
    } else if (eeprom) {
        summary = std::string(custom ? ". " : "") + "Upgrade of EEPROM data";
    }
    logInfo(summary);

    bool valid = false;
    bool active = false;
    // App 1 is asked first. If it is not active, app 0 is remembered whatever its own query
    // returns.
    bootloaderIsAppActiveAndValid(1, valid, active);
    unsigned char remembered = 1;
    if (!active) {
        bootloaderIsAppActiveAndValid(0, valid, active);
        remembered = 0;
    }
    m_found_app = remembered;
    // A caller's choice from keepActiveApp overrides what was found; m_found_app still reports the
    // bootloader's own finding.
    if (m_keep_app == 0 || m_keep_app == 1) remembered = static_cast<unsigned char>(m_keep_app);

    // Each application is written while the other one is the active one.
    struct application {
        unsigned char number;
        file_ptr file;
        bool deferred;
    };
    // The probe firmware (0) is handled before the custom application (1).
    application apps[] = {{0, tlFW, false}, {1, custom, false}};
    for (auto& a : apps) {
        if (!a.file) continue;
        try {
            // Each application is written only while the other one is active.
            bootloaderSetActiveApp(a.number == 0 ? 1 : 0);
        } catch (...) {
            // A refusal (the other application is not valid yet) waits for the second pass;
            // a bootloader that stopped answering would only make it wait once more.
            if (m_no_answer) throw;
            a.deferred = true;
            continue;
        }
        bootloaderUpgradeApp(a.number, a.file);
    }
    // Deferred applications are retried once. By now the other one may have been programmed, so
    // making it active can succeed; a second failure propagates.
    for (auto& a : apps) {
        if (!a.file || !a.deferred) continue;
        bootloaderSetActiveApp(a.number == 0 ? 1 : 0);
        bootloaderUpgradeApp(a.number, a.file);
    }

    // The remembered application is restored before the EEPROM is written, and the stop comes last
    // because the bootloader answers nothing after it.
    bootloaderSetActiveApp(remembered);
    if (eeprom) doEEPROMUpgrade(eeprom);
    bootloaderStop();
    logInfo("Upgrade completed ");
}

}  // namespace morvane::devices
