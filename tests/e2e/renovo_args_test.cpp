// renovo's argument checks: none of these forms may create the library object, so none prints
// "Info: Start API initialization". Texts are the program's documented ones, byte for byte.
#include <gtest/gtest.h>

#include "renovo_run.h"

namespace {

using namespace renovo_test;

// The help text, tab for tab. The cases with no arguments, with "--help" alone and with "--help"
// followed by other words all expect exactly this after the title, so any change to the program's
// layout must be copied here.
const std::string HelpText =
    "Supported command line parameters:\n"
    "\n\t--help\t\t\t\tDisplays this info\n"
    "\n\t--device-list\t\t\tDisplays list of connected devices\n"
    "\n\t--update-tl3  [device-name|all]\tUpdates FW of the device with specified name to Tallvex3\n"
    "\t\t\t\t\tDevice name is taken from the '--device-list' command\n"
    "\n\t--update-tl2  [device-name|all]\tUpdates FW of the device with specified name to Tallvex2\n"
    "\t\t\t\t\tDevice name is taken from the '--device-list' command\n"
    "\n\t--mode <mode> [device-name]\tSwitches mode of the Tallvex3 device with specified name\n"
    "\t\t\t\t\tSupported modes are: 'tl3-hid', 'tl3-bulk', 'tl3-bootloader', 'tl3-daplink'\n"
    "\t\t\t\t\tOn Windows hosts 'tl3-bulk' mode cannot support simultaneous I2C/SPI bridging\n"
    "\t\t\t\t\t(e.g. for Tactiva tuning) - switch to 'tl3-hid' instead\n"
    "\n\tNote:\n"
    "\t\t\t\t\tThe device-name argument can be skipped if only one Tallvex device\n"
    "\t\t\t\t\tis connected to the host.\n"
    "\t\t\t\t\tTo update FW of all the connected Tallvex devices use 'all' specifier\n"
    "\n";

// One shared text for every form with a wrong word count, including "--mode" with no words after
// it; SeeHelp comes from renovo_run.h unchanged.
const std::string TooMany = std::string("Error: Too many arguments. ") + SeeHelp + "\n";

// One table row: the words passed to renovo after the program path, and what standard output must
// hold once the title is taken off.
struct ArgCase {
    const char* label;
    std::vector<std::string> args;
    // Holds the whole remainder, line ends included, because the test compares it for equality
    // rather than searching in it.
    std::string rest;  // stdout after the title
};

// Lets gtest print a failing parameter by its label instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const ArgCase& c) { return os << c.label; }

class RenovoArguments : public ::testing::TestWithParam<ArgCase> {};

// Status 0 is expected even for the error texts, so a failing argument check shows only in the
// output, never in the exit status.
TEST_P(RenovoArguments, PrintsTitleThenTheExpectedTextAndExitsWithZero) {
    const ArgCase& c = GetParam();
    // The empty first argument starts renovo with no launcher in front, so no virtual probe is
    // present while the arguments are checked.
    const Result r = run("", PAVIX_RENOVO_PATH, c.args);
    EXPECT_EQ(r.status, 0) << r.out;
    // Comparing the whole output is what enforces the file's rule: an "Info: Start API
    // initialization" line anywhere would break the equality.
    EXPECT_EQ(r.out, Title + c.rest);
}

// The lambda names each test after its label, so labels must stay unique and use only letters,
// digits and underscores, as gtest requires of parameter names.
INSTANTIATE_TEST_SUITE_P(
    Table, RenovoArguments,
    ::testing::Values(
        ArgCase{"NoArguments", {}, HelpText},
        ArgCase{"Help", {"--help"}, HelpText},
        ArgCase{"HelpIgnoresTheRest", {"--help", "x", "y"}, HelpText},
        ArgCase{"DebugAloneIsNoCommand", {"--debug"},
                std::string("Error: Unrecognized command '--debug'. ") + SeeHelp + "\n"},
        ArgCase{"EmptyCommand", {""}, std::string("Error: Unrecognized command ''. ") + SeeHelp + "\n"},
        ArgCase{"DeviceListWithAWord", {"--device-list", "x"}, TooMany},
        // "--debug" counts once as the modifier; the second one is a surplus word.
        ArgCase{"DeviceListDebugTwice", {"--device-list", "--debug", "--debug"}, TooMany},
        ArgCase{"UpdateTl2TwoWords", {"--update-tl2", "a", "b"}, TooMany},
        ArgCase{"ModeAlone", {"--mode"}, TooMany},
        ArgCase{"ModeThreeWords", {"--mode", "a", "b", "c"}, TooMany},
        ArgCase{"UpdateTl3EmptyName", {"--update-tl3", ""},
                "Error: Invalid arguments. Incorrect device name passed.\n"},
        ArgCase{"UidSetWithoutKit", {"--uid-set"},
                "Error: Invalid arguments. Use the following command line to set unique id "
                "'--uid-set <kit-name> [device-name]'\n"},
        ArgCase{"UidClearTwoWords", {"--uid-clear", "a", "b"},
                "Error: Invalid arguments. Use the following command line to clear unique id "
                "'--uid-clear [device-name]'\n"},
        ArgCase{"UsbSendWithoutData", {"--usb-send"},
                "Error: Invalid arguments. Use the following command line to send usb data "
                "'--usb-send <data-to-send-in-hex> [device-name]'\n"}),
    [](const ::testing::TestParamInfo<ArgCase>& info) { return std::string(info.param.label); });

}  // namespace
