// renovo --device-list over the real hidapi, libusb and libudev, with virtual probes started
// by pavix-vprobe. The whole standard output is compared, the library's Info lines included;
// only the measured milliseconds (and the host path inside one error text) are masked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "renovo_rig.h"
#include "renovo_scenario.h"
#include "vxapp_gen/vxapp_gen.h"

namespace {

using namespace renovo_test;

std::string mask(const std::string& out) {
    return std::regex_replace(maskTimes(out), std::regex("Error: Error =  [^\r\n]*\r\n"),
                              "Error: Error =  <text>\r\n");
}

std::string withoutDebugLines(const std::string& out) {
    std::string kept;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end + 1;
        if (out.compare(at, 7, "Debug: ") != 0) kept += out.substr(at, end - at);
        at = end;
    }
    return kept;
}

Result list(const char* scen, const std::string& program = PAVIX_RENOVO_PATH, bool debug = false) {
    std::vector<std::string> args{"--device-list"};
    if (debug) args.push_back("--debug");
    return runUnder(scen, program, args);
}

const std::string Start = std::string(Title) + "Info: Start API initialization\r\n";
const std::string Done = "Info: Hardware initialization complete <ms> ms\r\n";
std::string connected(const std::string& name) { return "Info: Connected - " + name + "\r\n"; }

const std::string Tl3 = "Tallvex3 CMSIS-DAP HID-TL3-000123";
const std::string Tl3Listing = "Connected supported devices:\n\t1: " + Tl3 + "\tFW Version 1.02.3\n\n";

TEST(RenovoDeviceList, NoProbe) {
    const Result r = list("none");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(mask(r.out), Start + Done + "No connected devices\n");
}

TEST(RenovoDeviceList, OneProbePadsTheMinorNumber) {
    const Result r = list("one");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(mask(r.out), Start + connected(Tl3) + Done + Tl3Listing);
}

TEST(RenovoDeviceList, DebugAddsOnlyDebugLines) {
    const Result r = list("one", PAVIX_RENOVO_PATH, true);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\r\nDebug: "), std::string::npos) << r.out;
    EXPECT_EQ(mask(withoutDebugLines(r.out)), Start + connected(Tl3) + Done + Tl3Listing);
}

TEST(RenovoDeviceList, SecondGenerationCmsisDapProbeIsNotShown) {
    const Result r = list("with_tl2_dap");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(mask(r.out), Start + connected(Tl3) + connected("Tallvex2 CMSIS-DAP HID-TL2-000007") + Done +
                               Tl3Listing);
}

TEST(RenovoDeviceList, OnlyAHiddenProbeIsNoSupportedDevice) {
    const Result r = list("tl2_dap_only");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(mask(r.out),
              Start + connected("Tallvex2 CMSIS-DAP HID-TL2-000007") + Done + "No connected supported devices\n");
}

TEST(RenovoDeviceList, BulkProbesComeFirstAndAreNumberedInOrder) {
    const Result r = list("bulk_and_hid");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string bulk = "Tallvex3 CMSIS-DAP BULK-TL3-BULK", hid = "Tallvex3 CMSIS-DAP HID-TL3-HID";
    EXPECT_EQ(mask(r.out), Start + connected(bulk) + connected(hid) + Done + "Connected supported devices:\n\t1: " +
                               bulk + "\tFW Version 2.10.7\n\t2: " + hid + "\tFW Version 1.02.3\n\n");
}

// The plain bridge interface alone is not admitted by the updater's family mask.
TEST(RenovoDeviceList, BridgeInterfaceAloneIsNoDevice) {
    const Result r = list("bridge_only");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(mask(r.out), Start + Done + "No connected devices\n");
}

// All-zero firmware numbers are a version never read: no tab, no "FW Version 0.00.0".
TEST(RenovoDeviceList, ZeroFirmwareHasNoVersionColumn) {
    const Result r = list("fw_zero");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(mask(r.out), Start + connected(Tl3) + Done + "Connected supported devices:\n\t1: " + Tl3 + "\n\n");
}

// Another program holds the probe: renovo cannot open it, reads no version and keeps the tab
// before the empty version text. This process plays the other program by holding the probe's
// host-wide lock file the way the library does (an exclusive flock on its name in /tmp).
TEST(RenovoDeviceList, ProbeHeldByAnotherProcessHasAnEmptyVersion) {
    const std::string name = "Tallvex3 CMSIS-DAP HID-TL3-HELD";
    const std::string path = "/tmp/pavix_interprocess_" + name + ".lock";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the probe's lock is taken already";
    const Result r = list("held");
    ::unlink(path.c_str());
    ::close(fd);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(mask(r.out),
              Start + connected(name) + Done + "Connected supported devices:\n\t1: " + name + "\t\n\n");
}

// A newer image beside the program and a probe speaking bridge protocol 1: opening it for the
// version logs the library's warning, which therefore comes before the listing's header.
TEST(RenovoDeviceList, NewerImageWarnsAboutHidBridgingBeforeTheListing) {
    pavix_test::vxapp::firmware_folder folder;
    pavix_test::vxapp::tallvex_options newer;
    newer.major = 3;
    newer.minor = 0;
    folder.store(pavix_test::vxapp::tallvexImage(newer), "fw_upgrade", "tallvex3");
    const renovo_copy copy(folder.path());
    ASSERT_TRUE(copy.ok());
    const Result r = list("one", copy.program());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(mask(r.out), Start + connected(Tl3) + Done + "Warning: The " + Tl3 +
                               " device supports bridging over HID protocol only. The data transfer rate will be "
                               "significantly higher if you upgrade to the newer firmware version with USB Bulk "
                               "bridging enabled.\r\n" +
                               Tl3Listing);
}

// A copy whose firmware/ lacks the device database.
TEST(RenovoDeviceList, MissingDeviceDatabaseIsAnInitializationError) {
    const renovo_copy copy{renovo_copy::empty_firmware{}};
    ASSERT_TRUE(copy.ok());
    const Result r = list("one", copy.program());
    EXPECT_EQ(r.status, 0) << r.out;
    // The database is read when the device manager is made, before "Start API initialization".
    EXPECT_EQ(mask(r.out), std::string(Title) + "Error: Error =  <text>\r\nInitialization Error\n");
}

}  // namespace
