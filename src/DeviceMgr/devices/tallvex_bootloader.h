#pragma once

#include "DeviceMgr/devices/tallvex_upgrade.h"
#include "DeviceMgr/interfaces/transport_hid.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace morvane::devices {

// The bootloader a third-generation probe turns into for an upgrade. Speaks the bootloader's
// packet protocol over HID reports: programs and verifies the rows of an upgrade file,
// chooses which of the two applications in flash starts, and sends the bootloader away.
//
// Threads: upgradeFirmware, open, close and modeSwitch take the device lock (m_mutex,
// recursive); the protocol operations take no lock and expect their caller to hold it.
class tallvex_bootloader : public tallvex_upgrade {
public:
    // Sleeps 200 ms (quickStart) or 400 ms so the bootloader is ready for the first packet.
    // ERR_MALFORMED_DEVICE when `dev` has no HID channel.
    tallvex_bootloader(std::shared_ptr<usbdevice> dev, logger::logmgr& log, std::shared_ptr<devicedb_config> config,
                       bool quickStart);
    ~tallvex_bootloader() override;

    // Takes the host-wide lock on the bootloader (ERR_BUSY when another process has it),
    // opens the channel, creates the raw USB bridge and reads the firmware version, then
    // always throws ERR_UPGRADE_REQUIRED: a bootloader is only there to be upgraded. The
    // device stays open.
    void open() override;
    // Closes the channel and releases the host-wide lock this object took.
    void close() override;
    bool isOpen() override;
    // Programs the upgrade file `file` names (the forms of the upgrade base) and always closes the
    // device, also when an exception leaves (it is passed on unchanged). False on success.
    bool upgradeFirmware(const char* file) override;
    // 3 starts the custom application (DAPLink), anything else the probe firmware.
    void modeSwitch(unsigned char mode) override;

    // A failed attempt may leave the other application active (each one is programmed while
    // the other runs). A caller that retries on a fresh bootloader hands in the application
    // the first attempt found active, so every attempt ends by activating that one; -1 (the
    // default) uses what this bootloader finds.
    void keepActiveApp(int app) { m_keep_app = app; }
    // The application found active before programming began; -1 until the query has run.
    int activeAppFound() const { return m_found_app; }

    virtual const std::string& getVersion() const;
    virtual void getKitVersion(unsigned char& a, unsigned char& b);

    // ---- protocol: one packet and, except for the stop, one answer each --------------------
    std::stringstream bootloaderGetVersion();
    void bootloaderGetMetadata();
    void bootloaderStop();
    void bootloaderEraseRow(unsigned char array, unsigned short row);
    void bootloaderSetActiveApp(unsigned char app);
    void bootloaderIsAppActiveAndValid(unsigned char app, bool& valid, bool& active);
    // part 0..4: bytes part*48 .. part*48+47 into the row buffer; part 5: the last 48 bytes
    // and the row is programmed. `rowData` must hold a whole row.
    void bootloaderWritePartRow(unsigned char array, unsigned short row, unsigned long part,
                                const std::vector<unsigned char>& rowData);
    void bootloaderEEPROMProgram(unsigned long address, const std::vector<unsigned char>& data);
    // Erases the row when its first 256 bytes are zero, else writes it in six parts.
    void bootloaderProgram(unsigned long address, const std::vector<unsigned char>& rowData);
    // Compares the bootloader's checksum of the row with that of `data`.
    void bootloaderVerify(unsigned long address, const std::vector<unsigned char>& data);
    void bootloaderCheckStatus(unsigned char status);
    void bootloaderUpgradeApp(unsigned char app, file_ptr file);
    void doBootloadVerifyFile(file_ptr file, const std::string& name);
    void doEEPROMUpgrade(file_ptr file);
    void doFWUpgrade(std::string file);

    static constexpr unsigned long EepromRowSize = 16;

private:
    std::shared_ptr<hiddevice> hidChannel();
    // Sends one packet; reads its answer into `answer` unless `expectAnswer` is false.
    // ERR_COMMAND_FAILED when no answer came (the report is all zero) and when the answer is
    // too short for the byte `lastUsedByte` the command reads.
    void exchange(unsigned char command, const std::vector<unsigned char>& data, std::vector<unsigned char>& answer,
                  std::size_t lastUsedByte, bool expectAnswer = true, std::size_t packetSize = 0);
    // Every part of the image is checked before the first packet goes out, so a bad image
    // never leaves the flash half erased.
    void validateImage(const file_ptr& tlFW, const file_ptr& customApp, const file_ptr& eeprom);
    void closeNoThrowBootloader() noexcept;
    void releaseOwnLock() noexcept;
    // Reads and drops the answers waiting on a channel just opened (at most MaxStaleAnswers).
    void discardWaitingAnswers(hiddevice& hid) noexcept;
    static constexpr int MaxStaleAnswers = 64;
    void logInfo(const std::string& text);
    void logLine(const std::string& text);

    std::string m_version;  // stays empty: the bootloader has no version text of its own
    unsigned int m_hid_timeout = 2000;
    std::shared_ptr<transport_hid> m_transport;
    bool m_locked = false;     // this object took the host-wide lock
    bool m_no_answer = false;  // the last exchange timed out
    int m_keep_app = -1;
    int m_found_app = -1;
};

}  // namespace morvane::devices
