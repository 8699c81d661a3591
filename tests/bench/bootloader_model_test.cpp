// The bench's bootloader firmware, packet by packet as the host puts them on the wire: frame
// checks and their status codes, the flash behind the row buffer, the application rules, the
// faults, and the in-process attachment.
#include "inproc/inproc_device.h"
#include "model/bootloader_model.h"
#include "model/generic_probes.h"
#include "vxapp_gen/vxapp_gen.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace pavix_bench;
namespace gen = pavix_test::vxapp;

namespace {

// The model sees each packet as a full ReportSize report, so only the frame's own length field
// says where the packet ends.
bytes report(bytes packet) {
    packet.resize(boot::ReportSize, 0);  // as the HID channel pads every report
    return packet;
}

// The host side: sends one packet, checks the answer frame, hands back the answer.
class host {
public:
    // A fresh model per host, so each test starts from the default flash with application 0
    // active.
    bootloader_model fw;

    // The framed answer (unpadded), or empty when none came.
    bytes send(const bytes& packet) {
        // Each packet goes in as HID report 0; an empty result means the model stayed silent, and
        // otherwise exactly one data answer is expected.
        auto out = fw.onHidReport(0, report(packet));
        if (out.empty()) return {};
        EXPECT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].what, answer::kind::data);
        const bytes& a = out[0].payload;
        // Answers are framed like commands: start, status, length, data, checksum, end.
        EXPECT_GE(a.size(), 7u);
        if (a.size() < 7) return a;
        // Length is little-endian in bytes 2 and 3; n = 0 gives a 7-byte frame, and the checksum
        // covers the 4 + n bytes before it.
        const size_t n = a[2] | (a[3] << 8);
        EXPECT_EQ(a.size(), 7 + n);
        EXPECT_EQ(a[0], boot::StartByte);
        EXPECT_EQ(a.back(), boot::EndByte);
        EXPECT_EQ(a[4 + n] | (a[5 + n] << 8), boot::checksum(a.data(), 4 + n));
        return a;
    }
    // The status byte of the answer, or 0xFF when no answer came.
    uint8_t status(const bytes& packet) {
        bytes a = send(packet);
        EXPECT_FALSE(a.empty()) << "no answer";
        return a.size() > 1 ? a[1] : 0xFF;
    }
    // Array byte, then the row low byte first: rowArg(3, 0xFF) is {3, 0xFF, 0x00}.
    static bytes rowArg(uint8_t array, uint16_t row) { return {array, uint8_t(row & 0xFF), uint8_t(row >> 8)}; }

    // A 288-byte row as the host sends it: five parts of 48 bytes, then the program command
    // with the array, the row and the last 48. The statuses of all six.
    std::vector<uint8_t> program(uint8_t array, uint16_t row, const bytes& data) {
        // Five parts at offsets 0, 48, ..., 192 fill 240 bytes; the program command then adds
        // bytes 240 to 287, so data must hold at least 288 bytes.
        std::vector<uint8_t> st;
        for (size_t part = 0; part < 5; ++part)
            st.push_back(status(boot::packet(boot::SendData, bytes(data.begin() + long(part * 48),
                                                                   data.begin() + long(part * 48 + 48)))));
        bytes last = rowArg(array, row);
        last.insert(last.end(), data.begin() + 240, data.begin() + 288);
        st.push_back(status(boot::packet(boot::ProgramRow, last)));
        return st;
    }
    // True only when all six statuses are 0.
    bool programOk(uint8_t array, uint16_t row, const bytes& data) {
        auto st = program(array, row, data);
        return std::all_of(st.begin(), st.end(), [](uint8_t s) { return s == 0; });
    }
    uint8_t rowChecksum(uint8_t array, uint16_t row) {
        bytes a = send(boot::packet(boot::RowChecksum, rowArg(array, row)));
        // The row checksum is the first data byte, index 4; 0 when the answer is too short to hold
        // it.
        return a.size() > 4 ? a[4] : 0;
    }
    std::pair<bool, bool> appStatus(uint8_t app) {
        bytes a = send(boot::packet(boot::AppStatus, {app}));
        EXPECT_EQ(a.size() > 1 ? a[1] : 0xFF, 0);
        // Bytes 4 and 5 read as two flags, used in the tests as (valid, active).
        return {a.size() > 5 && a[4] != 0, a.size() > 5 && a[5] != 0};
    }
};

uint8_t expectedChecksum(const bytes& row) {
    // Two's complement of the byte sum, truncated to 8 bits: bytes 0x10 and 0xF5 sum to 0x105 and
    // give 0xFB, so 0x105 + 0xFB is 0 modulo 256.
    return uint8_t(0 - std::accumulate(row.begin(), row.end(), 0u));
}

// One RowSize-byte row, reused as test data across the tests.
const bytes Row = gen::pattern(boot::RowSize, 42);

}  // namespace

TEST(BootloaderWire, PacketsAreFramedAsDocumented) {
    // Frames run start, command, two length bytes, data, a 16-bit checksum low byte first, then
    // end. For GetVersion, 0x01 + 0x38 = 0x39 and 0x10000 - 0x39 = 0xFFC7, sent as 0xC7, 0xFF.
    EXPECT_EQ(boot::packet(boot::GetVersion), (bytes{0x01, 0x38, 0x00, 0x00, 0xC7, 0xFF, 0x17}));
    EXPECT_EQ(boot::packet(boot::SetActive, {1}), (bytes{0x01, 0x36, 0x01, 0x00, 0x01, 0xC7, 0xFF, 0x17}));
    EXPECT_EQ(boot::packet(boot::EraseRow, {0x00, 0x32, 0x00}),
              (bytes{0x01, 0x34, 0x03, 0x00, 0x00, 0x32, 0x00, 0x96, 0xFF, 0x17}));
}

TEST(BootloaderWire, BadPacketsGetTheirStatusAndChangeNothing) {
    // Copy of the packet with one byte replaced, so each case breaks a single field of a valid
    // frame.
    auto withByte = [](bytes p, size_t at, uint8_t v) {
        p[at] = v;
        return p;
    };
    const bytes version = boot::packet(boot::GetVersion);
    struct bad {
        const char* name;
        bytes packet;
        uint8_t status;
    };
    // Frame faults alter one byte of a valid GetVersion frame: a length of 60 makes 7 + 60 bytes,
    // past the 64-byte report. Argument faults use well-formed frames; with application 0 active
    // by default, row 0x10 of array 1 and row 0xFF of array 3 answer AppActive.
    const std::vector<bad> cases = {
        {"start byte", withByte(version, 0, 0x02), boot::DataForm},
        {"end byte", withByte(version, 6, 0x18), boot::DataForm},
        {"length past the report", withByte(version, 2, 60), boot::DataLength},
        {"checksum one off", withByte(version, 4, 0xC8), boot::BadChecksum},
        {"checksum bytes swapped", withByte(withByte(version, 4, 0xFF), 5, 0xC7), boot::BadChecksum},
        {"unknown command", boot::packet(0x35), boot::UnknownCommand},
        {"version request with data", boot::packet(boot::GetVersion, {0}), boot::DataLength},
        {"query without an application", boot::packet(boot::AppStatus), boot::DataLength},
        {"erase with two bytes", boot::packet(boot::EraseRow, {1, 0x10}), boot::DataLength},
        {"no application 2", boot::packet(boot::SetActive, {2}), boot::DataForm},
        {"erase array 4", boot::packet(boot::EraseRow, host::rowArg(4, 0x10)), boot::BadArray},
        {"erase row 0x100", boot::packet(boot::EraseRow, host::rowArg(1, 0x100)), boot::BadRow},
        {"erase a bootloader row", boot::packet(boot::EraseRow, host::rowArg(0, 0x31)), boot::BadRow},
        {"EEPROM row 5", boot::packet(boot::EraseRow, host::rowArg(0x40, 5)), boot::BadRow},
        {"checksum of array 0x41", boot::packet(boot::RowChecksum, host::rowArg(0x41, 1)), boot::BadArray},
        {"program with an empty buffer", boot::packet(boot::ProgramRow, host::rowArg(1, 0x10)), boot::DataLength},
        {"erase a row of the active application", boot::packet(boot::EraseRow, host::rowArg(1, 0x10)),
         boot::AppActive},
        {"erase the active application's metadata", boot::packet(boot::EraseRow, host::rowArg(3, 0xFF)),
         boot::AppActive},
    };
    // A fresh host per case, so the flash snapshot and active application 0 are the defaults. A
    // refused packet must still be logged as one exchange with its status.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host h;
        const auto before = h.fw.flash();
        EXPECT_EQ(h.status(c.packet), c.status);
        EXPECT_EQ(h.fw.flash(), before);
        EXPECT_EQ(h.fw.activeApp(), 0);
        ASSERT_EQ(h.fw.exchanges().size(), 1u);
        EXPECT_EQ(h.fw.exchanges()[0].status, c.status);
    }
}

TEST(BootloaderFlash, ProgramVerifyEraseRoundTrip) {
    host h;
    h.fw.setActiveApp(1);  // rows of application 0 are writable now
    EXPECT_EQ(h.program(1, 0x10, Row), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(h.fw.row(1, 0x10), Row);
    EXPECT_EQ(h.rowChecksum(1, 0x10), expectedChecksum(Row));
    // Five send-data packets and one program command, and the buffer is empty again once the row
    // is stored.
    EXPECT_EQ(h.fw.count(boot::SendData), 5u);
    EXPECT_EQ(h.fw.count(boot::ProgramRow), 1u);
    EXPECT_EQ(h.fw.bufferedBytes(), 0u);

    EXPECT_EQ(h.status(boot::packet(boot::EraseRow, host::rowArg(1, 0x10))), 0);
    // An erased row reads as zeros with checksum 0, and flash keeps no entry at its address.
    EXPECT_EQ(h.fw.row(1, 0x10), bytes(boot::RowSize, 0));
    EXPECT_EQ(h.rowChecksum(1, 0x10), 0);
    EXPECT_EQ(h.fw.flash().count(boot::rowAddress(1, 0x10)), 0u);

    // EEPROM rows: the 16 bytes travel in the program command itself.
    const bytes eeprom = gen::pattern(boot::EepromRowSize, 5);
    // Array 0x40 rows take their 16 bytes directly after the row number, with no send-data parts
    // before them.
    bytes cmd = host::rowArg(0x40, 2);
    cmd.insert(cmd.end(), eeprom.begin(), eeprom.end());
    EXPECT_EQ(h.status(boot::packet(boot::ProgramRow, cmd)), 0);
    EXPECT_EQ(h.fw.row(0x40, 2), eeprom);
    EXPECT_EQ(h.rowChecksum(0x40, 2), expectedChecksum(eeprom));
    // 16 bytes are not a flash row, 288 not an EEPROM row.
    cmd[0] = 1;
    EXPECT_EQ(h.status(boot::packet(boot::ProgramRow, cmd)), boot::DataLength);
    // Only the last status, the program command's, is checked; the EEPROM row stays zero.
    auto st = h.program(0x40, 3, Row);
    EXPECT_EQ(st.back(), boot::DataLength);
    EXPECT_EQ(h.fw.row(0x40, 3), bytes(16, 0));
}

TEST(BootloaderFlash, RowBufferRefusesMoreThanARow) {
    host h;
    h.fw.setActiveApp(1);
    const bytes part(48, 0x5A);
    // Six 48-byte parts fill the 288-byte row exactly.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(h.status(boot::packet(boot::SendData, part)), 0);
    EXPECT_EQ(h.fw.bufferedBytes(), 288u);
    // A 289th byte is refused.
    EXPECT_EQ(h.status(boot::packet(boot::SendData, {1})), boot::DataLength);
    EXPECT_EQ(h.fw.bufferedBytes(), 0u);  // the row starts afresh
    // A full buffer with data behind the row number is too long as well.
    for (int i = 0; i < 6; ++i) h.status(boot::packet(boot::SendData, part));
    // 288 buffered bytes plus one data byte after the row number make 289, so the command is
    // refused and the row stays zero.
    bytes cmd = host::rowArg(1, 0x20);
    cmd.push_back(0);
    EXPECT_EQ(h.status(boot::packet(boot::ProgramRow, cmd)), boot::DataLength);
    EXPECT_EQ(h.fw.row(1, 0x20), bytes(boot::RowSize, 0));
    // ...and exactly a row is stored.
    for (int i = 0; i < 6; ++i) h.status(boot::packet(boot::SendData, part));
    EXPECT_EQ(h.status(boot::packet(boot::ProgramRow, host::rowArg(1, 0x20))), 0);
    EXPECT_EQ(h.fw.row(1, 0x20), bytes(boot::RowSize, 0x5A));
}

TEST(BootloaderApps, ValidAndActiveRules) {
    host h;
    // By default application 0 is valid and active, and application 1 is valid but not active.
    EXPECT_EQ(h.appStatus(0), std::make_pair(true, true));
    EXPECT_EQ(h.appStatus(1), std::make_pair(true, false));

    // Application 1 active: its rows are locked, application 0's are free.
    EXPECT_EQ(h.status(boot::packet(boot::SetActive, {1})), 0);
    EXPECT_EQ(h.fw.activeApp(), 1);
    // With application 1 active, row 0x18 of array 2 and row 0xFE of array 3 are locked; the five
    // data parts pass and the program command is refused.
    EXPECT_EQ(h.program(2, 0x18, Row).back(), boot::AppActive);
    EXPECT_EQ(h.status(boot::packet(boot::EraseRow, host::rowArg(3, 0xFE))), boot::AppActive);
    EXPECT_EQ(h.fw.row(2, 0x18), bytes(boot::RowSize, 0));

    // Erasing application 0's metadata makes it invalid: it cannot be set active.
    EXPECT_EQ(h.status(boot::packet(boot::EraseRow, host::rowArg(3, 0xFF))), 0);
    EXPECT_EQ(h.appStatus(0), std::make_pair(false, false));
    // AppInvalid leaves application 1 as the active one.
    EXPECT_EQ(h.status(boot::packet(boot::SetActive, {0})), boot::AppInvalid);
    EXPECT_EQ(h.fw.activeApp(), 1);

    // A metadata row written again (it is written last) makes it valid.
    bytes meta(boot::RowSize, 0);
    // The signature at the start of the metadata row carries the version 4, 5, 0x0607 that
    // appVersion then reports.
    const auto sig = gen::signatureBytes('3', 4, 5, 0x0607);
    std::copy(sig.begin(), sig.end(), meta.begin());
    EXPECT_TRUE(h.programOk(3, 0xFF, meta));
    EXPECT_EQ(h.appStatus(0), std::make_pair(true, false));
    EXPECT_EQ(h.status(boot::packet(boot::SetActive, {0})), 0);
    EXPECT_EQ(h.fw.appVersion(0), (boot_version{4, 5, 0x0607}));
}

TEST(BootloaderApps, AnInvalidApplicationOneRefusesActivation) {
    host h;
    h.fw.invalidateApp(1);
    EXPECT_EQ(h.appStatus(1), std::make_pair(false, false));
    EXPECT_EQ(h.status(boot::packet(boot::SetActive, {1})), boot::AppInvalid);
    EXPECT_EQ(h.fw.activeApp(), 0);
    // With application 0 active its rows stay locked: nothing of it can be written.
    EXPECT_EQ(h.status(boot::packet(boot::EraseRow, host::rowArg(0, 0x32))), boot::AppActive);
}

TEST(BootloaderApps, VersionAndMetadataFollowTheFlash) {
    host h;
    // The answer holds the version in bytes 9 to 11 in reverse order: the third argument 0x41 at
    // 9, 7 at 10 and the major 2 at 11.
    h.fw.setBootloaderVersion(2, 7, 0x41);
    bytes v = h.send(boot::packet(boot::GetVersion));
    ASSERT_GE(v.size(), 12u);
    EXPECT_EQ(v[1], 0);
    EXPECT_EQ(v[9], 0x41);
    EXPECT_EQ(v[10], 7);
    EXPECT_EQ(v[11], 2);

    // Program a signed image as the upgrade would: application 1 active, rows in order.
    gen::tallvex_options opt = gen::appWithRows(4);
    opt.major = 3;
    opt.minor = 14;
    opt.build = 0x0210;
    opt.signatureIn = gen::part::app;  // in the middle of an application row
    opt.signatureRow = 1;
    opt.signatureOffset = 77;
    const auto img = gen::tallvexImage(opt);
    // Application 1 is made active so that application 0's rows can be written.
    EXPECT_EQ(h.status(boot::packet(boot::SetActive, {1})), 0);
    // Each row's checksum is checked right after it is stored, and all rows are compared again
    // after the last one, so a later write that overwrote an earlier row would show.
    for (const auto& r : img.goodRows()) {
        EXPECT_TRUE(h.programOk(r.arrayId, r.rowNumber, r.data));
        EXPECT_EQ(h.rowChecksum(r.arrayId, r.rowNumber), expectedChecksum(r.data));
    }
    for (const auto& r : img.goodRows()) EXPECT_EQ(h.fw.row(r.arrayId, r.rowNumber), r.data);

    // The metadata command (64 bytes on the wire, N = 1) reports the version found.
    bytes m = h.send(boot::packet(boot::GetMetadata, {0}));
    // Metadata answer: major at 26, minor at 27, build little-endian at 28 and 29.
    ASSERT_GE(m.size(), 30u);
    EXPECT_EQ(m[1], 0);
    EXPECT_EQ(m[26], 3);
    EXPECT_EQ(m[27], 14);
    EXPECT_EQ(m[28] | (m[29] << 8), 0x0210);
    // Application 1 keeps its own.
    m = h.send(boot::packet(boot::GetMetadata, {1}));
    EXPECT_EQ(m[26], 0);
    EXPECT_EQ(m[27], 1);
    EXPECT_EQ(m[28] | (m[29] << 8), 1);
}

TEST(BootloaderFaults, SilenceChecksumAnswerUnplugAndCorruptRows) {
    {
        SCOPED_TRACE("silence from packet 2 on");
        host h;
        // Packet 2 and every later packet go unanswered, and the SetActive among them is not
        // applied.
        h.fw.inject(boot_fault::silenceAt(2));
        EXPECT_FALSE(h.send(boot::packet(boot::GetVersion)).empty());
        EXPECT_TRUE(h.send(boot::packet(boot::GetVersion)).empty());
        EXPECT_TRUE(h.send(boot::packet(boot::SetActive, {1})).empty());
        EXPECT_EQ(h.fw.activeApp(), 0);
        // The model counts all three packets but answers only the first.
        EXPECT_EQ(h.fw.packets(), 3u);
        EXPECT_EQ(h.fw.answered(), 1u);
    }
    {
        SCOPED_TRACE("status 8 at the second send-data packet");
        host h;
        h.fw.setActiveApp(1);
        // The second send-data part is refused with BadChecksum and not buffered. The buffer
        // reaches 4 × 48 = 192, plus 48 in the program command gives 240, short of 288, hence
        // DataLength.
        h.fw.inject(boot_fault::badChecksumAt(2, boot::SendData));
        auto st = h.program(1, 0x40, Row);
        EXPECT_EQ(st, (std::vector<uint8_t>{0, boot::BadChecksum, 0, 0, 0, boot::DataLength}));
        EXPECT_EQ(h.fw.row(1, 0x40), bytes(boot::RowSize, 0));
        // The fault is used up once it fires.
        EXPECT_EQ(h.fw.pendingFaults(), 0u);
    }
    {
        SCOPED_TRACE("unplug after the third packet of a row");
        host h;
        h.fw.setActiveApp(1);
        // The third packet is taken (3 × 48 = 144 buffered) but answered by a disconnect instead
        // of data; later reports get no answer.
        h.fw.inject(boot_fault::unplugAfter(3));
        EXPECT_EQ(h.status(boot::packet(boot::SendData, bytes(48, 1))), 0);
        EXPECT_EQ(h.status(boot::packet(boot::SendData, bytes(48, 2))), 0);
        // Called directly, because host::send would expect a data answer.
        auto out = h.fw.onHidReport(0, report(boot::packet(boot::SendData, bytes(48, 3))));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].what, answer::kind::disconnect);
        EXPECT_EQ(h.fw.bufferedBytes(), 144u);  // taken, mid-row
        EXPECT_TRUE(h.fw.onHidReport(0, report(boot::packet(boot::GetVersion))).empty());
        EXPECT_EQ(h.fw.row(1, 0x40), bytes(boot::RowSize, 0));
    }
    {
        SCOPED_TRACE("a row stored wrongly once, then right");
        host h;
        h.fw.setActiveApp(1);
        // The next write to row 0x50 of array 1 is stored wrongly even though every status is 0.
        // Only the checksum query shows it, and a second write stores the row right.
        h.fw.corruptNextWrites(1, 0x50);
        EXPECT_TRUE(h.programOk(1, 0x50, Row));
        EXPECT_NE(h.rowChecksum(1, 0x50), expectedChecksum(Row));
        EXPECT_TRUE(h.programOk(1, 0x50, Row));
        EXPECT_EQ(h.rowChecksum(1, 0x50), expectedChecksum(Row));
        // corruptRow damages the stored row afterwards, and again only the checksum shows it.
        h.fw.corruptRow(1, 0x50);
        EXPECT_NE(h.rowChecksum(1, 0x50), expectedChecksum(Row));
    }
}

TEST(BootloaderStop, StartsTheActiveApplicationAndFallsSilent) {
    host h;
    EXPECT_EQ(h.status(boot::packet(boot::SetActive, {1})), 0);
    // Stop gets no answer: the model records the start of the active application and stays silent,
    // so the later GetVersion goes unanswered too.
    EXPECT_TRUE(h.send(boot::packet(boot::Stop)).empty());
    EXPECT_TRUE(h.fw.stopped());
    EXPECT_EQ(h.fw.startedApp(), std::optional<uint8_t>(1));
    EXPECT_TRUE(h.send(boot::packet(boot::GetVersion)).empty());
    EXPECT_EQ(h.fw.count(boot::Stop), 1u);

    host leaving;
    // With leave-on-stop set, Stop is answered by a disconnect; application 0 starts, since no
    // SetActive came and 0 is active by default.
    leaving.fw.setLeaveOnStop(true, 5);
    auto out = leaving.fw.onHidReport(0, report(boot::packet(boot::Stop)));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].what, answer::kind::disconnect);
    EXPECT_EQ(leaving.fw.startedApp(), std::optional<uint8_t>(0));
}

TEST(BootloaderInproc, TheFamilyProbeAnswersThroughTheHidSeam) {
    auto probe = makeFamilyProbe("Tallvex Bootloader");
    auto& fw = probe->modelAs<bootloader_model>();
    // The family probe's model is reached in process through the HID device interface, with no
    // bus.
    inproc_usbdevice dev(probe, 0, "Tallvex Bootloader");
    auto hid = dev.getHIDDevice();
    ASSERT_NE(hid, nullptr);
    hid->open();
    // The unpadded packet is written; the answer comes back as a full 64-byte report.
    hid->writeReport(boot::packet(boot::GetVersion), 2000);
    std::vector<unsigned char> in;
    hid->readReport(in, 2000);
    ASSERT_EQ(in.size(), 64u);
    EXPECT_EQ(in[0], boot::StartByte);
    EXPECT_EQ(in[1], 0);
    EXPECT_EQ(in[11], 1);  // default major

    // The metadata command goes out as a full 64-byte packet.
    bytes meta = boot::packet(boot::GetMetadata, {0});
    meta.resize(64, 0);
    hid->writeReport(meta, 2000);
    hid->readReport(in, 2000);
    EXPECT_EQ(in[1], 0);
    // Application 0's defaults: major 1 at 26, minor 0 at 27, build low byte 1 at 28.
    EXPECT_EQ(in[26], 1);
    EXPECT_EQ(in[27], 0);
    EXPECT_EQ(in[28], 1);

    // Silence reads as the channel's time-out: 64 zero bytes.
    fw.inject(boot_fault::silenceAt(3));
    hid->writeReport(boot::packet(boot::GetVersion), 2000);
    // The third packet, this GetVersion, is silenced, so the 30 ms read times out.
    hid->readReport(in, 30);
    EXPECT_EQ(in, std::vector<unsigned char>(64, 0));
    // All three exchanges are logged, the silent one included; the second is the metadata packet
    // padded to 64 bytes.
    EXPECT_EQ(fw.exchanges().size(), 3u);
    EXPECT_EQ(fw.exchanges()[1].request.size(), 64u);
    hid->close();
}
