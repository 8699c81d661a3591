/*
 * Builds the hand-made probe descriptions, chooses the firmware model for a description and joins
 * the two into a virtual probe. familyModel chooses by family string and, for one family, also by
 * PID, falling back to generic_model. makeProbe calls it only when no model is given, and
 * makeFamilyProbe feeds it a description read from the device database.
 */
#include "model/generic_probes.h"

#include "model/bootloader_model.h"
#include "model/cmsisdap_model.h"
#include "model/daplink_model.h"
#include "model/families.h"
#include "model/tallvex2_model.h"
#include "model/tallvex3_model.h"

namespace pavix_bench {

namespace {
// Fills only identity and strings; each caller adds its own interfaces, speed and serial line.
probe_desc base(uint16_t vid, uint16_t pid, std::string serial, const char* product) {
    probe_desc d;
    d.vid = vid;
    d.pid = pid;
    d.serial = std::move(serial);
    d.manufacturer = "Virtual Probe Works";
    d.product = product;
    return d;
}
}  // namespace

probe_desc genericHidProbe(uint16_t vid, uint16_t pid, std::string serial) {
    probe_desc d = base(vid, pid, std::move(serial), "Generic HID Probe");
    d.interfaces.push_back(hidInterface(0, "Generic HID Channel"));
    return d;
}

probe_desc genericBulkProbe(uint16_t vid, uint16_t pid, std::string serial) {
    probe_desc d = base(vid, pid, std::move(serial), "Generic Bulk Probe");
    d.speed_mbps = 480;
    d.interfaces.push_back(bulkInterface(0, "Generic Bulk Channel"));
    return d;
}

probe_desc genericSerialProbe(uint16_t vid, uint16_t pid, std::string serial) {
    probe_desc d = base(vid, pid, std::move(serial), "Generic Serial Probe");
    interface_desc i = bulkInterface(0, "Generic Serial Port", 0x83, 0x03);
    // Class 0x0A is the USB CDC Data interface class.
    i.cls = 0x0A;
    d.interfaces.push_back(i);
    d.tty = tty_desc{};
    return d;
}

std::shared_ptr<firmware_model> familyModel(const probe_desc& desc, std::shared_ptr<probe_state> state) {
    if (desc.family == "Tallvex Bootloader")
        return std::make_shared<bootloader_model>(state ? std::move(state) : probe_state::forProbe(desc));
    if (desc.family == "Tallvex3" || desc.family == "Nimbrel4") return std::make_shared<tallvex3_model>(&desc, std::move(state));
    if (desc.family == "DAPLink") return std::make_shared<daplink_model>(&desc);
    // The same family string maps to different models by PID; a PID not listed here gets
    // generic_model.
    if (desc.family == "Tallvex2" && desc.pid == 0xF11A) return std::make_shared<tallvex2_model>(&desc);
    // Second-generation hardware running CMSIS-DAP firmware.
    if (desc.family == "Tallvex2" && desc.pid == 0xF156) return std::make_shared<cmsisdap_model>();
    return std::make_shared<generic_model>();
}

std::shared_ptr<virtual_probe> makeProbe(probe_desc desc, std::shared_ptr<firmware_model> model,
                                         std::shared_ptr<probe_state> state) {
    // familyModel receives a copy of `state`, so the same object still reaches the virtual_probe
    // below.
    if (!model) model = familyModel(desc, state);
    return std::make_shared<virtual_probe>(std::move(desc), std::move(model), std::move(state));
}

std::shared_ptr<virtual_probe> makeFamilyProbe(const std::string& device, uint16_t pid) {
    // Reads the device database file again on every call.
    return makeProbe(familyProbe(readFamilies(defaultDevdbPath()), device, pid));
}

}  // namespace pavix_bench
