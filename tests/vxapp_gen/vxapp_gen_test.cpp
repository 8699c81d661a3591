// The signed upgrade images the upgrade tests are built on: whatever an option asks for must
// reach the loaded image exactly, through the real vxapp reader.
#include "PgmFile/vxapp_file_reader.h"
#include "vxapp_gen/vxapp_gen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

using morvane::pgmfile::programming_file;
using morvane::pgmfile::vxapp_file_reader;
namespace gen = pavix_test::vxapp;

namespace {

// Parses the image's text through the real vxapp reader into a fresh "vxapp" file. The tests check
// this loaded form rather than goodRows() alone, so a line the reader rejects or skips shows up as
// a missing or different section.
std::shared_ptr<programming_file> load(const gen::image& img) {
    auto f = std::make_shared<programming_file>("vxapp");
    vxapp_file_reader().loadDataBuffer(img.text(), f, true);
    return f;
}

// Where the signature sits as seen by a search over the first 256 bytes of every row of
// the probe firmware (rows below array 3 row 0xFF and that row), in address order:
// the row address and offset, or address 0 when it is not there.
struct found_signature {
    unsigned long row = 0;
    std::size_t offset = 0;
};
// Walks the sections in the order getSections() gives them and returns the first hit, so a second
// signature in a later row is never reported.
found_signature findSignature(const programming_file& f) {
    static const std::string sig = "Morvane-Tallvex";
    for (auto s : f.getSections()) {
        // Skips addresses of array 0x40 and above (the EEPROM rows) and the range from the custom
        // metadata row (0x300FE0000) up to the probe firmware's metadata row (0x300FF0000). That
        // range is the custom metadata row, whose own signature at offset 0 would otherwise always
        // be found.
        if (s >= 0x4000000000ul || (s >= gen::CustomMetadataAddress && s < gen::AppMetadataAddress)) continue;
        const auto& d = f.getData(s);
        // A row shorter than 256 bytes is searched whole; a 288-byte row only up to byte 255. A
        // signature at 241 ends at 255 and is found; one at 260 is not.
        const std::size_t head = std::min(d.size(), gen::SearchedRowBytes);
        auto it = std::search(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(head), sig.begin(), sig.end());
        // std::search returns the end of the searched range, not d.end(), when the signature is
        // absent.
        if (it != d.begin() + static_cast<std::ptrdiff_t>(head))
            return {s, static_cast<std::size_t>(it - d.begin())};
    }
    // Row 0 means "not found". The tallvex images begin at array 0 row 0x32 (0x320000), so no real
    // hit has address 0.
    return {};
}

// True when the first min(size, 256) bytes are all zero, the rule by which fill::zero and
// fill::zero_head rows get erased; an empty row also counts as zero.
bool headIsZero(const std::vector<unsigned char>& d) {
    return std::all_of(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(std::min(d.size(), gen::SearchedRowBytes)),
                       [](unsigned char b) { return b == 0; });
}

}  // namespace

TEST(SignedImage, PartsLieAtTheirRows) {
    struct layout_case {
        const char* name;
        gen::tallvex_options opt;
        std::size_t sections;
        std::vector<unsigned long> present;
        std::vector<unsigned long> absent;
    };
    // Default options: 486 probe-firmware rows plus the metadata row give 487 sections. Array 0
    // rows 0x32..0xFF (206), array 1 rows 0..0xFF (256) and array 2 rows 0..0x17 (24) add up to
    // 486.
    gen::tallvex_options full;
    // appWithRows(2) sets appRows to 1, so one row and the metadata row give 2 sections.
    gen::tallvex_options two = gen::appWithRows(2);
    // Two probe rows, the probe metadata row, two custom rows (0x200180000, 0x200190000) and the
    // custom metadata row give 6 sections.
    gen::tallvex_options custom = gen::appWithRows(3);
    custom.custom = true;
    custom.customRows = 2;
    gen::tallvex_options customOnly;
    customOnly.app = false;
    customOnly.custom = true;
    // All 485 custom rows: array 2 rows 0x18..0xFF (232) plus array 3 rows 0..0xFC (253), and one
    // metadata row, give 486 sections.
    customOnly.customRows = gen::CustomRowsMax;
    // EEPROM rows 1..4 lie at array 0x40, so row 1 is 0x40 << 32 | 1 << 16 = 0x4000010000. Row 0
    // and row 5 must stay absent.
    gen::tallvex_options eepromOnly;
    eepromOnly.app = false;
    eepromOnly.eeprom = true;
    gen::tallvex_options noMeta = gen::appWithRows(4);
    noMeta.appMetadata = false;
    const std::vector<layout_case> cases = {
        {"all 486 rows and the metadata row", full, 487,
         {0x320000, 0xFF0000, 0x100000000, 0x200170000, gen::AppMetadataAddress},
         {0x310000, 0x200180000, gen::CustomMetadataAddress}},
        {"N = 2: one row and the metadata row", two, 2, {0x320000, gen::AppMetadataAddress}, {0x330000}},
        {"custom application beside the probe firmware", custom, 6,
         {0x320000, 0x330000, 0x200180000, 0x200190000, gen::CustomMetadataAddress, gen::AppMetadataAddress},
         {0x2001A0000}},
        {"custom application alone, every row", customOnly, 486,
         {0x200180000, 0x200FF0000, 0x300000000, 0x300FC0000, gen::CustomMetadataAddress},
         {0x300FD0000, gen::AppMetadataAddress, 0x320000}},
        {"EEPROM only", eepromOnly, 4, {0x4000010000, 0x4000020000, 0x4000030000, 0x4000040000},
         {0x4000000000, 0x4000050000, gen::AppMetadataAddress}},
        {"no metadata row", noMeta, 3, {0x320000, 0x340000}, {0x350000, gen::AppMetadataAddress}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto img = gen::tallvexImage(c.opt);
        const auto f = load(img);
        EXPECT_EQ(f->getSections().size(), c.sections);
        for (auto a : c.present) EXPECT_TRUE(f->doesSectionExist(a)) << std::hex << a;
        for (auto a : c.absent) EXPECT_FALSE(f->doesSectionExist(a)) << std::hex << a;
        for (auto s : f->getSections()) {
            // Every row keeps its part's normal size, metadata rows included: 16 bytes for EEPROM,
            // 288 otherwise.
            EXPECT_EQ(f->getSectionSize(s), s >= 0x4000000000ul ? 16u : 288u) << std::hex << s;
            EXPECT_FALSE(headIsZero(f->getData(s))) << "a pattern row would be erased: " << std::hex << s;
        }
    }
}

// The signature fills bytes 0..14, then come the generation at 15, major at 16, minor at 17 and
// build 0x1234 as 0x34 at 18 and 0x12 at 19.
TEST(SignedImage, SignatureCarriesGenerationAndVersionLittleEndian) {
    gen::tallvex_options opt = gen::appWithRows(3);
    opt.generation = '2';
    opt.major = 7;
    opt.minor = 9;
    opt.build = 0x1234;
    const auto f = load(gen::tallvexImage(opt));
    const auto at = findSignature(*f);
    ASSERT_EQ(at.row, gen::AppMetadataAddress);
    ASSERT_EQ(at.offset, 0u);
    const auto& meta = f->getData(gen::AppMetadataAddress);
    EXPECT_EQ(std::vector<unsigned char>(meta.begin() + 15, meta.begin() + 20),
              (std::vector<unsigned char>{'2', 7, 9, 0x34, 0x12}));
    // The rest of a metadata row stays clear.
    EXPECT_TRUE(std::all_of(meta.begin() + 20, meta.end(), [](unsigned char b) { return b == 0; }));
}

TEST(SignedImage, SignaturePlacementAndSpoilers) {
    struct sig_case {
        const char* name;
        gen::tallvex_options opt;
        unsigned long row;  // 0: not found
        std::size_t offset;
    };
    // Each case starts from two probe rows and the metadata row and changes only what its lambda
    // sets.
    auto with = [](auto change) {
        gen::tallvex_options o = gen::appWithRows(3);
        change(o);
        return o;
    };
    const std::vector<sig_case> cases = {
        {"in an application row", with([](auto& o) {
             o.signatureIn = gen::part::app;
             o.signatureRow = 1;
             o.signatureOffset = 100;
         }),
         0x330000, 100},
        {"ending with the searched bytes", with([](auto& o) { o.signatureOffset = gen::SignatureAtRowEnd; }),
         gen::AppMetadataAddress, 241},
        {"in the unsearched tail", with([](auto& o) { o.signatureOffset = 260; }), 0, 0},
        {"none", with([](auto& o) { o.signature = gen::signature_kind::none; }), 0, 0},
        {"misspelt", with([](auto& o) { o.signature = gen::signature_kind::misspelt; }), 0, 0},
        {"behind an extra 'M'", with([](auto& o) {
             o.signatureOffset = 1;
             o.byteBeforeSignature = 'M';
         }),
         gen::AppMetadataAddress, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto f = load(gen::tallvexImage(c.opt));
        const auto at = findSignature(*f);
        EXPECT_EQ(at.row, c.row);
        // The offset of a miss is not checked; only the row address 0 says "not found".
        if (c.row) {
            EXPECT_EQ(at.offset, c.offset);
        }
        // Even without a signature the metadata row is a written row, not an erased one.
        EXPECT_FALSE(headIsZero(f->getData(gen::AppMetadataAddress)));
    }
    // At the row end the generation digit is the first unsearched byte.
    const auto f = load(gen::tallvexImage(cases[1].opt));
    // cases[1] puts the signature at 241..255, so byte 256 holds the default generation '3'.
    EXPECT_EQ(f->getData(gen::AppMetadataAddress)[256], '3');
    const auto m = load(gen::tallvexImage(cases[5].opt));
    EXPECT_EQ(m->getData(gen::AppMetadataAddress)[0], 'M');
}

TEST(SignedImage, RowChangesGiveZeroShortAndLongRows) {
    gen::tallvex_options opt = gen::appWithRows(5);
    opt.eeprom = true;
    // Indexes count within each part: app index 0..3 are 0x320000..0x350000. EEPROM index 2 is row
    // 3 (0x4000030000), while its neighbour row 2 keeps 16 bytes.
    opt.changes = {{gen::part::app, 0, 0, gen::fill::zero},
                   {gen::part::app, 1, 0, gen::fill::zero_head},
                   {gen::part::app, 2, 200},
                   {gen::part::app, 3, 300},
                   {gen::part::eeprom, 2, 15}};
    const auto img = gen::tallvexImage(opt);
    const auto f = load(img);
    const auto& zero = f->getData(0x320000);
    EXPECT_TRUE(std::all_of(zero.begin(), zero.end(), [](unsigned char b) { return b == 0; }));
    const auto& head = f->getData(0x330000);
    EXPECT_TRUE(headIsZero(head));
    EXPECT_FALSE(std::all_of(head.begin() + 256, head.end(), [](unsigned char b) { return b == 0; }));
    EXPECT_EQ(f->getSectionSize(0x340000), 200u);
    EXPECT_EQ(f->getSectionSize(0x350000), 300u);
    // The 12 bytes past 288 in the 300-byte row carry filler bytes, not zero padding.
    EXPECT_FALSE(std::all_of(f->getData(0x350000).begin() + 288, f->getData(0x350000).end(),
                             [](unsigned char b) { return b == 0; }));
    EXPECT_EQ(f->getSectionSize(0x4000030000), 15u);
    EXPECT_EQ(f->getSectionSize(0x4000020000), 16u);
    // goodRows() lists exactly what was loaded, for byte-equal checks against a flash.
    ASSERT_EQ(img.goodRows().size(), f->getSections().size());
    for (const auto& r : img.goodRows()) EXPECT_EQ(f->getData(r.address()), r.data);
}

TEST(SignedImage, OutOfRangeCountsAreRefused) {
    gen::tallvex_options o;
    o.appRows = gen::AppRows + 1;
    EXPECT_THROW(gen::tallvexImage(o), std::invalid_argument);
    // Resets to the defaults, so only eepromRows is out of range in the second check (5 >
    // EepromRows = 4).
    o = {};
    o.eepromRows = 5;
    EXPECT_THROW(gen::tallvexImage(o), std::invalid_argument);
}

TEST(SignedImage, BufferFormHoldsTheFileTextAfterTheSeparator) {
    const auto img = gen::tallvexImage(gen::appWithRows(2));
    const std::string form = gen::bufferForm(img);
    // The default separator is ' ', so the file text starts right after this space.
    const std::string prefix = "File in buffer:vxapp: ";
    ASSERT_EQ(form.compare(0, prefix.size(), prefix), 0);
    auto f = std::make_shared<programming_file>("vxapp");
    vxapp_file_reader().loadDataBuffer(form.substr(prefix.size()), f, true);
    // The text after the prefix must load to the same file as the image itself.
    EXPECT_TRUE(*f == *load(img));
}

TEST(FirmwareFolder, ImagesGoUnderTheDatabaseNames) {
    std::string where;
    {
        // With no source the folder copies the shipped database; the file names below come from
        // that database.
        gen::firmware_folder dir;
        where = dir.path();
        EXPECT_EQ(dir.fileName("fw_upgrade"), "tallvex3_fw.vxapp");
        EXPECT_EQ(dir.fileName("fw_downgrade"), "tallvex2_fw.vxapp");
        EXPECT_EQ(dir.fileName("fw_upgrade", "nimbrel4"), "tallvex3_fw.vxapp");
        // The "nimbrel4" category has an fw_upgrade name but no fw_downgrade one, so this lookup
        // throws.
        EXPECT_THROW(dir.fileName("fw_downgrade", "nimbrel4"), std::runtime_error);
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(where) / "devdb.xml"));
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(where) / "devdb.xsd"));

        const auto img = gen::tallvexImage(gen::appWithRows(2));
        const std::string path = dir.store(img, "fw_downgrade");
        EXPECT_EQ(path, (std::filesystem::path(where) / "tallvex2_fw.vxapp").string());
        // Reads the stored file back from disk, so the file must hold exactly image::text().
        auto f = std::make_shared<programming_file>(path, "vxapp");
        vxapp_file_reader().loadFile(path, f, true);
        EXPECT_TRUE(*f == *load(img));
    }
    // The folder's destructor has removed the whole directory.
    EXPECT_FALSE(std::filesystem::exists(where));
}
