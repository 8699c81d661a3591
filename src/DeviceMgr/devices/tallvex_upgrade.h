#pragma once

#include "DeviceMgr/database/devicedb_config.h"
#include "DeviceMgr/devices/usbhardwaredev.h"
#include "Logger/tracer.h"
#include "PgmFile/programming_file.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace morvane::devices {

class cmsisdap;
class usb_transport;

// Base of every device whose firmware comes from the maker's bootloadable upgrade files.
// Finds the file (database property, path, or text handed in), loads it, splits it into
// probe firmware, custom application and EEPROM data, reads the firmware signature and
// decides whether an upgrade is possible and required. Programming belongs to the
// bootloader device.
//
// Threads: the file operations keep no state of their own; callers that also change the
// device hold its lock.
class tallvex_upgrade : public usbhardwaredev {
public:
    using address_range = std::pair<unsigned long, unsigned long>;  // [first, second)
    using file_ptr = std::shared_ptr<pgmfile::programming_file>;

    static const address_range TallvexAppStartEndAddr;
    static const address_range TallvexAppMetadataStartEndAddr;
    static const address_range CustomAppStartEndAddr;
    static const address_range CustomAppMetadataStartEndAddr;
    static const address_range EEpromStartEndAddr;
    static constexpr unsigned long FlashRowSize = 0x120;
    static const std::string FirmwareUpPropName;    // "fw_upgrade"
    static const std::string FirmwareDownPropName;  // "fw_downgrade"

    // Filled from the signature of an upgrade file; rowSize is the caller's input.
    struct TLUpgradeInfo {
        uint32_t rowSize = 0;
        uint32_t major = 0;
        uint32_t minor = 0;
        uint32_t build = 0;
        uint32_t generation = 0;
    };

    tallvex_upgrade(const std::shared_ptr<usbdevice>& dev, const char* description, logger::logmgr& log,
                    const std::shared_ptr<devicedb_config>& config);

    bool upgradeFirmware(const char* file) override = 0;
    // Never throw: a failure is logged and reads as "not possible" / "not required", except
    // that a file which loads but fails the signature check still counts as possible.
    bool isFirmwareUpgradePossible(const char* file, bool infoLog) override;
    bool isFirmwareUpgradeRequired(const char* file, bool infoLog) override;

    bool isTlFWInUpgradeFile(file_ptr f);
    bool isCustomAppInUpgradeFile(file_ptr f);
    bool isEEPROMDataInUpgradeFile(file_ptr f);

    // The rows of `app` plus the metadata row `meta`; ERR_FILE_CONTENT when either is missing.
    void getAppFromUpgradeFile(file_ptr f, address_range app, address_range meta, const std::string& name,
                               file_ptr& out);
    void getTlFWFromUpgradeFile(const file_ptr& f, file_ptr& out);
    void getCustomAppFromUpgradeFile(const file_ptr& f, file_ptr& out);
    void getEEPROMDataFromUpgradeFile(file_ptr f, file_ptr& out);
    // Finds "Morvane-Tallvex" in the first rowSize - 32 bytes of each row and reads the
    // generation digit and version after it. ERR_COMMAND_FAILED on a short row, no signature,
    // or a signature without a valid generation and version behind it.
    void getFWUpgradeFileParams(TLUpgradeInfo& info, file_ptr f);
    // Loads the upgrade file `file` selects and splits it; an absent part leaves its pointer
    // empty. False when the database names no file, or no part was found.
    bool getFWUpgradeFileData(const char* file, file_ptr& tlFW, file_ptr& customApp, file_ptr& eeprom);
    void checkFirmwareUpgradeFile(const char* file, bool& required, bool& possible, bool infoLog);

protected:
    // The path of the upgrade file `file` selects, as messages show it: empty for the buffer
    // form or when the database names no file. Never throws.
    std::string upgradeFilePath(const char* file) const noexcept;

    // A line in module Oper of the given type, or one under the device's own log header.
    void logOper(logger::logmsg::msgtype type, const std::string& text);
    void logHeader(const std::string& text);
    // logHeader on paths that must not fail: destructors, mode switches.
    void logHeaderNoThrow(const std::string& text) noexcept;
    // For destructors: the interface objects point back at the device, so they go while the
    // device's own members still exist.
    void dropInterfaces() noexcept;

    // Serial number, location, VID, PID, product and manufacturer strings from the USB
    // object; hardware ID "<configuration>-<serial>", short hardware ID "<short name>-<serial>",
    // kits and type name from the configuration. ERR_INVALID_ARGUMENT without a configuration.
    void takeIdentity();
    // Opens `transport` and, unless `queried`, runs `query`. A failing query closes the
    // device (close()) before its error goes on, so the next open asks again.
    void openAndQuery(usb_transport& transport, bool queried, const std::function<void()>& query);
    // Sends the probe away with `command`, sent raw and never answered (a mode switch). A
    // debug unit, when there is one, first switches its connect indicator off and is released.
    // A failure is logged and ends the attempt where it happened: a refused indicator keeps
    // the unit and sends nothing. Never throws: the probe may already be on its way out.
    void leaveWith(std::shared_ptr<cmsisdap>& dap, usb_transport& transport,
                   const std::vector<unsigned char>& command) noexcept;
    // upgradeFirmware of a probe in its application: after a 200 ms pause `start` sends it
    // into its bootloader and the device closes; the bootloader device programs the file once
    // the probe has come back as one. `who` names the class in the log lines.
    bool handOverToBootloader(const std::string& who, const std::function<void()>& start);
    // Lists `listed` and stores `iface` under `key`, under the device lock.
    void addEntry(const interface_desc& listed, const interface_desc& key,
                  const std::shared_ptr<interface_base>& iface);

    logger::tracer m_oper_tracer;
    std::shared_ptr<devicedb_config> m_config;
};

}  // namespace morvane::devices
