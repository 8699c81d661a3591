// Garbled answers at random from a fixed seed: I2C reads of the third-generation probe's
// EEPROM on both USB paths, and row programming of the bootloader. Every call must end with
// the right data or an error code; a call that reports success with wrong data fails the
// test. Each run prints its tally. A few thousand calls here; PAVIX_LONG_SOAK=1 runs ten
// times as many.
#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/database/devicedb_config.h"
#include "DeviceMgr/database/devicedb_device.h"
#include "DeviceMgr/devices/tallvex_bootloader.h"
#include "DeviceMgr/devices/tallvex_bulk.h"
#include "DeviceMgr/devices/tallvex_hid.h"
#include "DeviceMgr/interfaces/tallvex3_i2c_spi_bridge_interface.h"
#include "Platform/interprocess_manager.h"
#include "Platform/pause_scale.h"
#include "inproc/inproc_device.h"
#include "model/bootloader_model.h"
#include "model/families.h"
#include "model/generic_probes.h"
#include "model/tallvex3_model.h"
#include "support/own_host_names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

namespace {

namespace api = morvane::devicemgrapi;
namespace dev = morvane::devices;
using api::devmgr_exception;
using pavix_bench::answer;
using pavix_bench::bytes;

int scaleOfCalls() {
    const char* v = std::getenv("PAVIX_LONG_SOAK");
    return v && std::strcmp(v, "1") == 0 ? 10 : 1;
}

// after_fault: an undisturbed call right after a disturbed one (the bootloader's row buffer
// may still hold the part rows of the call that failed).
enum class fault_kind { none, wait, stale, short_answer, wrong_status, silence, stall, after_fault, count };

const char* kindName(fault_kind k) {
    static const char* const names[] = {"none",         "wait",    "stale", "short",
                                        "wrong status", "silence", "stall", "none, after a failed call"};
    return names[static_cast<int>(k)];
}

// Garbles one answer of the firmware it wraps: the fault armed last applies to the request
// `skip` requests from now. The firmware itself always carries the request out; only what
// the host gets back changes.
class garbler : public pavix_bench::firmware_model {
public:
    explicit garbler(std::shared_ptr<pavix_bench::firmware_model> inner) : m_inner(std::move(inner)) {}

    void arm(fault_kind k, unsigned param, unsigned skip) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_kind = k;
        m_param = param;
        m_skip = skip;
    }
    // Whether the armed fault has been applied to an answer.
    bool fired() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_kind == fault_kind::none;
    }
    void disarm() { arm(fault_kind::none, 0, 0); }

    std::vector<answer> onHidReport(uint8_t iface, const bytes& report) override {
        return garble(m_inner->onHidReport(iface, report), report);
    }
    std::vector<answer> onBulkOut(uint8_t endpoint, const bytes& packet) override {
        return garble(m_inner->onBulkOut(endpoint, packet), packet);
    }

private:
    std::vector<answer> garble(std::vector<answer> out, const bytes& request) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_kind == fault_kind::none || out.empty()) return out;
        if (m_skip > 0) {
            --m_skip;
            return out;
        }
        const fault_kind k = m_kind;
        m_kind = fault_kind::none;
        const uint8_t code = request.empty() ? 0 : request[0];
        answer& last = out.back();
        switch (k) {
        case fault_kind::wait:
            for (unsigned i = 0; i < m_param; ++i) out.insert(out.begin(), answer::data({code, 0x01}));
            break;
        case fault_kind::stale:
            // Answers of another command, e.g. left over from an earlier exchange.
            for (unsigned i = 0; i < m_param; ++i)
                out.insert(out.begin(), answer::data({static_cast<uint8_t>(code ^ 0x08), 0x00, 0xA5, 0x5A}));
            break;
        case fault_kind::short_answer:
            if (last.payload.size() > m_param) last.payload.resize(m_param);
            last.exact = true;
            break;
        case fault_kind::wrong_status:
            if (last.payload.size() > 1) last.payload[1] = static_cast<uint8_t>(m_param);
            break;
        case fault_kind::silence: out.clear(); break;
        case fault_kind::stall:
            out.clear();
            out.push_back(answer{answer::kind::stall, {}, {}, false, nullptr});
            break;
        default: break;
        }
        return out;
    }

    std::shared_ptr<pavix_bench::firmware_model> m_inner;
    mutable std::mutex m_mutex;
    fault_kind m_kind = fault_kind::none;
    unsigned m_param = 0;
    unsigned m_skip = 0;
};

struct tally {
    struct row {
        unsigned calls = 0, correct = 0, wrong = 0;
        std::map<int, unsigned> errors;
    };
    std::map<fault_kind, row> rows;

    void correct(fault_kind k) {
        ++rows[k].calls;
        ++rows[k].correct;
    }
    void error(fault_kind k, int code) {
        ++rows[k].calls;
        ++rows[k].errors[code];
    }
    void wrong(fault_kind k) {
        ++rows[k].calls;
        ++rows[k].wrong;
    }
    unsigned wrongTotal() const {
        unsigned n = 0;
        for (const auto& [k, r] : rows) n += r.wrong;
        return n;
    }
    std::string text(const std::string& title) const {
        std::ostringstream s;
        s << title << "\n";
        for (const auto& [k, r] : rows) {
            s << "  " << kindName(k) << ": calls " << r.calls << ", correct " << r.correct << ", wrong data " << r.wrong
              << ", errors";
            if (r.errors.empty()) s << " none";
            for (const auto& [code, n] : r.errors) s << " [" << code << "]x" << n;
            s << "\n";
        }
        return s.str();
    }
};

// The fault for the next call, drawn from `rng`: most calls undisturbed, silence rare.
struct draw {
    fault_kind kind = fault_kind::none;
    unsigned param = 0;
};

draw drawFault(std::mt19937& rng, bool bootloader) {
    const unsigned roll = rng() % 100;
    draw d;
    if (roll < 50) return d;
    if (roll < 60) d = {fault_kind::wait, 1 + unsigned(rng() % 3)};
    else if (roll < 70) d = {fault_kind::stale, 1 + unsigned(rng() % 2)};
    else if (roll < 80) d = {fault_kind::short_answer, unsigned(rng() % 6)};
    else if (roll < 92) {
        static const uint8_t statuses[] = {0x02, 0x03, 0x04, 0x05, 0x08, 0x0D, 0x80, 0xFF};
        d = {fault_kind::wrong_status, statuses[rng() % sizeof statuses]};
    } else if (roll < 96) d = {fault_kind::stall, 0};
    else d = {fault_kind::silence, 0};
    // The bootloader has no wait answer.
    if (bootloader && d.kind == fault_kind::wait) d.kind = fault_kind::none;
    return d;
}

// A loaded machine may outlast a shortened window: a time-out of an undisturbed call is
// counted, not failed. Anything else it ends with (a halted endpoint, a stale answer taken)
// is a fault of the library.
bool timeOut(const devmgr_exception& e) {
    return e.getErrorCode() == devmgr_exception::ERR_TIMEOUT || std::strstr(e.what(), "Timeout") != nullptr;
}

// ---- I2C reads of the EEPROM ---------------------------------------------------------

enum class path { hid, bulk };

struct eeprom_rig {
    explicit eeprom_rig(path p) : record("Tallvex3") {
        desc = pavix_bench::familyProbe(pavix_bench::readFamilies(pavix_bench::defaultDevdbPath()), "Tallvex3",
                                        p == path::hid ? 0xF151 : 0xF152);
        model = std::make_shared<pavix_bench::tallvex3_model>(&desc);
        content.resize(256);
        // No zero byte: an answer cut short or lost cannot pass for the EEPROM's content.
        for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<unsigned char>(0x11 + i * 7 % 0xE0);
        model->setEeprom(content);
        fw = std::make_shared<garbler>(model);
        probe = pavix_bench::makeProbe(desc, fw);
        usb = std::make_shared<pavix_bench::inproc_usbdevice>(probe, 1);
        auto config = std::make_shared<dev::devicedb_config>(&record, "Tallvex3", "TL3", 0x04B4, desc.pid,
                                                             p == path::hid ? "hid" : "bulk", 1, 0,
                                                             std::map<std::string, std::string>{}, "tallvex3_kits");
        if (p == path::hid) device = std::make_unique<dev::tallvex_hid>(usb, log, config, nullptr);
        else device = std::make_unique<dev::tallvex_bulk>(usb, log, config, nullptr, 0x82, 0x02);
        device->open();
        bridge = std::make_unique<dev::tallvex3_i2c_spi_bridge_interface>(device.get(), 0);
        bridge->enable();
    }

    // Sets the EEPROM's pointer to `offset`, then reads `n` bytes from there.
    bytes read(unsigned char offset, size_t n) {
        bytes pointer{offset};
        bytes acks;
        bool ack = false;
        bridge->i2cSendData(api::i2c_start, api::i2c_no_stop, 0x50, pointer, ack, acks);
        if (!ack) throw devmgr_exception(devmgr_exception::ERR_COMMAND_FAILED, "EEPROM did not acknowledge");
        bytes data(n);
        bridge->i2cReadData(api::i2c_restart, api::i2c_stop, 0x50, data, ack);
        if (!ack) throw devmgr_exception(devmgr_exception::ERR_COMMAND_FAILED, "EEPROM did not acknowledge");
        return data;
    }

    dev::devicedb_device record;
    morvane::logger::logmgr log;
    pavix_bench::probe_desc desc;
    bytes content;
    std::shared_ptr<pavix_bench::tallvex3_model> model;
    std::shared_ptr<garbler> fw;
    std::shared_ptr<pavix_bench::virtual_probe> probe;
    std::shared_ptr<pavix_bench::inproc_usbdevice> usb;
    std::unique_ptr<dev::tallvex_common> device;
    std::unique_ptr<dev::tallvex3_i2c_spi_bridge_interface> bridge;
};

class GarbledEeprom : public ::testing::TestWithParam<path> {};

TEST_P(GarbledEeprom, EveryReadIsRightOrAnError) {
    // Windows of 1/200 of their length (an answer window of 50 ms): silence costs little.
    morvane::platform::scoped_pause_scale fast(5);
    eeprom_rig rig(GetParam());
    std::mt19937 rng(GetParam() == path::hid ? 27 : 2027);
    tally t;
    const int calls = 1500 * scaleOfCalls();
    unsigned undisturbedFailures = 0;
    for (int i = 0; i < calls; ++i) {
        const auto offset = static_cast<unsigned char>(rng() % 200);
        const size_t n = 1 + rng() % 40;
        draw d = drawFault(rng, false);
        // A short answer over HID comes padded to the report size by the channel: the host
        // cannot tell it from an answer of zero bytes, so it is no fault of this path.
        if (GetParam() == path::hid && d.kind == fault_kind::short_answer) d.kind = fault_kind::none;
        // Which packet of the call it hits: the pointer write or the read.
        rig.fw->arm(d.kind, d.param, unsigned(rng() % 2));
        try {
            bytes got = rig.read(offset, n);
            bytes expected(rig.content.begin() + offset, rig.content.begin() + offset + long(n));
            if (got == expected) t.correct(d.kind);
            else {
                t.wrong(d.kind);
                if (t.wrongTotal() <= 3)
                    ADD_FAILURE() << "call " << i << " (" << kindName(d.kind) << ") succeeded with wrong data";
            }
        } catch (const devmgr_exception& e) {
            t.error(d.kind, e.getErrorCode());
            if (d.kind == fault_kind::none && !timeOut(e) && ++undisturbedFailures <= 3)
                ADD_FAILURE() << "call " << i << " without a fault failed: " << e.what();
        }
        rig.fw->disarm();
    }
    std::cout << t.text(std::string("EEPROM reads over ") + (GetParam() == path::hid ? "HID" : "bulk"));
    EXPECT_EQ(t.wrongTotal(), 0u);
    EXPECT_EQ(undisturbedFailures, 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, GarbledEeprom, ::testing::Values(path::hid, path::bulk),
                         [](const auto& info) { return info.param == path::hid ? "Hid" : "Bulk"; });

// ---- bootloader row programming -----------------------------------------------------

struct boot_rig {
    boot_rig() {
        EXPECT_TRUE(hostNames.ok());
        fw = std::make_shared<garbler>(model);
        probe = pavix_bench::makeProbe(
            pavix_bench::familyProbe(pavix_bench::readFamilies(pavix_bench::defaultDevdbPath()), "Tallvex Bootloader"),
            fw);
        usb = std::make_shared<pavix_bench::inproc_usbdevice>(probe, 0, "Tallvex Bootloader");
        auto config = std::make_shared<dev::devicedb_config>(
            nullptr, "Tallvex Bootloader", "TLBOOT", 0x04B4, 0xF150, "hid", 0, 0,
            std::map<std::string, std::string>{{"fw_upgrade", "tallvex3_fw.vxapp"}});
        device = std::make_shared<dev::tallvex_bootloader>(usb, log, config, true);
        try {
            device->open();
        } catch (const devmgr_exception& e) {
            EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_UPGRADE_REQUIRED) << e.what();
        }
        // Application 1 runs while rows of application 0 are written.
        device->bootloaderSetActiveApp(1);
    }
    // The device goes before the lock names it holds its probe's key under.
    ~boot_rig() { device.reset(); }

    pavix_test::own_host_names hostNames{"soak"};
    morvane::logger::logmgr log;
    std::shared_ptr<pavix_bench::bootloader_model> model = std::make_shared<pavix_bench::bootloader_model>();
    std::shared_ptr<garbler> fw;
    std::shared_ptr<pavix_bench::virtual_probe> probe;
    std::shared_ptr<pavix_bench::inproc_usbdevice> usb;
    std::shared_ptr<dev::tallvex_bootloader> device;
};

TEST(GarbledBootloader, EveryProgrammedRowIsRightOrAnError) {
    morvane::platform::scoped_pause_scale fast(5);
    boot_rig rig;
    std::mt19937 rng(4036);
    tally t;
    const int calls = 400 * scaleOfCalls();
    unsigned undisturbedFailures = 0;
    bool previousFailed = false;
    for (int i = 0; i < calls; ++i) {
        // Rows 0x40..0xBF of array 0 belong to application 0.
        const unsigned short row = static_cast<unsigned short>(0x40 + rng() % 0x80);
        bytes data(dev::tallvex_bootloader::FlashRowSize);
        for (auto& b : data) b = static_cast<unsigned char>(1 + rng() % 255);
        const unsigned long address = static_cast<unsigned long>(row) << 16;
        draw d = drawFault(rng, true);
        // Seven packets: six parts, then the row checksum.
        rig.fw->arm(d.kind, d.param, unsigned(rng() % 7));
        // An interrupted row leaves its parts in the bootloader's row buffer, and the
        // protocol has no command to empty it: the next row overflows it, fails once, and
        // the bootloader starts afresh. Counted apart; the call after it must pass again.
        if (d.kind == fault_kind::none && previousFailed) d.kind = fault_kind::after_fault;
        const fault_kind kind = d.kind;
        previousFailed = false;
        try {
            rig.device->bootloaderProgram(address, data);
            rig.device->bootloaderVerify(address, data);
            if (rig.model->row(0, row) == data) t.correct(d.kind);
            else {
                t.wrong(d.kind);
                if (t.wrongTotal() <= 3)
                    ADD_FAILURE() << "row " << std::hex << row << " (" << kindName(d.kind)
                                  << ") programmed and verified with other data in flash";
            }
        } catch (const devmgr_exception& e) {
            t.error(d.kind, e.getErrorCode());
            // Only a disturbed call excuses the next one.
            previousFailed = kind != fault_kind::after_fault;
            if (d.kind == fault_kind::none && !timeOut(e) && ++undisturbedFailures <= 3)
                ADD_FAILURE() << "row " << i << " without a fault failed: " << e.what();
        }
        rig.fw->disarm();
    }
    std::cout << t.text("Bootloader rows programmed and verified");
    EXPECT_EQ(t.wrongTotal(), 0u);
    EXPECT_EQ(undisturbedFailures, 0u);
}

}  // namespace
