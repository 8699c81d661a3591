// renovo --uid-set / --uid-clear where the entry's rows are written to the probe through its
// bootloader: a copy of renovo and the library whose firmware/ holds the database fixture,
// under virtual probes started by pavix-vprobe.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "renovo_run.h"
#include "vxapp_gen/vxapp_gen.h"

namespace {

using namespace renovo_test;
namespace vx = pavix_test::vxapp;

class uid_copy {
public:
    explicit uid_copy(const std::string& database) {
        char dir[] = "/tmp/renovo-uidw-XXXXXX";
        if (!mkdtemp(dir)) return;
        m_dir = dir;
        const std::string exe = PAVIX_RENOVO_PATH;
        const std::string bin = exe.substr(0, exe.rfind('/'));
        const std::string cmd = "cp " + quote(exe) + " " + quote(bin + "/libpavix.so.3") + " " + quote(m_dir) +
                                " && cp -r " + quote(bin + "/firmware") + " " + quote(m_dir + "/firmware");
        if (std::system(cmd.c_str()) != 0) return;
        std::ofstream(m_dir + "/firmware/uiddb.xml") << database;
        m_ok = true;
    }
    ~uid_copy() {
        if (!m_dir.empty()) std::system(("rm -rf " + quote(m_dir)).c_str());
    }
    bool ok() const { return m_ok; }
    std::string program() const { return m_dir + "/renovo"; }

private:
    std::string m_dir;
    bool m_ok = false;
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

Result timedRun(const char* scen, const std::string& program, const std::vector<std::string>& args) {
    const auto t0 = std::chrono::steady_clock::now();
    Result r = run(quote(PAVIX_VPROBE_PATH) + " --quiet " + quote(std::string(PAVIX_E2E_SCENARIOS) + "/" + scen +
                                                                  ".scenario") +
                       " -- ",
                   program, args);
    std::printf("wall time %.2f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return r;
}

// renovo's own lines, in order; the library's lines (ending "\r\n") left out.
std::string commandLines(const std::string& out) {
    std::string kept;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end + 1;
        const std::string line = out.substr(at, end - at);
        if (!(line.size() >= 2 && line[line.size() - 2] == '\r')) kept += line;
        at = end;
    }
    return kept;
}

// hwid 0 fits every probe; the probe's own hardware version is tried by name in the same run.
TEST(RenovoUidWrite, SetWritesTheEntryRows) {
    const uid_copy copy(database("<uid id=\"K\" hwid=\"0\" value=\"" + eepromRows(1) + "\"/>", ""));
    ASSERT_TRUE(copy.ok());
    const std::string name = "Tallvex3 CMSIS-DAP HID-TL3-UIDW1";
    const Result r = timedRun("uidwrite1", copy.program(), {"--uid-set", "K"});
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
    const Result r = timedRun("uidwrite2", copy.program(), {"--uid-clear"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(commandLines(r.out), std::string(Title) + "Device '" + name +
                                       "' opened successfully\nUnique Id update completed successfully\n")
        << r.out;
}

}  // namespace
