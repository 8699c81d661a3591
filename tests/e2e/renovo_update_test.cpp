// renovo --update-tl3/--update-tl2 (one device and "all") and --mode as a user runs them: a
// copy of the program and the library in a directory of its own whose firmware/ holds the
// device database and a generated image, under virtual probes started by pavix-vprobe.
// renovo's own lines end in "\n", the library's in "\r\n": the command lines are compared in
// full and in order, library lines only where a case names one.
#include <gtest/gtest.h>

#include <string>

#include "renovo_rig.h"
#include "renovo_scenario.h"
#include "vxapp_gen/vxapp_gen.h"

namespace {

using namespace renovo_test;
namespace vx = pavix_test::vxapp;

// A firmware folder with the shipped database and, unless told otherwise, a small image of
// version 4.05.6.
struct update_rig {
    explicit update_rig(bool withImage = true) {
        if (withImage) {
            vx::tallvex_options o = vx::appWithRows(3);
            o.major = 4;
            o.minor = 5;
            o.build = 6;
            folder.store(vx::tallvexImage(o));
        }
    }
    Result run(const char* scen, const std::vector<std::string>& args) {
        return timedRunUnder(scen, copy.program(), args);
    }
    vx::firmware_folder folder;
    renovo_copy copy{folder.path()};
};

// Each test that opens a probe has one of its own: probes are locked host-wide by name.
std::string tl3(const char* serial) { return std::string("Tallvex3 CMSIS-DAP HID-") + serial; }

TEST(RenovoUpdate, OneProbeIsUpdated) {
    update_rig rig;
    ASSERT_TRUE(rig.copy.ok());
    const std::string T = tl3("TL3-UPD1");
    const Result r = rig.run("upd_one", {"--update-tl3"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(commandLines(r.out),
              std::string(Title) + "Device '" + T + "' opened successfully\nFW update completed successfully\n")
        << r.out;
    EXPECT_NE(r.out.find("Info: Upgrade completed \r\n"), std::string::npos) << r.out;
}

TEST(RenovoUpdate, DebugGivesTheSameCommandLines) {
    update_rig rig;
    ASSERT_TRUE(rig.copy.ok());
    const std::string T = tl3("TL3-UPD2");
    const Result r = rig.run("upd_debug", {"--update-tl3", "--debug"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(commandLines(r.out),
              std::string(Title) + "Device '" + T + "' opened successfully\nFW update completed successfully\n")
        << r.out;
}

TEST(RenovoUpdate, MissingImageFailsTheUpdate) {
    update_rig rig(false);
    ASSERT_TRUE(rig.copy.ok());
    const std::string T = tl3("TL3-UPD3");
    const Result r = rig.run("upd_noimage", {"--update-tl3"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(commandLines(r.out),
              std::string(Title) + "Device '" + T + "' opened successfully\nFW update on '" + T + "' device failed\n")
        << r.out;
}

// Failures found before anything is opened or written: one table, the whole command output.
struct RefusalCase {
    const char* scenario;
    std::vector<std::string> args;
    std::string lines;
};

class RenovoUpdateRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RenovoUpdateRefusal, CommandLines) {
    const RefusalCase& c = GetParam();
    update_rig rig;
    ASSERT_TRUE(rig.copy.ok());
    const Result r = rig.run(c.scenario, c.args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(commandLines(r.out), std::string(Title) + c.lines) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RenovoUpdateRefusal,
    ::testing::Values(
        RefusalCase{"bulk_and_hid", {"--update-tl3"},
                    "Error: Device name should be specified if more than one Tallvex device is connected\n"},
        RefusalCase{"one", {"--update-tl3", "X"}, "Device 'X' is not found\n"},
        RefusalCase{"none", {"--update-tl3"}, "No connected devices\n"},
        RefusalCase{"none", {"--update-tl3", "all"}, "No connected devices\n"},
        RefusalCase{"tl2_dap_only", {"--update-tl3"}, "No connected supported devices\n"}));

// The second-generation CMSIS-DAP probe does not count when the single device is chosen.
TEST(RenovoUpdate, HiddenSecondGenerationProbeLeavesTheOtherChosen) {
    update_rig rig;
    ASSERT_TRUE(rig.copy.ok());
    const std::string T = tl3("TL3-UPD6");
    const Result r = rig.run("upd_tl2dap", {"--update-tl3"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(commandLines(r.out),
              std::string(Title) + "Device '" + T + "' opened successfully\nFW update completed successfully\n")
        << r.out;
}

TEST(RenovoUpdate, AllUpdatesAndListsTheNewVersion) {
    update_rig rig;
    ASSERT_TRUE(rig.copy.ok());
    const std::string T = tl3("TL3-UPD4");
    const Result r = rig.run("upd_all", {"--update-tl3", "all"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(commandLines(r.out), std::string(Title) + "\nUpdating FW on '" + T + "'\nFW update on " + T +
                                       " completed successfully\n\nFW update operation has been completed "
                                       "successfully.\nUpdated device list:\nConnected supported devices:\n\t1: " +
                                       T + "\tFW Version 4.05.6\n\n")
        << r.out;
}

TEST(RenovoUpdate, AllWithAMissingImageFailsAndStillLists) {
    update_rig rig(false);
    ASSERT_TRUE(rig.copy.ok());
    const std::string T = tl3("TL3-UPD5");
    const Result r = rig.run("upd_allfail", {"--update-tl3", "all"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(commandLines(r.out), std::string(Title) + "\nUpdating FW on '" + T + "'\nError: FW update on '" + T +
                                       "' device failed. Upcoming updates are aborted\n\nFW update operation has "
                                       "been failed.\nConnected supported devices:\n\t1: " +
                                       T + "\tFW Version 1.02.3\n\n")
        << r.out;
}

TEST(RenovoUpdate, BootloaderIsUpdated) {
    update_rig rig;
    ASSERT_TRUE(rig.copy.ok());
    const Result r = rig.run("upd_boot", {"--update-tl3"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(commandLines(r.out), std::string(Title) +
                                       "Device 'Tallvex3 Bootloader-BL-UPD7' opened successfully\nFW update "
                                       "completed successfully\n")
        << r.out;
}

TEST(RenovoMode, UnknownModeListsTheModesWithoutALibraryObject) {
    update_rig rig;
    ASSERT_TRUE(rig.copy.ok());
    const Result r = rig.run("one", {"--mode", "foo"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, std::string(Title) +
                         "Error: Invalid argument. 'foo' mode is not supported\nSupported modes are: tl3-bootloader, "
                         "tl3-bulk, tl3-daplink, tl3-hid, \n");
}

// Upper case selects the mode; a byte above 0x7f goes through the lower-casing unharmed.
TEST(RenovoMode, ModeIsMatchedWithoutCaseAndHighBytesAreSafe) {
    update_rig rig;
    ASSERT_TRUE(rig.copy.ok());
    const Result r = rig.run("mode_bulk", {"--mode", "TL3-Bulk"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(commandLines(r.out), std::string(Title) + "Mode switch completed successfully\n") << r.out;
    const Result h = rig.run("none", {"--mode", "tl3-\xC4\xB0"});
    EXPECT_EQ(h.status, 0) << h.out;
    EXPECT_EQ(h.out, std::string(Title) + "Error: Invalid argument. 'tl3-\xC4\xB0' mode is not supported\nSupported "
                                          "modes are: tl3-bootloader, tl3-bulk, tl3-daplink, tl3-hid, \n");
}

}  // namespace
