// A probe's life across re-enumerations on the in-process bus: into the bootloader with
// 0x82, an image programmed over the wire, the stop bringing back the active application
// with the flashed version, the remembered mode, re-plugs, and faults at each upgrade step.
#include "inproc/inproc_bus.h"
#include "model/bootloader_model.h"
#include "model/families.h"
#include "model/generic_probes.h"
#include "model/tallvex3_model.h"
#include "runner/scenario.h"
#include "vxapp_gen/vxapp_gen.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace pavix_bench;
namespace vx = pavix_test::vxapp;
using std::chrono::milliseconds;

namespace {

constexpr uint16_t Hid = 0xF151, Bulk = 0xF152, Boot = 0xF150, DapLink = 0xF153, Tl2 = 0xF11A;
const std::string Serial = "TL3-B00T";
const milliseconds Wait{3000};

// The host side of one probe's identities, by PID: writes go to the bridge interface (1) of
// an application or the bootloader's only interface, as a report or a 64-byte packet.
struct host {
    inproc_bus bus;
    std::shared_ptr<virtual_probe> first;

    explicit host(uint16_t pid = Hid) {
        probe_desc d = familyProbe(readFamilies(defaultDevdbPath()), "Tallvex3", pid);
        d.serial = Serial;
        d.ports = {1, 4};
        first = makeProbe(d);
        first->state()->setReenumerationDelay(milliseconds(5));
        bus.plug(first);
    }
    std::shared_ptr<virtual_probe> waitFor(uint16_t pid) { return bus.waitFor(Serial, pid, Wait); }
    std::shared_ptr<probe_state> state() { return first->state(); }
    // Whether `p` left the bus within the wait.
    static bool gone(const virtual_probe& p) {
        const auto until = std::chrono::steady_clock::now() + Wait;
        while (p.connected() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(2));
        return !p.connected();
    }

    static bool send(virtual_probe& p, bytes cmd) {
        const bool boot = p.desc().pid == Boot;
        const uint8_t iface = boot ? 0 : 1;
        cmd.resize(64, 0);
        const interface_desc* i = p.desc().findInterface(iface);
        if (i->hid()) return p.hidWrite(iface, cmd);
        for (const auto& e : i->endpoints)
            if (!e.in()) return p.bulkOut(e.address, cmd) == virtual_probe::result::data;
        return false;
    }
    // The answer to `cmd`, or empty when none came within `ms`.
    static bytes exchange(virtual_probe& p, bytes cmd, int ms = 1000) {
        if (!send(p, std::move(cmd))) return {};
        const bool boot = p.desc().pid == Boot;
        const interface_desc* i = p.desc().findInterface(boot ? 0 : 1);
        channel ch = channel::hid(i->number);
        if (!i->hid())
            for (const auto& e : i->endpoints)
                if (e.in()) ch = channel::bulk(e.address);
        bytes out;
        auto r = p.take(ch, out, virtual_probe::clock::now() + milliseconds(ms));
        return r == virtual_probe::result::data ? out : bytes{};
    }
    // Status of a bootloader command, -1 without an answer.
    static int boot(virtual_probe& p, uint8_t code, const bytes& data = {}) {
        bytes a = exchange(p, boot::packet(code, data));
        return a.size() > 1 ? a[1] : -1;
    }
    // Programs every row of `img` as the upgrade does: five send-data packets of 48 bytes, then
    // the program-row packet with array, row and the last 48; EEPROM rows in one.
    static bool program(virtual_probe& p, const vx::image& img) {
        for (const auto& r : img.goodRows()) {
            bytes row = r.data;
            const uint8_t lo = uint8_t(r.rowNumber), hi = uint8_t(r.rowNumber >> 8);
            if (r.arrayId == boot::EepromArray) {
                bytes d{r.arrayId, lo, hi};
                d.insert(d.end(), row.begin(), row.end());
                if (boot(p, boot::ProgramRow, d) != 0) return false;
                continue;
            }
            row.resize(boot::RowSize, 0);
            for (int part = 0; part < 5; ++part)
                if (boot(p, boot::SendData, bytes(row.begin() + part * 48, row.begin() + part * 48 + 48)) != 0) return false;
            bytes d{r.arrayId, lo, hi};
            d.insert(d.end(), row.begin() + 240, row.end());
            if (boot(p, boot::ProgramRow, d) != 0) return false;
        }
        return true;
    }
    // 0x80 of an application: major, minor, build.
    static std::tuple<int, int, int> version(virtual_probe& p) {
        bytes a = exchange(p, {0x80});
        if (a.size() < 12 || a[0] != 0x80) return {-1, -1, -1};
        return {a[2] | a[3] << 8, a[4] | a[5] << 8, a[10] | a[11] << 8};
    }
};

class BootCycle : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::ifstream(defaultDevdbPath()).good()) GTEST_SKIP() << "no device database";
    }
};

}  // namespace

// The whole upgrade at the wire, on both application paths: 0x82 0 brings the bootloader with
// the application's flash; the image goes in while application 1 is active; the stop brings
// back application 0 in the mode it left, reporting the flashed version, same serial and port.
TEST_F(BootCycle, UpgradeReturnsTheApplicationWithTheFlashedVersionInItsMode) {
    for (uint16_t pid : {Hid, Bulk}) {
        SCOPED_TRACE(pid == Hid ? "HID" : "bulk");
        host h(pid);
        EXPECT_EQ(host::version(*h.first), std::make_tuple(2, 1, 100));
        ASSERT_TRUE(host::send(*h.first, {0x82, 0x00}));
        auto boot = h.waitFor(Boot);
        ASSERT_NE(boot, nullptr);
        EXPECT_FALSE(h.first->connected());
        EXPECT_EQ(boot->state(), h.state());
        EXPECT_EQ(boot->desc().ports, h.first->desc().ports);
        auto& fw = boot->modelAs<bootloader_model>();
        EXPECT_EQ(fw.appVersion(0), (boot_version{2, 1, 100}));

        vx::tallvex_options o = vx::appWithRows(3);
        o.major = 4;
        o.minor = 7;
        o.build = 0x0123;
        const vx::image img = vx::tallvexImage(o);
        ASSERT_EQ(host::boot(*boot, boot::SetActive, {1}), 0);
        ASSERT_TRUE(host::program(*boot, img));
        ASSERT_EQ(host::boot(*boot, boot::SetActive, {0}), 0);
        ASSERT_TRUE(host::send(*boot, boot::packet(boot::Stop)));

        auto app = h.waitFor(pid);
        ASSERT_NE(app, nullptr);
        EXPECT_FALSE(boot->connected());
        EXPECT_EQ(app->desc().ports, h.first->desc().ports);
        EXPECT_EQ(host::version(*app), std::make_tuple(4, 7, 0x0123));
        for (const auto& r : img.goodRows()) {
            bytes want = r.data;
            want.resize(boot::RowSize, 0);
            EXPECT_EQ(fw.row(r.arrayId, r.rowNumber), want);
        }
        EXPECT_EQ(h.state()->arrivalLog(), (std::vector<std::string>{"Tallvex Bootloader", pid == Hid
                                                                                              ? "Tallvex3 CMSIS-DAP HID"
                                                                                              : "Tallvex3 CMSIS-DAP BULK"}));
    }
}

// Where the stop and a re-plug lead, from the state's flash and remembered mode.
TEST_F(BootCycle, StopAndReplugStartTheActiveValidApplication) {
    struct row {
        const char* what;
        uint8_t active;
        bool app_valid;
        char generation;
        uint8_t mode;  // remembered, 0: untouched
        bool hold;
        uint16_t expected;
    };
    const row rows[] = {
        {"application 0, remembered HID", 0, true, '3', 0, false, Hid},
        {"application 0, remembered bulk", 0, true, '3', 1, false, Bulk},
        {"application 0, generation-2 image", 0, true, '2', 0, false, Tl2},
        {"application 1", 1, true, '3', 0, false, DapLink},
        {"active application invalid", 0, false, '3', 0, false, Boot},
        {"held in the bootloader", 0, true, '3', 0, true, Boot},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        if (!r.hold) {
            // The stop (which never holds).
            host h;
            auto s = h.state();
            if (r.mode) s->setAppMode(r.mode);
            ASSERT_TRUE(host::send(*h.first, {0x82, 0x00}));
            auto boot = h.waitFor(Boot);
            ASSERT_NE(boot, nullptr);
            auto& fw = boot->modelAs<bootloader_model>();
            fw.setAppVersion(0, {5, 0, 1}, r.generation);
            fw.setActiveApp(r.active);
            if (!r.app_valid) fw.invalidateApp(r.active);
            ASSERT_TRUE(host::send(*boot, boot::packet(boot::Stop)));
            ASSERT_TRUE(h.gone(*boot));
            auto back = h.waitFor(r.expected);
            ASSERT_NE(back, nullptr);
            if (r.expected == Boot) EXPECT_EQ(host::boot(*back, boot::GetVersion), 0);
        }
        {
            // A re-plug of the application.
            host h;
            auto s = h.state();
            if (r.mode) s->setAppMode(r.mode);
            s->setAppVersion(0, {5, 0, 1}, r.generation);
            s->setActiveApp(r.active);
            if (!r.app_valid) {
                std::lock_guard<std::mutex> lock(s->mutex);
                s->flash.erase(probe_state::appMetadataRow(r.active));
            }
            h.first->replug(milliseconds(5), r.hold);
            auto back = h.waitFor(r.expected);
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(back->state(), s);
            EXPECT_EQ(back->desc().serial, Serial);
            EXPECT_EQ(back->desc().ports, h.first->desc().ports);
            EXPECT_THROW(h.first->replug(milliseconds(5)), std::logic_error) << "replug the latest identity";
            EXPECT_EQ(virtual_probe::latest(h.first), back);
        }
    }
}

// 0x82 into a bridging mode changes the mode application 0 returns in; into DAPLink the
// active application; the flash is the same throughout.
TEST_F(BootCycle, ModeSwitchesAreRememberedAcrossTheBootloader) {
    host h;
    ASSERT_TRUE(host::send(*h.first, {0x82, 0x01}));
    auto bulk = h.waitFor(Bulk);
    ASSERT_NE(bulk, nullptr);
    EXPECT_EQ(h.state()->appConfiguration(), "Tallvex3 CMSIS-DAP BULK");
    ASSERT_TRUE(host::send(*bulk, {0x82, 0x00}));
    auto boot = h.waitFor(Boot);
    ASSERT_NE(boot, nullptr);
    ASSERT_TRUE(host::send(*boot, boot::packet(boot::Stop)));
    auto back = h.waitFor(Bulk);
    ASSERT_NE(back, nullptr);

    ASSERT_TRUE(host::send(*back, {0x82, 0x03}));
    ASSERT_NE(h.waitFor(DapLink), nullptr);
    EXPECT_EQ(h.state()->activeApp(), 1);
    // With application 1 invalid the switch to DAPLink is refused and the probe stays.
    host g;
    {
        std::lock_guard<std::mutex> lock(g.state()->mutex);
        g.state()->flash.erase(probe_state::appMetadataRow(1));
    }
    EXPECT_TRUE(host::send(*g.first, {0x82, 0x03}));
    EXPECT_TRUE(g.first->connected());
    EXPECT_EQ(g.first->modelAs<tallvex3_model>().violations().size(), 1u);
    EXPECT_THROW(g.state()->setAppMode(3), std::invalid_argument);
}

// Faults at each step: the probe is gone for good (until re-plugged) or stays and answers
// nothing. A re-plug holding the bootloader brings it back in the bootloader, flash intact.
TEST_F(BootCycle, FaultsAtEachStepThenReplugIntoTheBootloader) {
    struct row {
        const char* what;
        step_fault fault;
        int stop_after;  // bootloader packets the host gets answered before the fault bites
    };
    const row rows[] = {
        {"mode switch", {boot_step::mode_switch, true}, -1},
        {"mode switch, silent", {boot_step::mode_switch, false}, -1},
        {"bootloader arrival", {boot_step::bootloader_arrival, true}, -1},
        {"bootloader arrival, silent", {boot_step::bootloader_arrival, false}, 0},
        {"bootloader open", {boot_step::bootloader_open, true}, 0},
        {"bootloader open, silent", {boot_step::bootloader_open, false}, 0},
        {"set active", {boot_step::command, true, boot::SetActive}, 2},
        {"mid row", {boot_step::mid_row, true}, 5},
        {"verify, silent", {boot_step::verify, false, 0, 1}, 9},
        {"before stop", {boot_step::before_stop, true}, 11},
        {"after stop", {boot_step::after_stop, true}, 11},
        {"after stop, silent", {boot_step::after_stop, false}, 11},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        host h;
        h.state()->inject(r.fault);
        ASSERT_TRUE(host::send(*h.first, {0x82, 0x00}));
        if (r.fault.where == boot_step::mode_switch) {
            if (r.fault.unplug) {
                EXPECT_EQ(h.bus.waitFor(Serial, 0, milliseconds(200)), nullptr);
            } else {
                EXPECT_TRUE(h.first->connected());
                EXPECT_TRUE(host::exchange(*h.first, {0x80}, 100).empty());
            }
        } else if (r.stop_after < 0) {
            EXPECT_EQ(h.bus.waitFor(Serial, 0, milliseconds(200)), nullptr);
        } else {
            auto boot = h.waitFor(Boot);
            ASSERT_NE(boot, nullptr);
            // The upgrade's packets up to the stop: version, metadata, set active 1, one row
            // (5 send-data, program), its checksum, set active 0, stop.
            std::vector<bytes> steps{boot::packet(boot::GetVersion), boot::packet(boot::GetMetadata, {0}),
                                     boot::packet(boot::SetActive, {1})};
            bytes row(boot::RowSize, 0x5A);
            for (int part = 0; part < 5; ++part)
                steps.push_back(boot::packet(boot::SendData, bytes(row.begin() + part * 48, row.begin() + part * 48 + 48)));
            bytes last{0, 0x40, 0};
            last.insert(last.end(), row.begin() + 240, row.end());
            steps.push_back(boot::packet(boot::ProgramRow, last));
            steps.push_back(boot::packet(boot::RowChecksum, {0, 0x40, 0}));
            steps.push_back(boot::packet(boot::SetActive, {0}));
            int answered = 0;
            for (const auto& p : steps) {
                if (host::exchange(*boot, p, 100).empty()) break;
                ++answered;
            }
            EXPECT_EQ(answered, std::min<int>(r.stop_after, int(steps.size())));
            if (answered == int(steps.size())) {
                ASSERT_TRUE(host::send(*boot, boot::packet(boot::Stop)));
                if (r.fault.where == boot_step::after_stop && !r.fault.unplug) {
                    auto app = h.waitFor(Hid);
                    ASSERT_NE(app, nullptr);
                    EXPECT_TRUE(app->silent());
                    EXPECT_TRUE(host::exchange(*app, {0x80}, 100).empty());
                } else {
                    EXPECT_EQ(h.bus.waitFor(Serial, Hid, milliseconds(200)), nullptr);
                }
            }
        }
        EXPECT_EQ(h.state()->pendingFaults(), 0u);
        // Pulled out and plugged in again with the bootloader held: it answers, flash as left.
        const auto flash = h.state()->flashRows();
        auto now = virtual_probe::latest(h.first);
        now->replug(milliseconds(5), true);
        auto boot = h.waitFor(Boot);
        ASSERT_NE(boot, nullptr);
        EXPECT_FALSE(boot->silent());
        EXPECT_EQ(host::boot(*boot, boot::GetVersion), 0);
        EXPECT_EQ(h.state()->flashRows(), flash);
    }
}

// The scenario statements reach the probe's state.
TEST_F(BootCycle, ScenarioSetsModeDelayReplugsAndStepFaults) {
    auto fams = readFamilies(defaultDevdbPath());
    scenario sc = parseScenario("probe tl3 family=Tallvex3 serial=TL3-0009\n"
                                "mode tl3 1\n"
                                "reenumeration tl3 absent=250\n"
                                "replug tl3 after=500 hold\n"
                                "replug tl3 after=900\n"
                                "fault tl3 unplug step=mid_row n=4\n"
                                "fault tl3 silence step=command code=3A\n"
                                "probe boot family=\"Tallvex Bootloader\"\n"
                                "reenumeration boot absent=10\n",
                                fams);
    const auto& tl3 = sc.probes.at(0);
    ASSERT_NE(tl3.state, nullptr);
    EXPECT_EQ(tl3.state->appConfiguration(), "Tallvex3 CMSIS-DAP BULK");
    EXPECT_EQ(tl3.state->reenumerationDelay(), milliseconds(250));
    ASSERT_EQ(tl3.replugs.size(), 2u);
    EXPECT_EQ(tl3.replugs[0].after, milliseconds(500));
    EXPECT_TRUE(tl3.replugs[0].hold);
    EXPECT_FALSE(tl3.replugs[1].hold);
    ASSERT_EQ(tl3.state->faults.size(), 2u);
    EXPECT_EQ(tl3.state->faults[0].where, boot_step::mid_row);
    EXPECT_EQ(tl3.state->faults[0].nth, 4u);
    EXPECT_TRUE(tl3.state->faults[0].unplug);
    EXPECT_EQ(tl3.state->faults[1].code, 0x3A);
    EXPECT_FALSE(tl3.state->faults[1].unplug);
    EXPECT_EQ(sc.probes.at(1).bootloader->state(), sc.probes.at(1).state);
    EXPECT_EQ(sc.probes.at(1).state->reenumerationDelay(), milliseconds(10));

    for (const char* bad : {"probe p family=Tallvex3\nmode p 3\n", "probe p family=Tallvex3\nreplug p after=5 keep\n",
                            "probe p family=Tallvex3\nfault p unplug step=nowhere\n",
                            "probe p family=Tallvex3\nfault p unplug step=command\n",
                            "probe p family=Tallvex3\nfault p crash step=verify\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parseScenario(bad, fams), scenario_error);
    }
}
