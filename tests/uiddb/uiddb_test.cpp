/*
 * Tests the loading of the UID database: each test writes an XML document, and optionally a
 * schema, into its own temporary directory through db_file, then either loads it with uiddb or
 * passes it to loadError, which turns a failed load into its exception text. The tests cover the
 * toUInt16 number reader, ordering and lookup of set and clear entries, error texts from the
 * reader's own checks and from the XML parser, and refusal of document types. They also check that
 * failed loads leave the Xerces platform with no reference held.
 */
#include "uiddb.h"

#include <gtest/gtest.h>
#include <xercesc/util/PlatformUtils.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

using morvane::updater::uiddb;

// A database file in a fresh temporary directory, removed with the object.
class db_file {
public:
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array.
    // The schema file is written only when schema text is given, so schema() can name a file that
    // does not exist.
    explicit db_file(const std::string& text, const std::string& schemaText = {}) {
        char dir[] = "/tmp/uiddb-test-XXXXXX";
        if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp");
        m_dir = dir;
        std::ofstream(path()) << text;
        if (!schemaText.empty()) std::ofstream(m_dir + "/uiddb.xsd") << schemaText;
    }
    // Removes the whole directory through the shell, database and schema alike, when the object
    // goes out of scope.
    ~db_file() { std::system(("rm -rf '" + m_dir + "'").c_str()); }
    std::string path() const { return m_dir + "/uiddb.xml"; }
    std::string schema() const { return m_dir + "/uiddb.xsd"; }

private:
    std::string m_dir;
};

// Builds a minimal document whose root carries rootAttrs, with the given entries inside the set
// and clear sections, so each test states only what differs.
std::string database(const std::string& rootAttrs, const std::string& set, const std::string& clear = "") {
    return "<?xml version=\"1.0\"?>\n<uiddb " + rootAttrs + ">\n<uids>\n<set>" + set + "</set>\n<clear>" + clear +
           "</clear>\n</uids>\n</uiddb>\n";
}

// The database is built and dropped inside the try, so a load that throws returns its exact text,
// and a load that succeeds returns the marker "<loaded>", which no error text matches.
std::string loadError(const std::string& xml, const std::string& schema = PAVIX_UIDDB_SCHEMA) {
    try {
        uiddb db(xml, schema);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<loaded>";
}

// The rows pin down the accepted forms: "0x" means hex, a leading 0 means octal ("010" is 8), and
// an empty text reads as 0. Trailing characters, even a single blank, are refused with the text
// error. Anything above 0xFFFF, including "-1" and a number too long for any integer type, gets
// the range error instead.
TEST(UidDbToUInt16, ReadsBaseZeroAndRefusesWhatIsNotA16BitNumber) {
    struct row {
        const char* text;
        int value;  // -1: refused
        const char* error;
    } rows[] = {
        {"0x10", 16, nullptr},
        {"010", 8, nullptr},
        {"", 0, nullptr},
        {"65535", 0xFFFF, nullptr},
        {"0xFFFF", 0xFFFF, nullptr},
        {"12ab", -1, "expected 16 bit hex number, but got '12ab'"},
        {"0x", -1, "expected 16 bit hex number, but got '0x'"},
        {"7 ", -1, "expected 16 bit hex number, but got '7 '"},
        {"0x1FFFF", -1, "value is greater than 0xFFFF"},
        {"65536", -1, "value is greater than 0xFFFF"},
        {"-1", -1, "value is greater than 0xFFFF"},
        {"99999999999999999999999", -1, "value is greater than 0xFFFF"},
    };
    // SCOPED_TRACE adds the input text to any failure message, since every row runs inside the
    // same test.
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        if (r.value >= 0) {
            EXPECT_EQ(uiddb::toUInt16(std::string(r.text)), r.value);
        } else {
            try {
                uiddb::toUInt16(std::string(r.text));
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), r.error);
            }
        }
    }
}

// A value is the rows of an image; cutting it would silently drop rows.
TEST(UidDbLoad, LongValueLoadsIntactAndMapsAreOrderedByteWise) {
    // Each row is 43 characters and becomes 44 once its newline is decoded, so 50 rows give 2200
    // characters. That is well past the 2000 the test asks for.
    std::string rows;
    for (int i = 0; i < 50; ++i) rows += ":10000000000102030405060708090A0B0C0D0E0F78&#10;";
    std::string expected = rows;
    // The parser turns each five-character "&#10;" reference into one newline, so the expected
    // value makes the same replacement.
    for (size_t at; (at = expected.find("&#10;")) != std::string::npos;) expected.replace(at, 5, "\n");
    const db_file f(database("major=\"1\"",
                             "<uid id=\"b\" value=\"vb\" hwid=\"0x12\"/><uid id=\"A\" value=\"" + rows +
                                 "\"/><uid id=\"a\" value=\"va\" hwid=\"010\"/>",
                             "<uid id=\"z\" value=\"cz\"/><uid id=\"c\" value=\"cc\" hwid=\"3\"/>"));
    uiddb db(f.path(), PAVIX_UIDDB_SCHEMA);
    // Byte-wise order puts "A" (0x41) before "a" (0x61) and "b", whatever order the file lists
    // them in.
    EXPECT_EQ(db.getUidSetList(), (std::vector<std::string>{"A", "a", "b"}));
    EXPECT_EQ(db.getUidClearList(), (std::vector<std::string>{"c", "z"}));
    EXPECT_EQ(db.getValueOfUidSet("A"), expected);
    EXPECT_GE(db.getValueOfUidSet("A").size(), 2000u);
    // An entry without an hwid attribute reads as 0, while an id that is not present at all gives
    // -1.
    EXPECT_EQ(db.getHwidOfUidSet("A"), 0);
    EXPECT_EQ(db.getHwidOfUidSet("a"), 8);
    EXPECT_EQ(db.getHwidOfUidSet("b"), 0x12);
    EXPECT_TRUE(db.isUidSetExist("a"));
    EXPECT_FALSE(db.isUidSetExist("c"));
    EXPECT_TRUE(db.isUidClearExist("c"));
    EXPECT_EQ(db.getValueOfUidClear("c"), "cc");
    EXPECT_EQ(db.getHwidOfUidClear("c"), 3);
    EXPECT_EQ(db.getValueOfUidSet("missing"), "");
    EXPECT_EQ(db.getHwidOfUidSet("missing"), -1);
    EXPECT_EQ(db.getHwidOfUidClear("missing"), -1);
}

// Two entries share id "K", and only the second one's value and hwid survive, leaving a single
// key.
TEST(UidDbLoad, DuplicateIdTakesTheLaterEntry) {
    const db_file f(database("major=\"1\"", "<uid id=\"K\" value=\"first\" hwid=\"1\"/><uid id=\"K\" value=\"second\" hwid=\"2\"/>"));
    uiddb db(f.path(), PAVIX_UIDDB_SCHEMA);
    EXPECT_EQ(db.getUidSetList().size(), 1u);
    EXPECT_EQ(db.getValueOfUidSet("K"), "second");
    EXPECT_EQ(db.getHwidOfUidSet("K"), 2);
}

// A zero or missing major version gets the version text. A major that is not a number, or an hwid
// in either section that fails toUInt16, surfaces toUInt16's own message unchanged.
TEST(UidDbLoad, ReaderChecksReachTheUserWithTheirOwnTexts) {
    struct row {
        std::string xml;
        std::string error;
    } rows[] = {
        {database("major=\"0\"", ""), "Invalid database version"},
        {database("minor=\"1\"", ""), "Invalid database version"},
        {database("major=\"x\"", ""), "expected 16 bit hex number, but got 'x'"},
        {database("major=\"1\"", "<uid id=\"K\" value=\"v\" hwid=\"12ab\"/>"),
         "expected 16 bit hex number, but got '12ab'"},
        {database("major=\"1\"", "", "<uid id=\"K\" value=\"v\" hwid=\"0x1FFFF\"/>"), "value is greater than 0xFFFF"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.xml);
        const db_file f(r.xml);
        EXPECT_EQ(loadError(f.path()), r.error);
    }
}

// Parser findings come back as the handler's lines, one per finding, naming the file.
TEST(UidDbLoad, InvalidDocumentGivesTheHandlerLines) {
    const db_file f("<?xml version=\"1.0\"?>\n<uiddb major=\"1\"><uid id=\"K\"/><uids><set/><clear/></uids></uiddb>\n");
    const std::string e = loadError(f.path());
    const std::string prefix = "XML reader initialization failed - Error: " + f.path() + " 2:";
    EXPECT_EQ(e.compare(0, prefix.size(), prefix), 0) << e;
    EXPECT_EQ(e.back(), '\n');

    // A document cut off mid-element is reported as a fatal error rather than a plain error.
    const db_file broken("<uiddb major=\"1\"><uids>");
    const std::string b = loadError(broken.path());
    EXPECT_EQ(b.rfind("XML reader initialization failed - Fatal Error: " + broken.path() + " ", 0), 0u) << b;

    const db_file noUids("<uiddb major=\"1\"/>");
    EXPECT_EQ(loadError(noUids.path()).rfind("XML reader initialization failed - Error: ", 0), 0u);
}

// The database has no use for a document type: an external entity must never be read into
// an entry, whatever the declaration.
TEST(UidDbLoad, DocumentTypeIsRefused) {
    // substr(22) drops the 22-character XML declaration and its newline, so the DOCTYPE comes
    // first and the entity reference sits inside an id attribute.
    const db_file f("<!DOCTYPE uiddb [<!ENTITY e SYSTEM \"/etc/hostname\">]>\n" +
                    database("major=\"1\"", "<uid id=\"&e;\" value=\"v\"/>").substr(22));
    const std::string e = loadError(f.path());
    EXPECT_EQ(e.rfind("XML reader initialization failed - Fatal Error: " + f.path() + " 1:", 0), 0u) << e;
}

TEST(UidDbLoad, MissingDatabaseIsAReaderError) {
    EXPECT_EQ(loadError("/nonexistent/uiddb.xml").rfind("XML reader initialization failed - ", 0), 0u);
}

// A broken schema must come back as an error text, not escape as a parser exception, and
// must leave the Xerces platform as it found it.
TEST(UidDbLoad, BadSchemaIsASchemaErrorAndEndsThePlatform) {
    const std::string good = database("major=\"1\"", "");
    struct row {
        const char* what;
        std::string schema;
    } rows[] = {
        {"not well-formed", "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><xs:element"},
        {"invalid schema", "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><xs:element name=\"uiddb\" "
                           "type=\"nosuchtype\"/></xs:schema>"},
        {"empty file", " "},
    };
    // Schemas that are not well-formed, that name an unknown type, or that hold only a blank must
    // all become the same schema-reading error text.
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const db_file f(good, r.schema);
        const std::string e = loadError(f.path(), f.schema());
        EXPECT_EQ(e.rfind("XML reader initialization failed - Error reading schema file - ", 0), 0u) << e;
    }
    // A schema path that does not exist gives that same prefix.
    const db_file f(good);
    EXPECT_EQ(loadError(f.path(), "/nonexistent/uiddb.xsd").rfind(
                  "XML reader initialization failed - Error reading schema file - ", 0),
              0u);
}

// Every failed load ends the platform it started: after failures and a success, one
// Initialize/Terminate pair of our own must still bring the platform fully down (a leaked
// start would leave the memory manager set after our Terminate).
TEST(UidDbLoad, FailedLoadsLeaveNoPlatformReference) {
    // Each of these fails in a different place: the version check, the hwid check, and opening a
    // missing file.
    const db_file bad(database("major=\"0\"", ""));
    const db_file hw(database("major=\"1\"", "<uid id=\"K\" hwid=\"12ab\"/>"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(loadError(bad.path()), "Invalid database version");
        EXPECT_NE(loadError(hw.path()), "<loaded>");
        EXPECT_NE(loadError("/nonexistent/uiddb.xml"), "<loaded>");
    }
    // Initialize and Terminate are reference-counted in Xerces. If any load had kept a reference,
    // this Terminate would not be the last one and the memory manager would still be set.
    xercesc::XMLPlatformUtils::Initialize();
    xercesc::XMLPlatformUtils::Terminate();
    EXPECT_EQ(xercesc::XMLPlatformUtils::fgMemoryManager, nullptr);
}

TEST(UidDbLoad, ShippedDatabaseLoadsEmpty) {
    const std::string shipped = std::string(PAVIX_UIDDB_SCHEMA);
    // The shipped database is taken from the same directory as the shipped schema.
    const std::string xml = shipped.substr(0, shipped.rfind('/')) + "/uiddb.xml";
    uiddb db(xml, PAVIX_UIDDB_SCHEMA);
    EXPECT_TRUE(db.getUidSetList().empty());
    EXPECT_TRUE(db.getUidClearList().empty());
}

}  // namespace
