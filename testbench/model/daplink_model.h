#pragma once

#include "model/cmsisdap_responder.h"
#include "model/families.h"
#include "model/generic_model.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pavix_bench {

// Answer of the DAPLink vendor command 0xA1:
// [0xA1, firmware major, firmware minor, build (LE16), hardware version]
struct daplink_version {
    uint8_t major = 1;
    uint8_t minor = 0;
    uint16_t build = 1;
    uint8_t hardware = 1;
};

// DAPLink firmware on a third-generation probe (04B4:F153): CMSIS-DAP version 2 over one
// pair of bulk endpoints (OUT 0x01, IN 0x82 on interface 0) plus two vendor commands.
// Every packet, whatever endpoint it came on, is one command:
//
//   codes below 0x7F   the CMSIS-DAP responder (`dap()`): DAP_Info (vendor "Morvane",
//                      product "DAPLink CMSIS-DAP", serial = the probe's, firmware version
//                      "0254" answered with length 5, capabilities 0x01 = SWD),
//                      DAP_HostStatus, DAP_Connect, DAP_Disconnect; other codes [0xFF]
//   0xA1 Get version   [0xA1] -> [0xA1, major, minor, build LE16, hardware] (`setVersion`)
//   0xA0 Mode switch   [0xA0, mode] -> no answer: the probe leaves the bus at once and comes
//                      back after the re-enumeration delay (default 100 ms), same serial
//                      number, bus and port, as the mode's identity of the device database:
//                      0 "Tallvex Bootloader" (F150), 1 "Tallvex3 CMSIS-DAP BULK" (F152),
//                      2 "Tallvex3 CMSIS-DAP HID" (F151), 3 "DAPLink" (F153),
//                      4 "Nimbrel4 CMSIS-DAP HID" (F154), 5 "Nimbrel4 CMSIS-DAP BULK" (F155),
//                      6 "Tallvex2" (F11A), each running what its family runs (familyModel).
//                      Another mode, a packet without a mode byte or a model that does not
//                      know its identity: a violation, the probe stays.
//   anything else      [0xFF], as CMSIS-DAP firmware answers a command it does not know
//
// Answers are as long as they are (a bulk IN packet shorter than the endpoint's size); the
// host side pads. Scripted faults, `reply` and `on` of generic_model apply (a `short_answer`
// fault cuts the 0xA1 answer, say). Every packet is recorded as received (`packets()`).
// Thread-safe: answers are computed under the generic model's lock, which every accessor
// takes too.
class daplink_model : public generic_model {
public:
    static constexpr uint8_t kModeSwitch = 0xA0, kGetVersion = 0xA1, kInvalid = 0xFF;

    // `desc` (optional): the probe's identity, needed to come back after a mode switch; its
    // serial number also becomes the DAP_Info serial.
    explicit daplink_model(const probe_desc* desc = nullptr);

    cmsisdap_responder& dap() { return m_dap; }

    void setVersion(const daplink_version& v);
    daplink_version version() const;

    // Time off the bus after a mode switch before the new identity arrives (default 100 ms).
    void setReenumerationDelay(std::chrono::milliseconds absent);
    // The identities the probe comes back as (default: the shipped device database, read at
    // the first mode switch).
    void setFamilies(std::vector<family_config> configs);

    // --- records ---
    // Every packet received, as received (length included).
    std::vector<bytes> packets() const { return received(); }
    // Packets whose byte 0 is `code`, in order.
    std::vector<bytes> commands(uint8_t code) const;
    size_t commandCount(uint8_t code) const { return commands(code).size(); }
    // The modes of the mode switches the probe carried out (at most one: it leaves).
    std::vector<uint8_t> modeSwitches() const;
    // Wire faults of the host, as texts. Tests assert violations().empty().
    std::vector<std::string> violations() const;
    void clearRecords();

protected:
    std::vector<answer> answersFor(const bytes& request, const origin& from) override;

private:
    std::vector<answer> modeSwitch(const bytes& request);

    cmsisdap_responder m_dap;
    daplink_version m_version;
    std::optional<probe_desc> m_identity;
    std::shared_ptr<const std::vector<family_config>> m_families;
    std::chrono::milliseconds m_reenum_delay{100};
    std::vector<uint8_t> m_mode_switches;
    std::vector<std::string> m_violations;
};

}  // namespace pavix_bench
