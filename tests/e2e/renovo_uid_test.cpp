// renovo's unique-ID commands and --usb-send as a user runs them: a copy of the program whose
// firmware/ holds the test's database, under pavix-vprobe where probes are needed. The whole
// standard output is compared; only measured milliseconds are masked.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "renovo_run.h"
#include "renovo_scenario.h"
#include "support/renovo_copy.h"

namespace {

using namespace renovo_test;

// Hides the measured time in the library's last start-up line so a whole output can be compared
// exactly: "Hardware initialization complete 37 ms" becomes "Hardware initialization complete <ms>
// ms". The expected strings below (Done and those built on it) hold the masked form, so they only
// match after this.
std::string mask(std::string out) {
    return std::regex_replace(out, std::regex("Hardware initialization complete [0-9]+ ms"),
                              "Hardware initialization complete <ms> ms");
}

// A copy of renovo and the library in a temporary directory; its firmware/ holds the shipped
// data files with uiddb.xml (and, when given, uiddb.xsd) replaced. Removed on destruction.
struct uid_copy : renovo_copy {
    // Three schema cases: a null `schema` keeps the shipped uiddb.xsd, a non-empty string replaces
    // it, and an empty string deletes it. The empty case is how
    // MissingOrMalformedSchemaIsAReaderError gets its "missing" run.
    explicit uid_copy(const std::string& database, const char* schema = nullptr) {
        write("uiddb.xml", database);
        if (schema) {
            if (*schema)
                write("uiddb.xsd", schema);
            else
                ::unlink((firmware() + "/uiddb.xsd").c_str());
        }
    }
};

// `rootAttrs` goes into the root tag verbatim, so "" gives a root with no major attribute. `set`
// and `clear` are the inner XML of the two lists; `clear` defaults to empty, which some refusal
// rows depend on.
std::string database(const std::string& rootAttrs, const std::string& set, const std::string& clear = "") {
    return "<?xml version=\"1.0\"?>\n<uiddb " + rootAttrs + ">\n<uids>\n<set>" + set + "</set>\n<clear>" + clear +
           "</clear>\n</uids>\n</uiddb>\n";
}

// An empty prefix runs the copy directly, not under pavix-vprobe. It is used where the run must
// end before any probe is looked for.
Result runNoProbe(const uid_copy& copy, const std::vector<std::string>& args) { return run("", copy.program(), args); }

Result runWith(const char* scen, const std::string& program, const std::vector<std::string>& args) {
    return runUnder(scen, program, args);
}

// The library's lines end in "\r\n" and renovo's in "\n"; the expected outputs keep that
// difference exactly.
const std::string Start = std::string(Title) + "Info: Start API initialization\r\n";
const std::string Done = "Info: Hardware initialization complete <ms> ms\r\n";
const std::string Tl3 = "Tallvex3 CMSIS-DAP HID-TL3-000123";
// The header the library prints when the "one" scenario's single probe, Tl3, is found.
const std::string WithTl3 = Start + "Info: Connected - " + Tl3 + "\r\n" + Done;

// Tests that open a probe use one of their own (scenario, name).
struct own_probe {
    const char* scenario;
    std::string name;
    // Everything the library prints before renovo's own lines when only this probe is connected.
    std::string header() const { return Start + "Info: Connected - " + name + "\r\n" + Done; }
};
const own_probe HwProbe{"uidhw", "Tallvex3 CMSIS-DAP HID-TL3-UIDHW"};
const own_probe EmptyProbe{"uidempty", "Tallvex3 CMSIS-DAP HID-TL3-UIDEMPTY"};
const own_probe SendProbe{"usbsend", "Tallvex3 CMSIS-DAP HID-TL3-USBSEND"};

// The database is read before any library object is made: these never print a library line.
TEST(RenovoUid, DatabaseRefusalsComeBeforeTheLibrary) {
    // The ids are given as b, A, a; the "unknown kit" refusal lists them as "A, a, b", byte order
    // with uppercase first.
    const std::string three = "<uid id=\"b\" value=\"\"/><uid id=\"A\" value=\"\"/><uid id=\"a\" value=\"\"/>";
    struct row {
        const char* what;
        std::string xml;
        std::vector<std::string> args;
        std::string expected;
    } rows[] = {
        {"major 0", database("major=\"0\"", three, three), {"--uid-set", "A"}, "Error: Invalid database version\n"},
        {"no major", database("", three, three), {"--uid-clear"}, "Error: Invalid database version\n"},
        {"hwid 12ab", database("major=\"1\"", "<uid id=\"A\" hwid=\"12ab\"/>"), {"--uid-set", "A"},
         "Error: expected 16 bit hex number, but got '12ab'\n"},
        {"hwid too big", database("major=\"1\"", "", "<uid id=\"A\" hwid=\"0x1FFFF\"/>"), {"--uid-clear"},
         "Error: value is greater than 0xFFFF\n"},
        {"empty set list", database("major=\"1\"", "", three), {"--uid-clear"},
         "Error: Unique Id Set List is empty\n"},
        {"empty clear list", database("major=\"1\"", three), {"--uid-clear"}, "Error: Uid Clear List is empty\n"},
        {"unknown kit", database("major=\"1\"", three), {"--uid-set", "Z"},
         "Error: Passed unsupported kit name 'Z'. Supported kit names: A, a, b\n"},
        {"unknown kit, device named, debug", database("major=\"1\"", three), {"--uid-set", "Z", "X", "--debug"},
         "Error: Passed unsupported kit name 'Z'. Supported kit names: A, a, b\n"},
    };
    // Each row gets a fresh copy, so one row's database never reaches the next. Every refusal
    // still exits 0, and the output must be exactly the title plus one error line, with no library
    // line.
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const uid_copy copy(r.xml);
        ASSERT_TRUE(copy.ok());
        const Result res = runNoProbe(copy, r.args);
        EXPECT_EQ(res.status, 0) << res.out;
        EXPECT_EQ(res.out, std::string(Title) + r.expected);
    }
}

TEST(RenovoUid, ParserFindingsAreShownWithTheirLines) {
    // The uid element sits outside <uids> on the document's third line, so the reader's message
    // must name the file's full path followed by "3:".
    const uid_copy copy("<?xml version=\"1.0\"?>\n<uiddb major=\"1\">\n<uid id=\"A\"/>\n<uids><set/><clear/></uids>\n</uiddb>\n");
    ASSERT_TRUE(copy.ok());
    const Result r = runNoProbe(copy, {"--uid-set", "A"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string head = std::string(Title) + "Error: XML reader initialization failed - Error: " +
                             copy.firmware() + "/uiddb.xml 3:";
    // Only the start of the message is fixed; the parser's wording after the line number is not
    // compared.
    EXPECT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
    // The message ends with an empty line.
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "\n\n") << r.out;
    EXPECT_EQ(r.out.find("Info:"), std::string::npos) << r.out;
}

TEST(RenovoUid, MissingOrMalformedSchemaIsAReaderError) {
    const std::string xml = database("major=\"1\"", "<uid id=\"A\"/>");
    // The second string is a schema cut off mid-element, which must fail in the reader just as a
    // deleted schema does.
    for (const char* schema : {"", "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><xs:element"}) {
        SCOPED_TRACE(*schema ? "malformed" : "missing");
        const uid_copy copy(xml, schema);
        ASSERT_TRUE(copy.ok());
        const Result r = runNoProbe(copy, {"--uid-set", "A"});
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string head = std::string(Title) + "Error: XML reader initialization failed - ";
        EXPECT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
        EXPECT_EQ(r.out.find("Info:"), std::string::npos) << r.out;
    }
}

// Names that mark a probe the unique ID must not be written to are refused before it is opened.
TEST(RenovoUid, ProbeKindsThatAreRefused) {
    // Both lists hold an entry, so --uid-set K and --uid-clear both get as far as the device-name
    // check.
    const uid_copy copy(database("major=\"1\"", "<uid id=\"K\" value=\"\"/>", "<uid id=\"C\" value=\"\"/>"));
    ASSERT_TRUE(copy.ok());
    struct row {
        const char* name;
        std::string lines;
    } rows[] = {
        {"Tallvex Bootloader-X",
         "Set of Unique Id is not allowed in Tallvex Bootloader mode\n"
         "Reconnect kit or perform Tallvex FW update via '--update-tl3' command\n"},
        {"Tallvex2-X", "Set of Unique Id is not allowed for Tallvex2\nPerform Tallvex FW update via '--update-tl3' command\n"},
        {"Tallvex3 DAPLink X",
         "Set of Unique Id is not allowed while in DAPLink mode\nSwitch to Tallvex HID/BULK mode and retry\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each refused name is tried with both commands, and both must print the same two lines,
        // "Set of Unique Id" wording included.
        for (bool set : {true, false}) {
            std::vector<std::string> args = set ? std::vector<std::string>{"--uid-set", "K", r.name}
                                                : std::vector<std::string>{"--uid-clear", r.name};
            // Under "one" only the Tl3 probe is connected; the named probe is refused from its
            // name alone, after the library has started.
            const Result res = runWith("one", copy.program(), args);
            EXPECT_EQ(res.status, 0) << res.out;
            EXPECT_EQ(mask(res.out), WithTl3 + r.lines);
        }
    }
}

TEST(RenovoUid, KitForAnotherHardwareIsRefusedAfterOpening) {
    // hwid 0xFFFE is chosen not to match the probe in "uidhw", so the device opens and the kit is
    // then refused.
    const uid_copy copy(database("major=\"1\"", "<uid id=\"K\" value=\":00000001FF\" hwid=\"0xFFFE\"/>"));
    ASSERT_TRUE(copy.ok());
    const Result r = runWith(HwProbe.scenario, copy.program(), {"--uid-set", "K"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(mask(r.out), HwProbe.header() + "Device '" + HwProbe.name + "' opened successfully\n" +
                               "Error: Passed kit name 'K' does not correspond connected kit\n");
}

TEST(RenovoUid, NoProbeOrNoSupportedProbe) {
    const uid_copy copy(database("major=\"1\"", "<uid id=\"K\" value=\"\"/>"));
    ASSERT_TRUE(copy.ok());
    // Under "none" the library prints no Connected line between its start and its completion line.
    Result r = runWith("none", copy.program(), {"--uid-set", "K"});
    EXPECT_EQ(mask(r.out), Start + Done + "No connected devices\n");
    // Only the presence of the error line is checked; the lines around it are not compared.
    r = runWith("bulk_and_hid", copy.program(), {"--uid-set", "K"});
    EXPECT_NE(r.out.find(
              "Error: Device name should be specified if more than one Tallvex device is connected\n"), std::string::npos) << r.out;
}

// An entry that holds no rows, or rows the XML joined into one line (a literal line break in
// an attribute reads as a blank), must never be reported as written.
TEST(RenovoUid, EmptyOrJoinedValueIsNeverASuccess) {
    // Both values must end in the failure line with no success line anywhere.
    for (const char* value : {"", ":0400000001020304F2\n:00000001FF"}) {
    SCOPED_TRACE(value);
    const uid_copy copy(database("major=\"1\"", std::string("<uid id=\"K\" value=\"") + value + "\"/>"));
    ASSERT_TRUE(copy.ok());
    const Result r = runWith(EmptyProbe.scenario, copy.program(), {"--uid-set", "K"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string tail = "FW update on '" + EmptyProbe.name + "' device failed\n";
    // Guards the substr below, which would throw if the output were shorter than the expected
    // tail.
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    EXPECT_EQ(r.out.find("completed successfully"), std::string::npos) << r.out;
    }
}

TEST(RenovoUsbSend, SendsTheTextAsTyped) {
    const uid_copy copy(database("major=\"1\"", ""));
    ASSERT_TRUE(copy.ok());
    // Each text, "0x" with no digits included, is sent and reported as completed.
    for (const char* text : {"123", "0x123", "0x"}) {
        SCOPED_TRACE(text);
        const Result r = runWith(SendProbe.scenario, copy.program(), {"--usb-send", text});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(mask(r.out), SendProbe.header() + "Device '" + SendProbe.name +
                                   "' opened successfully\nSend USB data completed successfully\n");
    }
    // A non-hex digit is refused only after the device has opened, so the header and the open line
    // still come first.
    const Result bad = runWith(SendProbe.scenario, copy.program(), {"--usb-send", "12G4"});
    EXPECT_EQ(mask(bad.out), SendProbe.header() + "Device '" + SendProbe.name +
                                 "' opened successfully\nSend USB data failed. Error: A passed invalid argument\n");
}

TEST(RenovoUsbSend, TwoProbesNeedAName) {
    const uid_copy copy(database("major=\"1\"", ""));
    ASSERT_TRUE(copy.ok());
    // "bulk_and_hid" connects two probes and no name is given; the absence of "opened" shows the
    // refusal comes before any device is opened.
    const Result r = runWith("bulk_and_hid", copy.program(), {"--usb-send", "01"});
    const std::string tail = "Error: Device name should be specified if more than one Tallvex device is connected\n";
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    EXPECT_EQ(r.out.find("opened"), std::string::npos) << r.out;
}

}  // namespace

namespace {

using namespace renovo_test;

// A probe in its bootloader opens with "firmware upgrade required": the unique-ID commands
// treat that as an open failure, while --usb-send goes on to the write.
TEST(RenovoUid, BootloaderIsNotOpenedForTheUniqueId) {
    const uid_copy copy(database("major=\"1\"", "<uid id=\"K\" value=\":00000001FF\"/>", "<uid id=\"C\" value=\":00000001FF\"/>"));
    ASSERT_TRUE(copy.ok());
    const std::string boot = "Tallvex3 Bootloader-BL-UID42";
    const std::string withBoot = Start + "Info: Connected - " + boot + "\r\n" + Done;
    for (bool set : {true, false}) {
        // --uid-set K and --uid-clear must both stop at the same open failure on the bootloader
        // probe.
        const Result r = runWith("bootloader", copy.program(),
                                 set ? std::vector<std::string>{"--uid-set", "K"} : std::vector<std::string>{"--uid-clear"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(mask(r.out), withBoot + "Cannot open device '" + boot + "'\n");
    }
    const Result r = runWith("bootloader", copy.program(), {"--usb-send", "0102"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The 9 counts the 8 characters of "Device '" plus the closing quote. Only the output up to
    // the quoted name is fixed here, and the find below checks that the open and the send follow.
    EXPECT_EQ(mask(r.out).compare(0, withBoot.size() + 9 + boot.size(), withBoot + "Device '" + boot + "'"), 0)
        << r.out;
    // Whether the send in bootloader mode completes or fails is not fixed; only that it was
    // attempted after the open.
    EXPECT_NE(r.out.find("' opened successfully\nSend USB data "), std::string::npos) << r.out;
}

}  // namespace
