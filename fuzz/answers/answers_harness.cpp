/*
 * Drives the device classes against a scripted virtual probe. A scenario picks both the class and
 * the probe description, and a model maker supplies the firmware behind the probe. Each run opens
 * the device, queries and sets what it can, uses every interface the device lists, then closes it.
 * Every device call is wrapped in attempt, so a devmgr_exception from a garbled answer ends only
 * that call; runScenario also catches one thrown by a constructor. runInput takes the scenario
 * from the first input byte and gives the rest to an answer_script. prepareProcess runs from the
 * fuzzer's initialisation and gives this process its own interprocess names.
 */
#include "answers/answers_harness.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/database/devicedb_config.h"
#include "DeviceMgr/database/devicedb_device.h"
#include "DeviceMgr/devices/daplink.h"
#include "DeviceMgr/devices/tallvex2.h"
#include "DeviceMgr/devices/tallvex_bootloader.h"
#include "DeviceMgr/devices/tallvex_bulk.h"
#include "DeviceMgr/devices/tallvex_hid.h"
#include "DeviceMgr/interfaces/i2c_spi_bridge_interface.h"
#include "DeviceMgr/interfaces/power_control_interface.h"
#include "DeviceMgr/interfaces/power_monitor_interface.h"
#include "DeviceMgr/interfaces/usb_bridge_interface.h"
#include "Platform/interprocess_manager.h"
#include "Platform/pause_scale.h"
#include "answers/answer_script.h"
#include "inproc/inproc_device.h"
#include "model/families.h"
#include "model/generic_probes.h"
#include "model/probe_state.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace pavix_fuzz {

namespace api = morvane::devicemgrapi;
namespace dev = morvane::devices;
using api::devmgr_exception;

namespace {

// A device call whose library failure is an expected outcome of a garbled answer.
template <class F>
void attempt(F&& f) {
    // Any exception other than devmgr_exception propagates to the caller.
    try {
        f();
    } catch (const devmgr_exception&) {
    }
}

// Read once, on the first call; every later call returns the same vector.
const std::vector<pavix_bench::family_config>& families() {
    static const auto f = pavix_bench::readFamilies(pavix_bench::defaultDevdbPath());
    return f;
}

// Builds each scenario's description once and caches it; each call returns a copy of the cached
// entry.
pavix_bench::probe_desc descFor(scenario s) {
    static std::map<scenario, pavix_bench::probe_desc> made;
    auto it = made.find(s);
    if (it != made.end()) return it->second;
    pavix_bench::probe_desc d;
    switch (s) {
    // The HID and bulk Tallvex3 variants differ only in the product id passed to familyProbe. The
    // DAP variants reuse these descriptions and differ only inside runTallvex3.
    case scenario::tl3_hid:
    case scenario::tl3_dap_hid: d = pavix_bench::familyProbe(families(), "Tallvex3", 0xF151); break;
    case scenario::tl3_bulk:
    case scenario::tl3_dap_bulk: d = pavix_bench::familyProbe(families(), "Tallvex3", 0xF152); break;
    case scenario::tl2: d = pavix_bench::genericHidProbe(0x04B4, 0xF11A, "TL2FUZZ"); break;
    case scenario::daplink:
        d = pavix_bench::genericBulkProbe(0x04B4, 0xF153, "DLFUZZ");
        d.family = "DAPLink";
        d.manufacturer = "Morvane";
        d.product = "DAPLink CMSIS-DAP";
        d.interfaces = {pavix_bench::bulkInterface(0, "", 0x82, 0x01)};
        break;
    default: d = pavix_bench::familyProbe(families(), "Tallvex Bootloader"); break;
    }
    return made[s] = d;
}

// Every interface the device announces: enabled, asked what it offers, used once, disabled.
void exerciseInterfaces(dev::hwdevice& device) {
    std::vector<api::interface_desc> listed(device.getInterfaceDescriptorList().begin(),
                                            device.getInterfaceDescriptorList().end());
    for (const auto& d : listed) {
        std::shared_ptr<api::interface_base> iface;
        // If getInterface fails, iface stays null and that interface is skipped.
        attempt([&] { iface = device.getInterface(d); });
        if (!iface) continue;
        attempt([&] { iface->enable(); });
        // One interface may implement several of these APIs. Each cast is tried in turn, so it
        // gets the calls of every API it implements.
        if (auto b = std::dynamic_pointer_cast<api::i2c_spi_bridge_interface>(iface)) {
            attempt([&] {
                (void)b->isI2cSupported();
                (void)b->isSpiSupported();
                (void)b->getI2cFreqs();
                (void)b->getSpiFreqs();
            });
            // Each transfer is its own attempt, so a garbled answer to one does not skip the ones
            // after it.
            attempt([&] {
                std::vector<unsigned char> data(4);
                bool ack = false;
                b->i2cReadData(api::i2c_start, api::i2c_stop, 0x50, data, ack);
            });
            attempt([&] {
                std::vector<unsigned char> data{0x00, 0x11, 0x22};
                std::vector<unsigned char> acks;
                bool ack = false;
                b->i2cSendData(api::i2c_start, api::i2c_stop, 0x50, data, ack, acks);
            });
            attempt([&] {
                std::vector<unsigned char> out{0x9F, 0, 0, 0}, in;
                b->spiTransferData(true, true, out, in);
            });
        }
        if (auto m = std::dynamic_pointer_cast<api::power_monitor_interface>(iface)) {
            attempt([&] { (void)m->getVoltage(0); });
        }
        if (auto c = std::dynamic_pointer_cast<api::power_control_interface>(iface)) {
            attempt([&] { (void)c->getLastSetVoltage(0); });
            // The voltage is set before the output is switched on.
            attempt([&] { c->setVoltage(0, 3300); });
            attempt([&] { c->onOff(0, true); });
        }
        if (auto u = std::dynamic_pointer_cast<api::usb_bridge_interface>(iface)) {
            attempt([&] { u->sendData({0x80}); });
        }
        // Runs even when calls above failed, since each of those failures was caught in its own
        // attempt.
        attempt([&] { iface->disable(); });
    }
}

void runTallvex3(scenario s, const std::shared_ptr<pavix_bench::virtual_probe>& probe) {
    // The two flags are independent, and the four Tallvex3 scenarios are their four combinations.
    // For example, tl3_dap_bulk gives hid false and dap true, the name "Tallvex3 CMSIS-DAP BULK"
    // and a tallvex_bulk device.
    const bool hid = s == scenario::tl3_hid || s == scenario::tl3_dap_hid;
    const bool dap = s == scenario::tl3_dap_hid || s == scenario::tl3_dap_bulk;
    dev::devicedb_device record("Tallvex3");
    morvane::logger::logmgr log;
    auto usb = std::make_shared<pavix_bench::inproc_usbdevice>(probe, 1);
    const std::string name = dap ? (hid ? "Tallvex3 CMSIS-DAP HID" : "Tallvex3 CMSIS-DAP BULK") : "Tallvex3";
    // The product id comes from the probe's description, so the config matches whichever of the
    // two ids descFor chose.
    auto config = std::make_shared<dev::devicedb_config>(
        &record, name, "TL3", 0x04B4, probe->desc().pid, hid ? "hid" : "bulk", 1, 0,
        std::map<std::string, std::string>{{"hwid_01", "VX-301-KIT"}}, "tallvex3_kits");
    std::shared_ptr<dev::tallvex_common> device;
    if (hid) device = std::make_shared<dev::tallvex_hid>(usb, log, config, nullptr);
    else device = std::make_shared<dev::tallvex_bulk>(usb, log, config, nullptr, 0x82, 0x02);
    attempt([&] { device->open(); });
    if (!device->isQueried()) attempt([&] { device->open(); });  // a failed query is asked again
    attempt([&] {
        bool on = false;
        unsigned short mv = 0, last = 0;
        device->getPower(on, mv, last);
    });
    // Interfaces are used after the power query. Close runs in its own attempt, so it is still
    // called when open failed.
    exerciseInterfaces(*device);
    attempt([&] { device->close(); });
}

void runTallvex2(const std::shared_ptr<pavix_bench::virtual_probe>& probe) {
    dev::devicedb_device record("Tallvex2");
    morvane::logger::logmgr log;
    auto usb = std::make_shared<pavix_bench::inproc_usbdevice>(probe, 0);
    auto config = std::make_shared<dev::devicedb_config>(&record, "Tallvex2", "TL2", 0x04B4, 0xF11A, "hid", 0, 0);
    auto device = std::make_shared<dev::tallvex2>(usb, log, config);
    attempt([&] { device->open(); });
    attempt([&] {
        bool on = false;
        unsigned short mv = 0, last = 0;
        device->getVoltage(on, mv, last);
    });
    attempt([&] { (void)device->isPowerControlSupported(); });
    // The voltage is set before power is switched on, the same order the EEPROM example uses.
    attempt([&] { device->setVoltage(3300); });
    attempt([&] { device->powerOn(true); });
    exerciseInterfaces(*device);
    attempt([&] { device->close(); });
}

void runDaplink(const std::shared_ptr<pavix_bench::virtual_probe>& probe) {
    dev::devicedb_device record("DAPLink");
    morvane::logger::logmgr log;
    auto usb = std::make_shared<pavix_bench::inproc_usbdevice>(probe, 0);
    auto config = std::make_shared<dev::devicedb_config>(&record, "CMSIS-DAP v2", "DAPLINK", 0x04B4, 0xF153, "bulk",
                                                         0, 0, std::map<std::string, std::string>{}, "tallvex3_kits");
    auto device = std::make_shared<dev::daplink>(usb, log, config, nullptr);
    attempt([&] { device->open(); });
    // Same as for Tallvex3: a second open only when the first left the device unqueried.
    if (!device->isQueried()) attempt([&] { device->open(); });
    exerciseInterfaces(*device);
    attempt([&] { device->close(); });
}

void runBootloader(const std::shared_ptr<pavix_bench::virtual_probe>& probe) {
    morvane::logger::logmgr log;
    // Unlike the other runs, this config has no database device record.
    auto usb = std::make_shared<pavix_bench::inproc_usbdevice>(probe, 0, "Tallvex Bootloader");
    auto config = std::make_shared<dev::devicedb_config>(
        nullptr, "Tallvex Bootloader", "TLBOOT", 0x04B4, 0xF150, "hid", 0, 0,
        std::map<std::string, std::string>{{"fw_upgrade", "tallvex3_fw.vxapp"}});
    auto device = std::make_shared<dev::tallvex_bootloader>(usb, log, config, true);
    attempt([&] { device->open(); });  // always ends asking for the upgrade
    attempt([&] { (void)device->bootloaderGetVersion(); });
    // Asks about application 1 first, then application 0.
    for (unsigned char app : {1, 0}) {
        attempt([&] {
            bool valid = false, active = false;
            device->bootloaderIsAppActiveAndValid(app, valid, active);
        });
    }
    attempt([&] { device->bootloaderSetActiveApp(1); });
    // One row of application 0 in six parts, then its checksum, then an erased row.
    std::vector<unsigned char> row(dev::tallvex_bootloader::FlashRowSize);
    // Each byte is i*7+1 modulo 256: row[0] = 1, row[1] = 8, row[37] = 260 - 256 = 4.
    for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<unsigned char>(i * 7 + 1);
    const unsigned long address = 0x000400000UL;  // array 0, row 0x40
    attempt([&] { device->bootloaderProgram(address, row); });
    attempt([&] { device->bootloaderVerify(address, row); });
    attempt([&] { device->bootloaderProgram(address + 0x10000, std::vector<unsigned char>(row.size(), 0)); });
    attempt([&] {
        // The EEPROM write is followed by a verify with the same 16 bytes of 0x5A.
        device->bootloaderEEPROMProgram(0x4000010000UL, std::vector<unsigned char>(16, 0x5A));
    });
    attempt([&] { device->bootloaderVerify(0x4000010000UL, std::vector<unsigned char>(16, 0x5A)); });
    // Sets the active application back to 0 after the earlier switch to 1, then stops the
    // bootloader.
    attempt([&] { device->bootloaderSetActiveApp(0); });
    attempt([&] { device->bootloaderStop(); });
    attempt([&] { device->close(); });
}

}  // namespace

const char* scenarioName(scenario s) {
    switch (s) {
    case scenario::tl3_hid: return "tl3_hid";
    case scenario::tl3_bulk: return "tl3_bulk";
    case scenario::tl3_dap_hid: return "tl3_dap_hid";
    case scenario::tl3_dap_bulk: return "tl3_dap_bulk";
    case scenario::tl2: return "tl2";
    case scenario::daplink: return "daplink";
    case scenario::bootloader: return "bootloader";
    // Covers count and any value outside the named scenarios.
    default: return "?";
    }
}

void prepareProcess() {
    // Sets the library's pause scale to zero before any device runs.
    morvane::platform::setPauseScale(0);
    // Made once per process under the temp directory, with the process id in the name. Both the
    // lock directory and the semaphore name carry that id, so parallel fuzzing processes do not
    // share them.
    static const std::string dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("pavix-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d.string();
    }();
    morvane::util::interprocess_manager::host_names names;
    names.lockDirectory = dir;
    names.semaphoreName = "pavix-fuzz-" + std::to_string(::getpid());
    morvane::util::interprocess_manager::instance().setHostNames(names);
}

void runScenario(scenario s, const model_maker& make) {
    // make is called once per run with the scenario and its description. A fresh probe_state per
    // run carries nothing over from one input to the next.
    const pavix_bench::probe_desc desc = descFor(s);
    // A state of its own that knows nothing of the device database: reading the database
    // for every probe would cost more than the whole run.
    auto probe = pavix_bench::makeProbe(desc, make(s, desc), std::make_shared<pavix_bench::probe_state>());
    try {
        switch (s) {
        case scenario::tl3_hid:
        case scenario::tl3_bulk:
        case scenario::tl3_dap_hid:
        case scenario::tl3_dap_bulk: runTallvex3(s, probe); break;
        case scenario::tl2: runTallvex2(probe); break;
        case scenario::daplink: runDaplink(probe); break;
        // Bootloader, and any value not named above.
        default: runBootloader(probe); break;
        }
    } catch (const devmgr_exception&) {
        // A constructor that refuses the probe.
    }
}

void runInput(const uint8_t* data, size_t size) {
    // An empty input runs nothing.
    if (size == 0) return;
    // Taking the remainder by count means every byte value names a scenario; larger values wrap
    // around.
    const auto s = static_cast<scenario>(data[0] % static_cast<uint8_t>(scenario::count));
    runScenario(s, [&](scenario, const pavix_bench::probe_desc&) {
        // The script reads the fuzzer's buffer in place, from byte 1 on. The probe that holds it
        // is local to runScenario.
        return std::make_shared<answer_script>(data + 1, size - 1);
    });
}

}  // namespace pavix_fuzz
