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

// A debug probe of the foreign vendor bulk kind the libusb backend lists by its IDs alone
// (VID 1366, PID 0101-0108 or 1001-102F; anything else, 0109 say, is not one): one vendor
// interface 0 with bulk endpoints 0x81/0x01, product "J-Link". Its firmware is a
// recording_model (nothing is ever said to it).
probe_desc jlinkProbe(uint16_t pid = 0x0101, std::string serial = "000260001234");
// The wireless WiFi module 04B4:F160 (device record "Selvo WiFi"): one vendor bulk interface
// 0. An empty serial number gives a device without iSerialNumber. Runs a recording_model.
probe_desc wifiModuleProbe(std::string serial = "SVW0001");
// The wireless Bluetooth module 04B4:F170 (device record "Selvo BlueTooth"): a USB-UART on
// interface 0 whose tty is ttyUSB0 (driver usbserial_generic). Runs an hci_model (115200,
// platform id 1 unless changed).
probe_desc bluetoothModuleProbe(std::string serial = "SVB0001");

// The firmware a probe of this identity runs: the bootloader_model for "Tallvex Bootloader",
// a tallvex3_model for the Tallvex3 and Nimbrel4 families (desc.family), a daplink_model for
// DAPLink (the configuration "CMSIS-DAP v2"), a tallvex2_model for Tallvex2 (PID F11A), a
// cmsisdap_model for Tallvex2 hardware on CMSIS-DAP firmware (PID F156), a recording_model
// for the "Selvo WiFi" module and J-Link probes (VID 1366), an hci_model for the
// "Selvo BlueTooth" module, else a generic_model (which loops serial bytes back).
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
