#pragma once

// Builds vxapp bootloadable images for tests, benchmarks, fuzz seeds and the virtual
// bootloader: rows with correct checksums by default, and single-row faults on request.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pavix_test::vxapp {

constexpr std::size_t FlashRowSize = 288;
constexpr std::size_t EepromRowSize = 16;

// Address of a row in the loaded image.
constexpr std::uint64_t rowAddress(std::uint8_t arrayId, std::uint16_t rowNumber) {
    return (std::uint64_t{arrayId} << 32) | (std::uint64_t{rowNumber} << 16);
}

struct row {
    std::uint8_t arrayId = 0;
    std::uint16_t rowNumber = 0;
    std::vector<std::uint8_t> data;

    std::uint64_t address() const { return rowAddress(arrayId, rowNumber); }
};

// Ways to spoil one row line.
enum class fault {
    none,
    bad_checksum,     // checksum + 1
    count_too_big,    // declared length one more than the data
    count_too_small,  // declared length one less than the data
    odd_data_chars,   // one extra data digit: the count still matches, the digits are odd
    no_checksum,      // the last two characters cut off
    sign_in_field,    // row number written as "-001"
    hex_prefix,       // length written as "0x.." in place of its first two digits
    blank_in_field,   // a blank in the array ID
    bad_digit,        // a 'G' in the first data byte
};

struct line_options {
    line_options(fault spoil = fault::none) : f(spoil) {}  // NOLINT: a fault alone reads well

    fault f;
    bool lowerCase = false;
    std::string leading;   // text in front of ':' (a row with any is skipped by the reader)
    std::string trailing;  // text after the checksum, before the line end
};

// The 8-bit two's complement of the sum of array ID, row number, length and data bytes.
std::uint8_t checksum(std::uint8_t arrayId, std::uint16_t rowNumber, std::uint16_t length,
                      const std::vector<std::uint8_t>& data);
inline std::uint8_t checksum(const row& r) {
    return checksum(r.arrayId, r.rowNumber, static_cast<std::uint16_t>(r.data.size()), r.data);
}

// One row line without its line end.
std::string rowLine(const row& r, const line_options& opt = {});

// Deterministic filler bytes.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed);

class image {
public:
    std::string header = "VXAPP 1E0A1069 00 01";
    std::string eol = "\n";

    image& add(row r, const line_options& opt = {});
    // A raw line (blank lines, comments, deliberately broken rows).
    image& addLine(std::string text);

    // Rows added with fault::none and no leading text: what a reader must load.
    const std::vector<row>& goodRows() const { return m_good; }
    std::size_t lineCount() const { return m_lines.size() + 1; }

    std::string text() const;
    // Writes text() to `path`; throws std::runtime_error on failure.
    void write(const std::string& path) const;

private:
    std::vector<std::string> m_lines;
    std::vector<row> m_good;
};

// Upgrade images in the layout the upgrade code expects.
//
//   probe firmware (application 0)  array 0 row 0x32 .. array 2 row 0x17 (486 rows),
//                                   metadata row array 3 row 0xFF
//   custom application (1)          array 2 row 0x18 .. array 3 row 0xFC, metadata row 0xFE
//   EEPROM                          array 0x40 rows 1..4, 16 bytes each
//
// The signature "Morvane-Tallvex" is followed by the generation digit, major, minor and the
// build (LSB first); only the first 256 bytes of a 288-byte row are searched for it.
constexpr std::size_t AppRows = 486;
constexpr std::size_t CustomRowsMax = 485;          // array 2 row 0x18 .. array 3 row 0xFC
constexpr std::size_t EepromRows = 4;
constexpr std::size_t SearchedRowBytes = 256;
constexpr std::size_t SignatureLength = 15;
// A signature at this offset ends with the searched bytes of its row: the version bytes
// behind it are not part of the searched buffer (of the last row).
constexpr std::size_t SignatureAtRowEnd = SearchedRowBytes - SignatureLength;
constexpr std::uint64_t AppMetadataAddress = rowAddress(3, 0xFF);
constexpr std::uint64_t CustomMetadataAddress = rowAddress(3, 0xFE);

// Row `index` (from 0) of the probe firmware / the custom application.
row appRowAt(std::size_t index);     // array and row number only
row customRowAt(std::size_t index);

// "Morvane-Tallvex", generation digit, major, minor, build low, build high (20 bytes).
std::vector<std::uint8_t> signatureBytes(char generation, std::uint8_t major, std::uint8_t minor,
                                         std::uint16_t build);

// Which rows of an image an option concerns.
enum class part { app, app_metadata, custom, custom_metadata, eeprom };

// What a row holds.
enum class fill {
    pattern,    // filler bytes, never all zero in the first 256
    zero,       // all zero (the upgrade code erases such a row)
    zero_head,  // first 256 bytes zero, the last 32 not (still erased, not written)
};

// Changes one row of an image: its size (short or long rows) and what it holds. `index`
// counts the rows of the part from 0 (metadata rows and EEPROM rows too).
struct row_change {
    part which = part::app;
    std::size_t index = 0;
    std::size_t size = 0;  // 0: the part's normal size
    fill content = fill::pattern;
};

enum class signature_kind {
    good,
    none,      // no signature anywhere
    misspelt,  // "Morvane-Tallvez": not found
};

struct tallvex_options {
    bool app = true;
    std::size_t appRows = AppRows;  // probe-firmware rows before its metadata row (at most 486)
    bool appMetadata = true;
    bool custom = false;
    std::size_t customRows = 4;  // rows of the custom application from array 2 row 0x18
    bool customMetadata = true;
    bool eeprom = false;
    std::size_t eepromRows = EepromRows;
    char generation = '3';  // any byte: '2' and '3' are the valid ones
    std::uint8_t major = 1;
    std::uint8_t minor = 2;
    std::uint16_t build = 345;
    signature_kind signature = signature_kind::good;
    // Where the signature goes: the probe firmware's metadata row by default (the custom
    // application's metadata row always carries one of its own at offset 0).
    part signatureIn = part::app_metadata;
    std::size_t signatureRow = 0;     // index within `signatureIn`
    std::size_t signatureOffset = 0;  // byte offset within that row
    // A byte written just in front of the signature (needs signatureOffset > 0).
    int byteBeforeSignature = -1;
    std::vector<row_change> changes;
    std::uint32_t seed = 1;
};
// The image; rows in the order above (probe firmware, custom application and its metadata,
// probe firmware metadata, EEPROM).
image tallvexImage(const tallvex_options& opt = {});

// The probe firmware with `n` rows in all, its metadata row included (n >= 1).
inline tallvex_options appWithRows(std::size_t n) {
    tallvex_options o;
    o.appRows = n == 0 ? 0 : n - 1;
    return o;
}

// The in-memory form of an image for the upgrade operations: "File in buffer:vxapp:", one
// separator character, then the file text.
std::string bufferForm(const image& img, char separator = ' ');

// A temporary firmware folder for tests: the device database files (devdb.xml, devdb.xsd)
// copied from `source` (default: the shipped ones) and upgrade images stored under the file
// names the database's properties "fw_upgrade" / "fw_downgrade" give. Removed on
// destruction. Throws std::runtime_error when the database cannot be read.
class firmware_folder {
public:
    explicit firmware_folder(const std::string& source = {});
    ~firmware_folder();
    firmware_folder(const firmware_folder&) = delete;
    firmware_folder& operator=(const firmware_folder&) = delete;

    const std::string& path() const { return m_path; }
    // The file name property `prop` ("fw_upgrade" or "fw_downgrade") of the property
    // category `category` names; throws std::runtime_error when there is none.
    std::string fileName(const std::string& prop, const std::string& category = "bootloader") const;
    // Writes `img` under that name; returns the full path.
    std::string store(const image& img, const std::string& prop = "fw_upgrade",
                      const std::string& category = "bootloader") const;
    // Any file text under any name (a broken or empty image, say).
    std::string storeText(const std::string& name, const std::string& text) const;

private:
    std::string m_path;
    std::string m_devdb;  // text of the copied devdb.xml
};

// At least `bytes` data bytes in rows of `rowSize`, row numbers 0..0xFFFF in array 0, then 1...
image syntheticImage(std::size_t bytes, std::size_t rowSize = FlashRowSize, std::uint32_t seed = 7);

}  // namespace pavix_test::vxapp
