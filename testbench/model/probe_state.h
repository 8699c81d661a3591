#pragma once

#include "model/families.h"
#include "model/firmware_model.h"
#include "model/probe_desc.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pavix_bench {

struct boot_version {
    uint8_t major = 0;
    uint8_t minor = 0;
    uint16_t build = 0;
    bool operator==(const boot_version& o) const { return major == o.major && minor == o.minor && build == o.build; }
};

// The places where a firmware upgrade or a mode switch can be disturbed, in the order an
// upgrade passes them.
enum class boot_step {
    mode_switch,         // the application takes [0x82, mode] (before it leaves)
    bootloader_arrival,  // the bootloader comes up on the bus
    bootloader_open,     // the first packet the bootloader gets (the host's open reads the version)
    command,             // the n-th packet of one bootloader command code
    mid_row,             // the n-th send-data packet (default 3: in the middle of the first row)
    verify,              // the n-th row checksum (default 2: the first of the verification pass)
    before_stop,         // the stop command: lost, the application is not started
    after_stop,          // the application the stop started comes up on the bus
};
// "mode_switch", "bootloader_arrival", ...; throws std::invalid_argument otherwise.
boot_step bootStepFromName(const std::string& name);
const char* bootStepName(boot_step s);

// What happens at the step: the probe leaves the bus there (and stays away until replugged),
// or it stays and answers nothing more.
struct step_fault {
    boot_step where = boot_step::mode_switch;
    bool unplug = true;  // false: silence
    uint8_t code = 0;    // command: the bootloader command code
    unsigned nth = 0;    // command, mid_row, verify: which packet of the kind (0: the default)
};

// What a probe keeps across every re-enumeration: its flash (the bootloader's rows, the
// active application, the bootloader's own version), the mode application 0 starts in, its
// hardware identity (family, hardware id, host protocol), its place on the bus (serial number,
// bus, port path), the re-enumeration delay and the faults waiting at upgrade steps. One
// object per physical probe: each model it runs, and the virtual_probe of each identity it
// takes, share it. Thread-safe: every member function locks `mutex`; models that read the
// fields directly hold it (after their own lock, never the other way round).
class probe_state {
public:
    using flash_map = std::map<uint64_t, bytes>;  // row address (array << 32 | row << 16) -> row

    // A state for a probe first seen as `desc`: a third-generation application (Tallvex3,
    // Nimbrel4: application 0 is the running firmware, version 2.1 b 100, in the mode of
    // `desc`), the bootloader, DAPLink (application 1 active) or anything else. Application 0
    // valid at 1.0 b 1 for the others; application 1 valid at 0.1 b 1.
    static std::shared_ptr<probe_state> forProbe(const probe_desc& desc);
    // A state that knows no place: a bootloader made on its own stays where it is.
    probe_state();

    mutable std::mutex mutex;

    // --- fields (hold `mutex`) ---
    flash_map flash;
    uint8_t active_app = 0;
    boot_version bootloader{1, 2, 3};
    std::string hardware = "Tallvex3";   // family of the third-generation hardware
    std::string app_config;              // configuration application 0 runs as ("" : HID of `hardware`)
    // The version the running application 0 reports when a test set one wider than the
    // signature's bytes; forgotten as soon as application 0's flash changes.
    struct wide_version {
        uint16_t major = 0, minor = 0, build = 0;
    };
    std::optional<wide_version> app0_reported;
    uint16_t hw_id = 0x0001;
    uint8_t protocol_major = 1, protocol_minor = 0;
    std::optional<probe_desc> place;     // serial, bus and ports of the probe (null: unknown)
    std::shared_ptr<const std::vector<family_config>> families;  // null: the shipped database
    std::chrono::milliseconds reenum_delay{100};
    std::vector<step_fault> faults;
    std::vector<std::string> arrivals;   // configuration (or record) names, in order
    bool arrive_silent = false;          // the next identity to arrive answers nothing

    // --- flash, for the locked caller ---
    bool appValidLocked(uint8_t app) const;
    // From the signature "Morvane-Tallvex" (generation digit, major, minor, build LE) in the
    // first 256 bytes of the application's rows, its metadata row last; none: 0.0 b 0 and '\0'.
    boot_version appVersionLocked(uint8_t app, char* generation = nullptr) const;
    void setAppVersionLocked(uint8_t app, boot_version v, char generation);
    // A row of application 0 (or its metadata) changes: what it reports is its signature again.
    void app0ChangedLocked() { app0_reported.reset(); }
    // First row, last row and metadata row of an application, as row addresses.
    static uint64_t appFirstRow(uint8_t app);
    static uint64_t appLastRow(uint8_t app);
    static uint64_t appMetadataRow(uint8_t app);

    // --- for tests and scenarios ---
    void setAppVersion(uint8_t app, boot_version v, char generation = '3');
    boot_version appVersion(uint8_t app) const;
    char appGeneration(uint8_t app) const;
    bool appValid(uint8_t app) const;
    uint8_t activeApp() const;
    void setActiveApp(uint8_t app);
    flash_map flashRows() const;
    // The mode application 0 starts in: 1 or 2 (the hardware's own BULK / HID), 4 or 5
    // (Nimbrel4 HID / BULK). Throws std::invalid_argument for other modes.
    void setAppMode(uint8_t mode);
    std::string appConfiguration() const;
    void setReenumerationDelay(std::chrono::milliseconds absent);
    std::chrono::milliseconds reenumerationDelay() const;
    void setFamilies(std::vector<family_config> configs);
    void inject(step_fault f);
    size_t pendingFaults() const;
    std::vector<std::string> arrivalLog() const;

    // --- for models and attachments ---
    // The identity of a configuration (or device record) at this probe's place. Throws when
    // the place is unknown or the database lacks the configuration.
    probe_desc identityFor(const std::string& configuration) const;
    // What a probe plugged in now runs: the active application when it is valid, else (or
    // with `hold`, a button held while plugging) the bootloader.
    probe_desc startIdentity(bool hold) const;
    // The first fault waiting at `step` (of `code` for command faults), taken off the list.
    std::optional<step_fault> takeFault(boot_step step, uint8_t code = 0);
    // Faults the bootloader turns into packet faults when it comes up; taken off the list.
    std::vector<step_fault> takeBootloaderFaults();
    // The answer that sends the probe off the bus to come back as `identity` after the
    // re-enumeration delay (after `delay` first). A fault waiting at `arrival` (the bootloader's
    // arrival or the application's after the stop) keeps it away (unplug) or makes the
    // identity arrive silent.
    answer leaveFor(const probe_desc& identity, std::optional<boot_step> arrival,
                    std::chrono::microseconds delay = {});
    // A probe of this state arrived as `desc`: recorded, and an application identity makes
    // that application the active one (application 0 in that mode, DAPLink application 1).
    // Returns whether it is to arrive silent.
    bool arrived(const probe_desc& desc);

private:
    std::shared_ptr<const std::vector<family_config>> familiesLocked() const;
    std::string configOfLocked(const probe_desc& desc) const;
    mutable std::shared_ptr<const std::vector<family_config>> m_shipped;
};

// A model whose probe keeps a probe_state; the virtual probe hands it to its successors.
class stateful_model {
public:
    virtual ~stateful_model() = default;
    virtual std::shared_ptr<probe_state> state() const = 0;
};

}  // namespace pavix_bench
