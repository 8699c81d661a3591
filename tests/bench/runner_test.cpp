// The scenario runner: its file format, and a whole run with a third-party command.
#include "runner/scenario.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <unistd.h>

using namespace pavix_bench;

namespace {

// Rows that share the family name and product id describe one probe's interfaces. For F151 there
// are three rows numbered 0 to 2, with the serial kind on 2. For F152 there is a single bulk row.
// The tests rely on this layout: pid=f152 picks the bulk row, interfaces=1 drops the tty and
// interfaces=0,2 keeps it.
std::vector<family_config> someFamilies() {
    return {{"Tallvex3", "Tallvex3 CMSIS-DAP HID", 0x04B4, 0xF151, "hid", 0},
            {"Tallvex3", "Tallvex3", 0x04B4, 0xF151, "hid", 1},
            {"Tallvex3", "Tallvex3 USB-UART", 0x04B4, 0xF151, "serial", 2},
            {"Tallvex3", "Tallvex3", 0x04B4, 0xF152, "bulk", 1}};
}

}  // namespace

// One text exercises the whole grammar: full-line and trailing comments, quoted values with
// spaces, hex vid and pid with no prefix, dotted ports, and statements that refer back to a probe
// by its name.
TEST(ScenarioFile, ProbesRepliesFaultsAndTimes) {
    const char* text = R"(# a comment
probe a family=Tallvex3 port=4.2 serial="TL3 0001"
probe b family=Tallvex3 pid=f152
probe c generic=hid vid=1234 pid=beef manufacturer="Acme Labs" after=150   # trailing comment
reply c 84 84 00 07
fault c wait 2
fault c no_answer
unplug a after=500
)";
    scenario sc = parseScenario(text, someFamilies());
    ASSERT_EQ(sc.probes.size(), 3u);
    const auto& a = sc.probes[0];
    EXPECT_EQ(a.desc.vid, 0x04B4);
    EXPECT_EQ(a.desc.pid, 0xF151);
    EXPECT_EQ(a.desc.serial, "TL3 0001");
    // port=4.2 becomes the port path {4, 2}. The tty exists because the F151 rows include a serial
    // interface.
    EXPECT_EQ(a.desc.ports, (std::vector<uint8_t>{4, 2}));
    ASSERT_TRUE(a.desc.tty.has_value());
    // The unplug statement fills unplug_after of the probe it names, while plug_after comes only
    // from after= on the probe line.
    EXPECT_EQ(a.unplug_after.count(), 500);
    EXPECT_EQ(sc.probes[1].desc.pid, 0xF152);
    // With no serial= given, the probe's name becomes its serial.
    EXPECT_EQ(sc.probes[1].desc.serial, "b");
    const auto& c = sc.probes[2];
    EXPECT_EQ(c.desc.vid, 0x1234);
    EXPECT_EQ(c.desc.pid, 0xBEEF);
    EXPECT_EQ(c.desc.manufacturer, "Acme Labs");
    EXPECT_EQ(c.plug_after.count(), 150);
    // A probe that has no unplug statement keeps a negative unplug_after.
    EXPECT_LT(c.unplug_after.count(), 0);
    // Both fault lines are queued on the model and none has been used yet.
    EXPECT_EQ(c.model->pendingFaults(), 2u);
    // Auto-assigned ports never collide with each other.
    EXPECT_NE(sc.probes[1].desc.ports, c.desc.ports);
    // The scripted reply is used after the faults.
    EXPECT_TRUE(c.model->onHidReport(0, {0x84}).size() == 3u);  // two wait answers and the answer
    // The second fault, no_answer, swallows the next request whole.
    EXPECT_TRUE(c.model->onHidReport(0, {0x84}).empty());        // no answer
    // With the faults used up, the reply statement answers. Its four bytes, 84 84 00 07, give a
    // three-byte payload, 84 00 07.
    auto r = c.model->onHidReport(0, {0x84});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].payload, (bytes{0x84, 0x00, 0x07}));
}

TEST(ScenarioFile, ErrorsNameTheLine) {
    struct bad {
        const char* text;
        const char* needle;
    };
    for (const bad& b : {bad{"probe x", "line 1"}, bad{"\nprobe x generic=usb", "line 2"},
                         bad{"probe x generic=hid\nprobe x generic=hid", "declared twice"},
                         bad{"probe x family=Nope", "Nope"}, bad{"fault y wait 1", "unknown probe y"},
                         bad{"probe x generic=hid\nfault x melt", "melt"},
                         bad{"probe x generic=hid port=0", "bad port"},
                         bad{"probe x generic=hid colour=red", "unknown key colour"},
                         bad{"probe x generic=hid family=Tallvex3", "exactly one"},
                         bad{"probe x generic=hid serial=\"open", "quote"}, bad{"jump x", "unknown statement"}}) {
        // A text that parses counts as a failure. An exception of another type escapes the try,
        // and gtest fails the test for it.
        try {
            parseScenario(b.text, someFamilies());
            ADD_FAILURE() << "accepted: " << b.text;
        } catch (const scenario_error& e) {
            EXPECT_NE(std::string(e.what()).find(b.needle), std::string::npos) << e.what();
        }
    }
}

// interfaces= hides the other functions of a probe; the serial port goes with its interface.
TEST(ScenarioFile, InterfacesKeepsOnlyTheListedNumbers) {
    scenario sc = parseScenario("probe a family=Tallvex3 interfaces=1\nprobe b family=Tallvex3 interfaces=0,2\n",
                                someFamilies());
    ASSERT_EQ(sc.probes.size(), 2u);
    const auto& a = sc.probes[0].desc;
    ASSERT_EQ(a.interfaces.size(), 1u);
    EXPECT_EQ(a.interfaces[0].number, 1);
    // Interface 1 alone: the serial interface is dropped, and the tty with it.
    EXPECT_FALSE(a.tty.has_value());
    const auto& b = sc.probes[1].desc;
    ASSERT_EQ(b.interfaces.size(), 2u);
    EXPECT_TRUE(b.findInterface(0) && b.findInterface(2));
    EXPECT_TRUE(b.tty.has_value());
    // An interface number with no matching family row is refused.
    EXPECT_THROW(parseScenario("probe a family=Tallvex3 interfaces=7", someFamilies()), scenario_error);
}

// The family name contains a space, so it is quoted on the probe line. The flash, fault at= and
// corrupt statements below fill the bootloader state.
TEST(ScenarioFile, BootloaderProbesGetAFlashStateAndFaults) {
    const std::vector<family_config> families = {{"Tallvex Bootloader", "Tallvex Bootloader", 0x04B4, 0xF150, "hid", 0}};
    const char* text = R"(probe boot family="Tallvex Bootloader"
flash boot version0=2.5.300 app1=invalid active=1 bootloader=1.9.4
fault boot bad_checksum at=2 code=37
fault boot silence at=40
corrupt boot array=1 row=10 writes=2
)";
    scenario sc = parseScenario(text, families);
    ASSERT_EQ(sc.probes.size(), 1u);
    const auto& p = sc.probes[0];
    // A bootloader probe carries its state in bootloader and leaves model empty, and firmware()
    // hands back the bootloader.
    ASSERT_NE(p.bootloader, nullptr);
    EXPECT_EQ(p.model, nullptr);
    EXPECT_EQ(p.firmware(), p.bootloader);
    auto& fw = *p.bootloader;
    EXPECT_EQ(fw.appVersion(0), (boot_version{2, 5, 300}));
    // version0= alone leaves app 0 valid, while app1=invalid marks only app 1.
    EXPECT_TRUE(fw.appValid(0));
    EXPECT_FALSE(fw.appValid(1));
    EXPECT_EQ(fw.activeApp(), 1);
    // The two fault lines count here; the corrupt statement adds nothing to pendingFaults.
    EXPECT_EQ(fw.pendingFaults(), 2u);
    // GetVersion answers in one packet that reflects bootloader=1.9.4; bytes 9 and 11 are compared
    // with its 4 and 1.
    auto version = fw.onHidReport(0, boot::packet(boot::GetVersion));
    ASSERT_EQ(version.size(), 1u);
    EXPECT_EQ(version[0].payload.at(9), 4);
    EXPECT_EQ(version[0].payload.at(11), 1);

    // Each text is a near miss of the valid one above: flash on a generic probe, reply on a
    // bootloader probe, an unknown fault, silence without at=, active=2, a two-part version, and
    // corrupt without row= and writes=.
    for (const char* bad : {"probe g generic=hid\nflash g active=1", "probe b family=\"Tallvex Bootloader\"\nreply b 38 00",
                            "probe b family=\"Tallvex Bootloader\"\nfault b melt at=1",
                            "probe b family=\"Tallvex Bootloader\"\nfault b silence",
                            "probe b family=\"Tallvex Bootloader\"\nflash b active=2",
                            "probe b family=\"Tallvex Bootloader\"\nflash b version0=1.2",
                            "probe b family=\"Tallvex Bootloader\"\ncorrupt b array=1"}) {
        EXPECT_THROW(parseScenario(bad, families), scenario_error) << bad;
    }
}

#ifdef PAVIX_VPROBE_PATH
// Starts the built runner as a shell command and reads its combined stdout and stderr through a
// pipe. timeout bounds the run to 30 s and kills 5 s after that.
TEST(ScenarioRunner, RunsACommandUnderItsProbesAndReturnsItsStatus) {
    // mkdtemp replaces the XXXXXX in place, which gives each run its own directory.
    char dir[] = "/tmp/pavix-vprobe-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/s.scn";
    // The ofstream temporary is destroyed at the end of this statement, which flushes and closes
    // the file before the runner reads it. Probe two is plugged 100 ms after start, and the
    // command's sleep 0.3 waits past that.
    std::ofstream(file) << "probe one generic=bulk vid=1209 pid=a0a0 serial=RUN-1 port=3.1\n"
                           "probe two generic=serial pid=a0a1 after=100\n";
    // Started plainly: the runner puts itself under the preload.
    const std::string cmd = "timeout -k 5 30 " PAVIX_VPROBE_PATH " --quiet " + file +
                            " -- sh -c 'sleep 0.3; lsusb -d 1209:a0a0 -v 2>/dev/null | grep iSerial; "
                            "ls /dev/ttyACM0; exit 5' 2>&1";
    std::string out;
    // The loop reads until end of file, that is, until the runner and its command have closed the
    // pipe. pclose then returns the wait status.
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::array<char, 512> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
    int status = pclose(f);
    unlink(file.c_str());
    rmdir(dir);
    // The command's exit 5 must come back as the runner's own exit status.
    EXPECT_EQ(WEXITSTATUS(status), 5) << out;
    // lsusb -d 1209:a0a0 selects probe one, whose iSerial line carries RUN-1.
    EXPECT_NE(out.find("RUN-1"), std::string::npos) << out;
    EXPECT_NE(out.find("/dev/ttyACM0"), std::string::npos) << out;
}

// No --quiet here, so the runner's arrival message also reaches the pipe through 2>&1.
TEST(ScenarioRunner, ProbeTakesItsModeSwitchFromACommand) {
    char dir[] = "/tmp/pavix-vprobe-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/s.scn";
    // port=1 is what puts the probe at the sysfs path 1-1 that both checks read.
    std::ofstream(file) << "probe tl3 family=Tallvex3 port=1 serial=RUN-TL3\n"
                           "reenumeration tl3 absent=50\n";
    // The command switches the probe to bulk through its bridge's hidraw node (report ID 0,
    // then 0x82 0x01), then finds the new identity at the same port.
    const std::string cmd = "timeout -k 5 30 " PAVIX_VPROBE_PATH " " + file +
                            " -- sh -c '" PAVIX_BENCH_WRITE_PATH " /dev/hidraw1 00 82 01 && sleep 1; "
                            R"(cat /sys/bus/usb/devices/1-1/idProduct /sys/bus/usb/devices/1-1/serial; exit 7' 2>&1)";
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::array<char, 512> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
    int status = pclose(f);
    unlink(file.c_str());
    rmdir(dir);
    EXPECT_EQ(WEXITSTATUS(status), 7) << out;
    // cat prints idProduct and then serial, one per line, so the new pid f152 and the kept serial
    // appear back to back.
    EXPECT_NE(out.find("f152\nRUN-TL3"), std::string::npos) << out;
    EXPECT_NE(out.find("virtual probe arrived: 04b4:f152 Tallvex3 serial RUN-TL3 at 1-1"), std::string::npos) << out;
}

// A re-plug statement: the probe leaves and comes back held in its bootloader, same port and
// serial, while the command runs.
TEST(ScenarioRunner, ReplugHoldingTheBootloaderWhileACommandRuns) {
    char dir[] = "/tmp/pavix-vprobe-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/s.scn";
    // The probe comes back as product f150 with the same serial. The command's sleep 1 outlasts
    // after=200 plus absent=50.
    std::ofstream(file) << "probe tl3 family=Tallvex3 port=1 serial=RUN-TL3\n"
                           "reenumeration tl3 absent=50\n"
                           "replug tl3 after=200 hold\n";
    const std::string cmd = "timeout -k 5 30 " PAVIX_VPROBE_PATH " " + file +
                            R"( -- sh -c 'sleep 1; cat /sys/bus/usb/devices/1-1/idProduct /sys/bus/usb/devices/1-1/serial; exit 7' 2>&1)";
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::array<char, 512> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
    int status = pclose(f);
    unlink(file.c_str());
    rmdir(dir);
    EXPECT_EQ(WEXITSTATUS(status), 7) << out;
    // f150 is the product id the bootloader family uses in the earlier test.
    EXPECT_NE(out.find("f150\nRUN-TL3"), std::string::npos) << out;
}
#endif
