/*
 * Keeps what one simulated probe carries across re-enumerations (flash rows, the active
 * application, application 0's configuration, pending faults and the arrival log) behind a single
 * mutex. Each public method locks `mutex` and calls a *Locked helper, which callers that already
 * hold the lock use directly. An application's version is never a plain field: setAppVersionLocked
 * writes a metadata row tagged with the signature, and appVersionLocked searches the application's
 * rows for it. Around a re-enumeration, startIdentity or leaveFor choose the identity to return
 * as, takeFault consumes an injected fault, and arrived records the identity and updates the
 * active application.
 */
#include "model/probe_state.h"

#include "model/tallvex3_model.h"

#include <algorithm>
#include <stdexcept>

namespace pavix_bench {

namespace {

// The marker appVersionLocked searches for; it is 15 bytes long, which is why setAppVersionLocked
// puts the generation digit at offset 15 and the version at 16 to 19.
const std::string Signature = "Morvane-Tallvex";
// Only this many leading bytes of each row are searched, so a signature placed further into a row
// is never found.
constexpr size_t SearchedBytes = 256;
constexpr size_t RowBytes = 288;
// Indexed by the boot_step value, so the order must match the enum's declaration order.
const char* const kStepNames[] = {"mode_switch", "bootloader_arrival", "bootloader_open", "command",
                                  "mid_row",     "verify",             "before_stop",     "after_stop"};
const std::string kBootloader = "Tallvex Bootloader";
const std::string kDapLink = "CMSIS-DAP v2";

// Array in bits 32 and up, row in bits 16 to 31: rowAddr(2, 0x18) is 0x200180000. Because std::map
// sorts these numerically, an application's rows form one ordered range.
constexpr uint64_t rowAddr(uint8_t array, uint16_t row) { return (uint64_t{array} << 32) | (uint64_t{row} << 16); }

bool thirdGeneration(const std::string& family) { return family == "Tallvex3" || family == "Nimbrel4"; }

}  // namespace

// The index of the matching name is the enum value; an unknown name throws.
boot_step bootStepFromName(const std::string& name) {
    for (int i = 0; i < int(sizeof kStepNames / sizeof kStepNames[0]); ++i)
        if (name == kStepNames[i]) return static_cast<boot_step>(i);
    throw std::invalid_argument("unknown upgrade step " + name);
}

const char* bootStepName(boot_step s) { return kStepNames[static_cast<int>(s)]; }

// Both applications start valid with generation '3' (0 at 1.0 b 1, 1 at 0.1 b 1); `place` stays
// empty, so identityFor throws for such a state.
probe_state::probe_state() {
    setAppVersionLocked(0, {1, 0, 1}, '3');
    setAppVersionLocked(1, {0, 1, 1}, '3');
}

std::shared_ptr<probe_state> probe_state::forProbe(const probe_desc& desc) {
    auto s = std::make_shared<probe_state>();
    // The *Locked helpers expect the mutex held, so it is taken even though no other thread can
    // see `s` yet.
    std::lock_guard<std::mutex> lock(s->mutex);
    s->place = desc;
    if (thirdGeneration(desc.family)) {
        s->hardware = desc.family;
        s->setAppVersionLocked(0, {2, 1, 100}, '3');
    } else if (desc.family == "Tallvex2" && desc.pid == 0xF11A) {
        // Generation '2' is what later makes startIdentity pick the "Tallvex2" configuration for
        // application 0.
        s->setAppVersionLocked(0, {1, 10, 0}, '2');
    }
    if (desc.family == "Nimbrel4") s->hw_id = 0x0010;
    if (desc.family == "DAPLink") s->active_app = 1;
    if (thirdGeneration(desc.family)) {
        try {
            // When the database has no record, app_config stays empty and appConfiguration falls
            // back to the family's HID name.
            s->app_config = s->configOfLocked(desc);
        } catch (const std::exception&) {
            // A hand-made identity the database does not know: HID of the family.
        }
    }
    return s;
}

// Application 0 spans array 0 row 0x32 to array 2 row 0x17, and application 1 spans array 2 row
// 0x18 to array 3 row 0xFC. Their metadata rows (3:0xFF and 3:0xFE) lie outside both ranges.
uint64_t probe_state::appFirstRow(uint8_t app) { return app ? rowAddr(2, 0x18) : rowAddr(0, 0x32); }
uint64_t probe_state::appLastRow(uint8_t app) { return app ? rowAddr(3, 0xFC) : rowAddr(2, 0x17); }
uint64_t probe_state::appMetadataRow(uint8_t app) { return app ? rowAddr(3, 0xFE) : rowAddr(3, 0xFF); }

bool probe_state::appValidLocked(uint8_t app) const {
    // An erased metadata row marks an application that is not (completely) there.
    return flash.count(appMetadataRow(app)) != 0;
}

boot_version probe_state::appVersionLocked(uint8_t app, char* generation) const {
    // Cleared first so that every early return leaves the caller with '\0'.
    if (generation) *generation = '\0';
    if (!appValidLocked(app)) return {};
    bytes heads;
    auto addHead = [&](const bytes& d) {
        heads.insert(heads.end(), d.begin(), d.begin() + long(std::min(d.size(), SearchedBytes)));
    };
    for (auto it = flash.lower_bound(appFirstRow(app)); it != flash.end() && it->first <= appLastRow(app); ++it)
        addHead(it->second);
    // The metadata row exists here, as appValidLocked has just checked.
    addHead(flash.at(appMetadataRow(app)));
    auto at = std::search(heads.begin(), heads.end(), Signature.begin(), Signature.end());
    const size_t p = size_t(at - heads.begin());
    // Needs five bytes after the signature (generation, major, minor, build low, build high);
    // fewer means no version.
    if (at == heads.end() || p + Signature.size() + 5 > heads.size()) return {};
    if (generation) *generation = char(heads[p + Signature.size()]);
    const size_t v = p + Signature.size() + 1;  // behind the generation digit
    return {heads[v], heads[v + 1], uint16_t(heads[v + 2] | (heads[v + 3] << 8))};
}

// Replaces only the metadata row with a zero-filled 288-byte row, leaving application rows
// untouched. A signature already in those rows therefore still decides what appVersionLocked
// reports.
void probe_state::setAppVersionLocked(uint8_t app, boot_version v, char generation) {
    bytes meta(RowBytes, 0);
    std::copy(Signature.begin(), Signature.end(), meta.begin());
    meta[15] = uint8_t(generation);
    meta[16] = v.major;
    meta[17] = v.minor;
    meta[18] = uint8_t(v.build & 0xFF);
    meta[19] = uint8_t(v.build >> 8);
    flash[appMetadataRow(app)] = std::move(meta);
    // Any change to application 0 drops app0_reported, so the signature is what it reports again.
    if (app == 0) app0ChangedLocked();
}

void probe_state::setAppVersion(uint8_t app, boot_version v, char generation) {
    std::lock_guard<std::mutex> lock(mutex);
    setAppVersionLocked(app, v, generation);
}

boot_version probe_state::appVersion(uint8_t app) const {
    std::lock_guard<std::mutex> lock(mutex);
    return appVersionLocked(app);
}

char probe_state::appGeneration(uint8_t app) const {
    std::lock_guard<std::mutex> lock(mutex);
    char g = '\0';
    appVersionLocked(app, &g);
    return g;
}

bool probe_state::appValid(uint8_t app) const {
    std::lock_guard<std::mutex> lock(mutex);
    return appValidLocked(app);
}

uint8_t probe_state::activeApp() const {
    std::lock_guard<std::mutex> lock(mutex);
    return active_app;
}

void probe_state::setActiveApp(uint8_t app) {
    std::lock_guard<std::mutex> lock(mutex);
    active_app = app ? 1 : 0;
}

probe_state::flash_map probe_state::flashRows() const {
    std::lock_guard<std::mutex> lock(mutex);
    return flash;
}

void probe_state::setAppMode(uint8_t mode) {
    // The mode is validated before locking, so a bad mode leaves app_config unchanged.
    if (mode != 1 && mode != 2 && mode != 4 && mode != 5)
        throw std::invalid_argument("application 0 runs in mode 1, 2, 4 or 5, not " + std::to_string(mode));
    std::lock_guard<std::mutex> lock(mutex);
    // The configuration name depends on `hardware`, so a Nimbrel4 state and a Tallvex3 state map
    // the same mode differently.
    app_config = tallvex3_model::modeConfiguration(hardware, mode);
}

std::string probe_state::appConfiguration() const {
    std::lock_guard<std::mutex> lock(mutex);
    return app_config.empty() ? hardware + " CMSIS-DAP HID" : app_config;
}

void probe_state::setReenumerationDelay(std::chrono::milliseconds absent) {
    std::lock_guard<std::mutex> lock(mutex);
    reenum_delay = absent;
}

std::chrono::milliseconds probe_state::reenumerationDelay() const {
    std::lock_guard<std::mutex> lock(mutex);
    return reenum_delay;
}

void probe_state::setFamilies(std::vector<family_config> configs) {
    // Built outside the lock and swapped in, so anyone still holding the old shared_ptr keeps a
    // consistent list.
    auto shared = std::make_shared<const std::vector<family_config>>(std::move(configs));
    std::lock_guard<std::mutex> lock(mutex);
    families = std::move(shared);
}

void probe_state::inject(step_fault f) {
    std::lock_guard<std::mutex> lock(mutex);
    faults.push_back(f);
}

size_t probe_state::pendingFaults() const {
    std::lock_guard<std::mutex> lock(mutex);
    return faults.size();
}

std::vector<std::string> probe_state::arrivalLog() const {
    std::lock_guard<std::mutex> lock(mutex);
    return arrivals;
}

// A list from setFamilies takes priority; otherwise the shipped database is read once, on first
// need, and cached in m_shipped, which is mutable so this const method can fill it.
std::shared_ptr<const std::vector<family_config>> probe_state::familiesLocked() const {
    if (families) return families;
    if (!m_shipped) m_shipped = std::make_shared<const std::vector<family_config>>(readFamilies(defaultDevdbPath()));
    return m_shipped;
}

// Bootloader and DAPLink names bypass the database. Otherwise it returns the first record with the
// same family and PID, except that for a third-generation family a matching record whose name
// contains "CMSIS-DAP" wins. Example: for Tallvex3, records "A" then "A CMSIS-DAP" give the
// second; for other families, "A".
std::string probe_state::configOfLocked(const probe_desc& desc) const {
    if (desc.family == kBootloader) return kBootloader;
    if (desc.family == "DAPLink") return kDapLink;
    const auto fams = familiesLocked();
    const family_config* first = nullptr;
    for (const auto& c : *fams) {
        if (c.device != desc.family || c.pid != desc.pid) continue;
        if (!first) first = &c;
        // A third-generation identity is named by its debug configuration.
        if (thirdGeneration(desc.family) && c.name.find("CMSIS-DAP") != std::string::npos) return c.name;
    }
    if (first) return first->name;
    throw std::invalid_argument("no configuration of " + desc.family + " with this PID in the device database");
}

probe_desc probe_state::identityFor(const std::string& configuration) const {
    std::lock_guard<std::mutex> lock(mutex);
    // Only forProbe sets `place`.
    if (!place) throw std::logic_error("the probe's place on the bus is not known");
    return reenumeratedIdentity(*familiesLocked(), *place, configuration);
}

// The configuration is chosen under the lock, and the lock is released before identityFor, which
// locks the same non-recursive mutex itself.
probe_desc probe_state::startIdentity(bool hold) const {
    std::string config;
    {
        std::lock_guard<std::mutex> lock(mutex);
        char generation = '\0';
        appVersionLocked(active_app, &generation);
        // A held button or an invalid active application both start the bootloader, whatever the
        // generation.
        if (hold || !appValidLocked(active_app)) config = kBootloader;
        else if (active_app == 1) config = kDapLink;
        else if (generation == '2') config = "Tallvex2";
        else config = app_config.empty() ? hardware + " CMSIS-DAP HID" : app_config;
    }
    return identityFor(config);
}

// Faults are matched in injection order. The code is compared only for command faults, so for any
// other step the `code` argument is ignored.
std::optional<step_fault> probe_state::takeFault(boot_step step, uint8_t code) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = faults.begin(); it != faults.end(); ++it)
        if (it->where == step && (step != boot_step::command || it->code == code)) {
            step_fault f = *it;
            faults.erase(it);
            return f;
        }
    return std::nullopt;
}

// Moves out faults at the five steps that happen inside the bootloader; mode_switch,
// bootloader_arrival and after_stop stay for takeFault. erase returns the next element, so the
// loop never skips one.
std::vector<step_fault> probe_state::takeBootloaderFaults() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<step_fault> out;
    for (auto it = faults.begin(); it != faults.end();) {
        switch (it->where) {
        case boot_step::bootloader_open:
        case boot_step::command:
        case boot_step::mid_row:
        case boot_step::verify:
        case boot_step::before_stop:
            out.push_back(*it);
            it = faults.erase(it);
            break;
        default: ++it;
        }
    }
    return out;
}

answer probe_state::leaveFor(const probe_desc& identity, std::optional<boot_step> arrival,
                             std::chrono::microseconds delay) {
    std::optional<step_fault> f;
    // Taken before this method locks, because takeFault takes the same mutex.
    if (arrival) f = takeFault(*arrival);
    std::lock_guard<std::mutex> lock(mutex);
    // An unplug fault answers with a disconnect that carries no identity, so nothing comes back.
    if (f && f->unplug) {
        // Off the bus for good: only a re-plug brings the probe back.
        answer gone{answer::kind::disconnect, {}, delay, false, nullptr};
        return gone;
    }
    // A silence fault still lets the identity return; the flag makes the next arrived() report it
    // silent.
    if (f) arrive_silent = true;
    // reenum_delay is how long the probe is absent; `delay` is how long before it leaves.
    answer a = answer::leaveAndReturn(reenumeration{identity, nullptr, reenum_delay});
    a.delay = delay;
    return a;
}

// An identity the database does not know is logged under its family name and changes nothing else.
bool probe_state::arrived(const probe_desc& desc) {
    std::lock_guard<std::mutex> lock(mutex);
    std::string config;
    try {
        config = configOfLocked(desc);
    } catch (const std::exception&) {
        config = desc.family;
    }
    arrivals.push_back(config);
    // A third-generation debug configuration becomes application 0's configuration and makes it
    // active; the DAPLink name makes application 1 active.
    if (thirdGeneration(desc.family) && config.find("CMSIS-DAP") != std::string::npos) {
        app_config = config;
        active_app = 0;
    } else if (config == kDapLink) {
        active_app = 1;
    }
    // Read and cleared together, so one silence fault silences exactly one arrival.
    const bool silent = arrive_silent;
    arrive_silent = false;
    return silent;
}

}  // namespace pavix_bench
