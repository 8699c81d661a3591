/*
 * Builds text images made of hex rows for the probe-firmware tests, and copies a device database
 * into a temporary folder where those images can be stored under the file names that database
 * gives. rowLine encodes one row as ':' followed by array id, row number, length, data bytes and
 * checksum, and can inject one fault per line. image collects lines, keeps a copy of each row
 * written without a fault or leading text, and writes them after a header. tallvexImage lays out
 * application, custom, metadata and EEPROM rows from its options, drawing filler bytes from
 * pattern with a seed that advances for every row. firmware_folder::store then puts the image text
 * under the name the database gives for a property.
 */
#include "vxapp_gen/vxapp_gen.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace pavix_test::vxapp {

namespace {

// Writes the value most significant digit first in upper case, padded to the given width; for
// example 0x1A with 4 digits gives "001A".
void putHex(std::string& out, unsigned value, int digits) {
    static const char hex[] = "0123456789ABCDEF";
    for (int i = digits - 1; i >= 0; --i) out.push_back(hex[(value >> (4 * i)) & 0xF]);
}

}  // namespace

// The checksum is chosen so that the low byte of all header bytes, data bytes and checksum sums to
// zero. For example, array 0, row 0x32, length 2 and data {1,2} sum to 0x37, giving a checksum of
// 0xC9.
std::uint8_t checksum(std::uint8_t arrayId, std::uint16_t rowNumber, std::uint16_t length,
                      const std::vector<std::uint8_t>& data) {
    unsigned sum = arrayId + (rowNumber >> 8) + (rowNumber & 0xFF) + (length >> 8) + (length & 0xFF);
    for (auto b : data) sum += b;
    return static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
}

// The 13 reserved characters are ':' plus 2, 4 and 4 header digits plus 2 checksum digits. The
// count faults change only the declared length, and the checksum is computed over that declared
// length. Faults that edit text are applied after the checksum, so the checksum still matches the
// row as it was before the edit.
std::string rowLine(const row& r, const line_options& opt) {
    const auto n = static_cast<std::uint16_t>(r.data.size());
    std::uint16_t declared = n;
    if (opt.f == fault::count_too_big) declared = static_cast<std::uint16_t>(n + 1);
    if (opt.f == fault::count_too_small) declared = static_cast<std::uint16_t>(n - 1);

    std::string s = opt.leading;
    s.reserve(s.size() + 13 + 2 * r.data.size() + 1 + opt.trailing.size());
    s.push_back(':');
    const auto arrayAt = s.size();
    putHex(s, r.arrayId, 2);
    const auto rowAt = s.size();
    putHex(s, r.rowNumber, 4);
    const auto lengthAt = s.size();
    putHex(s, declared, 4);
    const auto dataAt = s.size();
    for (auto b : r.data) putHex(s, b, 2);
    if (opt.f == fault::odd_data_chars) s.push_back('0');
    std::uint8_t sum = checksum(r.arrayId, r.rowNumber, declared, r.data);
    if (opt.f == fault::bad_checksum) ++sum;
    if (opt.f != fault::no_checksum) putHex(s, sum, 2);

    switch (opt.f) {
    case fault::sign_in_field: s.replace(rowAt, 4, "-001"); break;
    case fault::hex_prefix: s.replace(lengthAt, 2, "0x"); break;
    // Overwrites the first digit of the array id.
    case fault::blank_in_field: s[arrayAt] = ' '; break;
    case fault::bad_digit:
        // With no data bytes there is no data digit to spoil, so the line stays well-formed.
        if (!r.data.empty()) s[dataAt] = 'G';
        break;
    default: break;
    }
    // Lowering starts after the leading text, and the trailing text is appended later, so both
    // keep their case.
    if (opt.lowerCase)
        for (auto i = opt.leading.size(); i < s.size(); ++i)
            s[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
    s += opt.trailing;
    return s;
}

// A xorshift generator seeded by a multiplicative hash of seed; each byte is the low byte of the
// state. The +1 makes seed 0 start from state 1 rather than 0.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> out(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

image& image::add(row r, const line_options& opt) {
    m_lines.push_back(rowLine(r, opt));
    // Only rows written without a fault and with no leading text are kept in m_good; trailing text
    // and lower case do not exclude a row.
    if (opt.f == fault::none && opt.leading.empty()) m_good.push_back(std::move(r));
    return *this;
}

image& image::addLine(std::string text) {
    m_lines.push_back(std::move(text));
    return *this;
}

// The reserve counts exactly the header and each line, each followed by eol.
std::string image::text() const {
    std::size_t size = header.size() + eol.size();
    for (const auto& l : m_lines) size += l.size() + eol.size();
    std::string out;
    out.reserve(size);
    out += header;
    out += eol;
    for (const auto& l : m_lines) {
        out += l;
        out += eol;
    }
    return out;
}

void image::write(const std::string& path) const {
    // Binary mode writes the eol bytes exactly as set. The stream is checked only after close, so
    // a failure to flush also raises the error.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    const std::string t = text();
    f.write(t.data(), static_cast<std::streamsize>(t.size()));
    f.close();
    if (!f) throw std::runtime_error("cannot write " + path);
}

row appRowAt(std::size_t index) {
    // Rows run 256 to an array and start at array 0 row 0x32. Index 485 gives 0x217, which is
    // array 2 row 0x17, one row before the custom area begins.
    const std::size_t n = 0x32 + index;  // rows counted from array 0 row 0
    return {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint16_t>(n & 0xFF), {}};
}

row customRowAt(std::size_t index) {
    // Index 0 is array 2 row 0x18, and index 0xE8 reaches 0x300, which is array 3 row 0.
    const std::size_t n = 0x218 + index;  // array 2 row 0x18
    return {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint16_t>(n & 0xFF), {}};
}

std::vector<std::uint8_t> signatureBytes(char generation, std::uint8_t major, std::uint8_t minor,
                                         std::uint16_t build) {
    // The layout is the signature text, the generation character, major, minor and build, with
    // build low byte first; build 0x0102 is stored as 0x02 then 0x01.
    const std::string sig = "Morvane-Tallvex";
    std::vector<std::uint8_t> out(sig.begin(), sig.end());
    out.push_back(static_cast<std::uint8_t>(generation));
    out.push_back(major);
    out.push_back(minor);
    out.push_back(static_cast<std::uint8_t>(build & 0xFF));
    out.push_back(static_cast<std::uint8_t>(build >> 8));
    return out;
}

image tallvexImage(const tallvex_options& opt) {
    if (opt.appRows > AppRows) throw std::invalid_argument("the probe firmware has at most 486 rows");
    if (opt.customRows > CustomRowsMax) throw std::invalid_argument("the custom application has at most 485 rows");
    if (opt.eepromRows > EepromRows) throw std::invalid_argument("there are at most 4 EEPROM rows");
    image img;
    std::uint32_t seed = opt.seed;

    // The first change matching both part and index applies, and any later duplicates are ignored.
    auto change = [&](part p, std::size_t index) -> const row_change* {
        for (const auto& c : opt.changes)
            if (c.which == p && c.index == index) return &c;
        return nullptr;
    };
    auto sigFor = [&]() {
        std::vector<std::uint8_t> sig;
        if (opt.signature == signature_kind::none) return sig;
        sig = signatureBytes(opt.generation, opt.major, opt.minor, opt.build);
        // Index 14 is the last character of the 15-character signature text.
        if (opt.signature == signature_kind::misspelt) sig[14] = 'z';
        return sig;
    };
    // Builds one row: filler (or zeros), the signature where asked, then the size change.
    auto make = [&](part p, std::size_t index, row r, std::size_t normal, bool metadata) {
        const row_change* c = change(p, index);
        const fill content = c ? c->content : fill::pattern;
        // seed advances once per row and once more for each grown row. Growing one row therefore
        // shifts the filler of every row built after it.
        r.data = pattern(normal, seed++);
        if (metadata && content == fill::pattern) {
            // A metadata row: zeros behind what it says, as the device keeps it.
            std::fill(r.data.begin() + std::min<std::size_t>(r.data.size(), 32), r.data.end(), 0);
        }
        const bool sigHere = opt.signatureIn == p && opt.signatureRow == index;
        // The custom metadata row carries the signature at offset 0 unless the options place the
        // signature there themselves, in which case sigHere handles it.
        const bool ownSig = p == part::custom_metadata && !(opt.signatureIn == part::custom_metadata);
        if (content == fill::pattern && (sigHere || ownSig)) {
            const std::size_t at = sigHere ? opt.signatureOffset : 0;
            const auto sig = sigFor();
            // A signed metadata row is zeroed first, so nothing but the signature remains; a
            // signature that runs past the row's end is cut off at the row's end.
            if (metadata) std::fill(r.data.begin(), r.data.end(), 0);
            for (std::size_t i = 0; i < sig.size() && at + i < r.data.size(); ++i) r.data[at + i] = sig[i];
            if (sigHere && opt.byteBeforeSignature >= 0 && at > 0)
                r.data[at - 1] = static_cast<std::uint8_t>(opt.byteBeforeSignature);
            // A metadata row is always a written row, never one the upgrade would erase.
            if (metadata && std::all_of(r.data.begin(), r.data.begin() + SearchedRowBytes,
                                        [](std::uint8_t b) { return b == 0; }))
                r.data[0] = 0xA5;
        }
        // The zero fills run after the signature step, so they also clear a signature already
        // written into the row.
        if (content == fill::zero) std::fill(r.data.begin(), r.data.end(), 0);
        if (content == fill::zero_head)
            std::fill(r.data.begin(), r.data.begin() + std::min(r.data.size(), SearchedRowBytes), 0);
        // Shrinking cuts bytes from the end. Growing a pattern row fills the new tail with fresh
        // filler, while other fills leave the zeros that resize adds.
        if (c && c->size != 0) {
            const std::size_t old = r.data.size();
            r.data.resize(c->size);
            if (c->size > old && content == fill::pattern) {
                const auto more = pattern(c->size - old, seed++);
                std::copy(more.begin(), more.end(), r.data.begin() + static_cast<std::ptrdiff_t>(old));
            }
        }
        img.add(std::move(r));
    };

    // Rows are emitted in this order: application, custom, custom metadata, application metadata
    // and EEPROM. Application metadata appears only when the application is included.
    if (opt.app)
        for (std::size_t i = 0; i < opt.appRows; ++i) make(part::app, i, appRowAt(i), FlashRowSize, false);
    if (opt.custom) {
        for (std::size_t i = 0; i < opt.customRows; ++i) make(part::custom, i, customRowAt(i), FlashRowSize, false);
        if (opt.customMetadata) make(part::custom_metadata, 0, {3, 0xFE, {}}, FlashRowSize, true);
    }
    if (opt.app && opt.appMetadata) make(part::app_metadata, 0, {3, 0xFF, {}}, FlashRowSize, true);
    if (opt.eeprom)
        for (std::size_t i = 0; i < opt.eepromRows; ++i)
            make(part::eeprom, i, {0x40, static_cast<std::uint16_t>(1 + i), {}}, EepromRowSize, false);
    return img;
}

std::string bufferForm(const image& img, char separator) {
    return std::string("File in buffer:vxapp:") + separator + img.text();
}

namespace {

std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeAll(const std::filesystem::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    f.close();
    if (!f) throw std::runtime_error("cannot write " + p.string());
}

}  // namespace

firmware_folder::firmware_folder(const std::string& source) {
    namespace fs = std::filesystem;
    // An empty source means the folder given at build time.
    const fs::path from = source.empty() ? fs::path(PAVIX_TEST_FIRMWARE_SOURCE) : fs::path(source);
    m_devdb = readAll(from / "devdb.xml");
    const std::string schema = readAll(from / "devdb.xsd");
    // The process id separates parallel test processes, and the shared counter separates folders
    // created within one process. remove_all clears whatever a previous process with the same id
    // left behind.
    static std::atomic<unsigned> counter{0};
    fs::path dir = fs::temp_directory_path() /
                   ("pavix-fw-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(dir);
    fs::create_directories(dir);
    m_path = dir.string();
    writeAll(dir / "devdb.xml", m_devdb);
    writeAll(dir / "devdb.xsd", schema);
}

firmware_folder::~firmware_folder() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_path, ec);
}

std::string firmware_folder::fileName(const std::string& prop, const std::string& category) const {
    // Takes the first category with that name, up to its first closing tag, and then the first
    // prop in it. The name attribute must come before value. Both names are placed into the
    // patterns as regex text.
    const std::regex cat("<category\\s+name\\s*=\\s*\"" + category + "\"\\s*>([\\s\\S]*?)</category>");
    std::smatch m;
    if (std::regex_search(m_devdb, m, cat)) {
        const std::string body = m[1].str();
        const std::regex pr("<prop\\s+name\\s*=\\s*\"" + prop + "\"\\s+value\\s*=\\s*\"([^\"]*)\"");
        std::smatch v;
        if (std::regex_search(body, v, pr)) return v[1].str();
    }
    throw std::runtime_error("no property " + prop + " in category " + category + " of the device database");
}

std::string firmware_folder::store(const image& img, const std::string& prop, const std::string& category) const {
    return storeText(fileName(prop, category), img.text());
}

// Returns the full path so the caller can hand it on.
std::string firmware_folder::storeText(const std::string& name, const std::string& text) const {
    const auto p = std::filesystem::path(m_path) / name;
    writeAll(p, text);
    return p.string();
}

// Makes one row per rowSize bytes, rounded up, so 1000 bytes at 256 per row gives 4 rows. Every
// row shares the same filler except its first byte, which is the low byte of its index.
image syntheticImage(std::size_t bytes, std::size_t rowSize, std::uint32_t seed) {
    image img;
    const std::vector<std::uint8_t> base = pattern(rowSize, seed);
    std::size_t i = 0;
    for (std::size_t done = 0; done < bytes; done += rowSize, ++i) {
        row r{static_cast<std::uint8_t>(i >> 16), static_cast<std::uint16_t>(i & 0xFFFF), base};
        r.data[0] = static_cast<std::uint8_t>(i);  // rows differ, cheaply
        img.add(std::move(r));
    }
    return img;
}

}  // namespace pavix_test::vxapp
