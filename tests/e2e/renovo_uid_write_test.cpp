// renovo --uid-set / --uid-clear where the entry's rows are written to the probe through its
// bootloader: a copy of renovo and the library whose firmware/ holds the database fixture,
// under virtual probes started by pavix-vprobe.
#include <gtest/gtest.h>

#include <string>

#include "renovo_rig.h"
#include "renovo_scenario.h"
#include "vxapp_gen/vxapp_gen.h"

namespace {

using namespace renovo_test;
namespace vx = pavix_test::vxapp;

// A copy of renovo whose firmware/ holds the shipped data files with uiddb.xml replaced.
struct uid_copy : renovo_copy {
    explicit uid_copy(const std::string& database) { write("uiddb.xml", database); }
};

// Two EEPROM rows as the value's lines, separated the way XML keeps a line break.
std::string eepromRows(std::uint8_t seed) {
    vx::image img;
    for (std::uint16_t r = 1; r <= 2; ++r) {
        vx::row row{0x40, r, std::vector<std::uint8_t>(16)};
        for (std::size_t i = 0; i < row.data.size(); ++i) row.data[i] = static_cast<std::uint8_t>(seed + r * 16 + i);
        img.add(row);
    }
    std::string text = img.text();
    text.erase(0, text.find('\n') + 1);  // no image header: the command supplies its own
    std::string value;
    for (char c : text) value += c == '\n' ? std::string("&#10;") : std::string(1, c);
    return value;
}

std::string database(const std::string& set, const std::string& clear) {
    return "<?xml version=\"1.0\"?>\n<uiddb major=\"1\">\n<uids>\n<set>" + set + "</set>\n<clear>" + clear +
           "</clear>\n</uids>\n</uiddb>\n";
}

// hwid 0 fits every probe; the probe's own hardware version is tried by name in the same run.
TEST(RenovoUidWrite, SetWritesTheEntryRows) {
    const uid_copy copy(database("<uid id=\"K\" hwid=\"0\" value=\"" + eepromRows(1) + "\"/>", ""));
    ASSERT_TRUE(copy.ok());
    const std::string name = "Tallvex3 CMSIS-DAP HID-TL3-UIDW1";
    const Result r = timedRunUnder("uidwrite1", copy.program(), {"--uid-set", "K"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(commandLines(r.out), std::string(Title) + "Device '" + name +
                                       "' opened successfully\nUnique Id update completed successfully\n")
        << r.out;
}

// The clear writes the smallest clear id's rows (ids compare byte-wise: "A" before "b").
TEST(RenovoUidWrite, ClearWritesTheSmallestClearEntry) {
    const uid_copy copy(database("<uid id=\"K\" value=\"" + eepromRows(1) + "\"/>",
                                 "<uid id=\"b\" value=\"\"/><uid id=\"A\" value=\"" + eepromRows(9) + "\"/>"));
    ASSERT_TRUE(copy.ok());
    const std::string name = "Tallvex3 CMSIS-DAP HID-TL3-UIDW2";
    const Result r = timedRunUnder("uidwrite2", copy.program(), {"--uid-clear"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(commandLines(r.out), std::string(Title) + "Device '" + name +
                                       "' opened successfully\nUnique Id update completed successfully\n")
        << r.out;
}

}  // namespace
