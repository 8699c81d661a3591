#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "renovo_run.h"

namespace {

using namespace renovo_test;

// The README's first command: renovo --device-list under the demo scenario, through the real
// hidapi, libusb and libudev. The unknown device is neither connected nor listed; the
// bootloader shows its active application's version; the second-generation probe answers its
// version command (the model's 1.3).
TEST(EndToEnd, DemoListsTheProbesThroughTheRealBackends) {
    const Result r = run(quote(PAVIX_VPROBE_PATH) + " --quiet " + quote(PAVIX_DEMO_SCENARIO) + " -- ",
                         PAVIX_RENOVO_PATH, {"--device-list"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string out = std::regex_replace(r.out, std::regex("complete [0-9]+ ms"), "complete <ms> ms");
    EXPECT_EQ(out, std::string(Title) +
                       "Info: Start API initialization\r\n"
                       "Info: Connected - Tallvex3 CMSIS-DAP HID-TL3-000123\r\n"
                       "Info: Connected - Tallvex3 Bootloader-BL-000042\r\n"
                       "Info: Connected - Tallvex2-TL2-007\r\n"
                       "Info: Hardware initialization complete <ms> ms\r\n"
                       "Connected supported devices:\n"
                       "\t1: Tallvex3 CMSIS-DAP HID-TL3-000123\tFW Version 2.01.100\n"
                       "\t2: Tallvex3 Bootloader-BL-000042\tFW Version 1.00.1\n"
                       "\t3: Tallvex2-TL2-007\tFW Version 1.03.0\n"
                       "\n");
}

}  // namespace
