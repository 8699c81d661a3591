#pragma once

#include "model/generic_model.h"
#include "model/probe_desc.h"
#include "model/virtual_probe.h"

#include <memory>

namespace pavix_bench {

// Hand-made probes for tests that need no particular family.
// HID: interface 0, vendor usage page, endpoints 0x81/0x01.
probe_desc genericHidProbe(uint16_t vid = 0x1209, uint16_t pid = 0x0001, std::string serial = "HID0001");
// Vendor bulk: interface 0, endpoints 0x82 (IN) / 0x02 (OUT), 64 bytes.
probe_desc genericBulkProbe(uint16_t vid = 0x1209, uint16_t pid = 0x0002, std::string serial = "BULK0001");
// CDC ACM serial port ttyACM0 on interface 0.
probe_desc genericSerialProbe(uint16_t vid = 0x1209, uint16_t pid = 0x0003, std::string serial = "SER0001");

// The firmware a probe of this identity runs: the bootloader_model for "Tallvex Bootloader",
// a tallvex3_model for the Tallvex3 and Nimbrel4 families (desc.family), a daplink_model for
// DAPLink (the configuration "CMSIS-DAP v2"), a tallvex2_model for Tallvex2 (PID F11A), a
// cmsisdap_model for Tallvex2 hardware on CMSIS-DAP firmware (PID F156), else a generic_model.
// Models that keep the probe's state (flash, versions, remembered mode) use `state` (a new
// one when null).
std::shared_ptr<firmware_model> familyModel(const probe_desc& desc, std::shared_ptr<probe_state> state = nullptr);

// A probe on the virtual bus with its own firmware model (familyModel, or `model`) and its
// state (the model's, else `state`, else a new one for `desc`).
std::shared_ptr<virtual_probe> makeProbe(probe_desc desc, std::shared_ptr<firmware_model> model = nullptr,
                                         std::shared_ptr<probe_state> state = nullptr);

// A probe with the identity of a device record of the shipped device database and the
// firmware model of that record (familyModel): the in-process twin of plugFamily.
std::shared_ptr<virtual_probe> makeFamilyProbe(const std::string& device, uint16_t pid = 0);

}  // namespace pavix_bench
