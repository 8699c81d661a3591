/*
 * Models probe firmware that passes CMSIS-DAP codes to its own cmsisdap_responder and adds two
 * vendor commands: 0xA1 reports a version, and 0xA0 makes the probe leave the bus and come back
 * under another identity. answersFor() routes each packet in a fixed order: serial traffic, empty
 * packets and codes with a registered handler go to generic_model, then responder codes, then the
 * vendor codes, then [0xFF]. A mode switch resolves the new identity from the family list and
 * hands the next model the same list and delay. The setters and record accessors take m_mutex; the
 * responder guards itself.
 */
#include "model/daplink_model.h"

#include "model/generic_probes.h"
#include "model/tallvex3_model.h"

#include <cstdio>

namespace pavix_bench {

namespace {
// Uppercase, at least two digits: mode 7 reads 0x07 in a violation text.
std::string hex(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%02X", v);
    return buf;
}
}  // namespace

// Without desc, the serial stays the responder's default and m_identity stays empty, so any later
// mode switch only records a violation.
daplink_model::daplink_model(const probe_desc* desc) {
    m_dap.setString(cmsisdap_responder::kVendor, "Morvane");
    m_dap.setString(cmsisdap_responder::kProduct, "DAPLink CMSIS-DAP");
    // DAPLink reports its version as four digits: "0254" goes out with its NUL, length 5.
    m_dap.setString(cmsisdap_responder::kFirmwareVersion, "0254");
    // Width defaults to one byte, so DAP_Info of capabilities answers [0x00, 1, 0x01].
    m_dap.setCapabilities(0x01);
    if (desc) {
        m_identity = *desc;
        m_dap.setString(cmsisdap_responder::kSerial, desc->serial);
    }
}

void daplink_model::setVersion(const daplink_version& v) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_version = v;
}

daplink_version daplink_model::version() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_version;
}

void daplink_model::setReenumerationDelay(std::chrono::milliseconds absent) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reenum_delay = absent;
}

void daplink_model::setFamilies(std::vector<family_config> configs) {
    // The list is built outside the lock; it is held as a const shared vector so the next model
    // can share it.
    auto shared = std::make_shared<const std::vector<family_config>>(std::move(configs));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_families = std::move(shared);
}

std::vector<bytes> daplink_model::commands(uint8_t code) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<bytes> out;
    for (const auto& p : m_received)
        if (!p.empty() && p[0] == code) out.push_back(p);
    return out;
}

std::vector<uint8_t> daplink_model::modeSwitches() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mode_switches;
}

std::vector<std::string> daplink_model::violations() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_violations;
}

// This lock is released before the responder clears, which takes its own mutex, so the two are
// never held together.
void daplink_model::clearRecords() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.clear();
        m_mode_switches.clear();
        m_violations.clear();
    }
    m_dap.clearRecords();
}

std::vector<answer> daplink_model::answersFor(const bytes& request, const origin& from) {
    if (from.what == origin::kind::serial || request.empty() || m_handlers.count(request[0]))
        return generic_model::answersFor(request, from);
    const uint8_t code = request[0];
    if (cmsisdap_responder::isCommand(code)) {
        auto a = m_dap.answer(request);
        if (!a) return {};
        return {answer::data(std::move(*a))};
    }
    if (code == kModeSwitch) return modeSwitch(request);  // never answered
    // Build goes low byte first: build 0x1234 answers [0xA1, major, minor, 0x34, 0x12, hardware].
    if (code == kGetVersion) {
        return {answer::data(bytes{kGetVersion, m_version.major, m_version.minor, uint8_t(m_version.build),
                                   uint8_t(m_version.build >> 8), m_version.hardware})};
    }
    return {answer::data(bytes{kInvalid})};
}

std::vector<answer> daplink_model::modeSwitch(const bytes& r) {
    // Each failure returns no answer and leaves the probe on the bus; the host learns of it only
    // through violations().
    if (r.size() < 2) {
        m_violations.push_back("0xA0 packet of " + std::to_string(r.size()) + " bytes");
        return {};
    }
    if (!m_identity) {
        m_violations.push_back("0xA0: the model does not know its probe's identity");
        return {};
    }
    // The modes name the third-generation probe's configurations; mode 3 is this firmware.
    const std::string config = tallvex3_model::modeConfiguration("Tallvex3", r[1]);
    // An empty configuration name means the mode has none.
    if (config.empty()) {
        m_violations.push_back("0xA0 with unknown mode " + hex(r[1]));
        return {};
    }
    reenumeration re;
    try {
        // Loaded once and cached, so later switches and the next model reuse the list. A missing
        // or empty database throws here and lands in the catch.
        if (!m_families)
            m_families = std::make_shared<const std::vector<family_config>>(readFamilies(defaultDevdbPath()));
        re.identity = reenumeratedIdentity(*m_families, *m_identity, config);
    } catch (const std::exception& e) {
        // A bench without that identity: the probe stays, and the test hears why.
        m_violations.push_back(std::string("0xA0: ") + e.what());
        return {};
    }
    // Recorded only after the identity resolves, so a failed switch leaves modeSwitches() empty.
    m_mode_switches.push_back(r[1]);
    re.absent = m_reenum_delay;
    auto next = familyModel(re.identity);
    // Another daplink_model shares the pointer, and a tallvex3_model gets a copy through
    // setFamilies(). Any other model keeps its own list and delay.
    if (auto* dl = dynamic_cast<daplink_model*>(next.get())) {
        dl->m_families = m_families;
        dl->m_reenum_delay = m_reenum_delay;
    } else if (auto* tl3 = dynamic_cast<tallvex3_model*>(next.get())) {
        tl3->setFamilies(*m_families);
        tl3->setReenumerationDelay(m_reenum_delay);
    }
    re.model = std::move(next);
    return {answer::leaveAndReturn(std::move(re))};
}

}  // namespace pavix_bench
