// The bootloader model behind a hidraw node, through the real hidapi: a row programmed and
// checked, and an unplug in the middle of a row.
#include "model/bootloader_model.h"
#include "umockdev/bench_fixture.h"

#include <hidapi/hidapi.h>

#include <numeric>

using namespace pavix_bench;

namespace {

// Each test starts hidapi after the bench fixture is up. TearDown undoes this in reverse: it
// closes the device, then calls hid_exit, then tears down the fixture.
class BootloaderHidraw : public bench_fixture {
protected:
    void SetUp() override {
        bench_fixture::SetUp();
        ASSERT_EQ(hid_init(), 0);
    }
    void TearDown() override {
        if (m_h) hid_close(m_h);
        hid_exit();
        bench_fixture::TearDown();
    }
    // Opens interface 0 of the probe's hidraw node and keeps the handle in m_h so TearDown can
    // close it; null when the open fails.
    hid_device* open(const virtual_probe& p) {
        m_h = hid_open_path(bench().hidrawPath(p, 0).c_str());
        return m_h;
    }
    // One packet out as the HID backend writes it (report ID 0, 64 bytes), one answer in.
    // The answer, or empty on a time-out or a failure.
    bytes exchange(const bytes& packet, int timeout_ms = 2000) {
        // Byte 0 stays report ID 0 and the packet follows it, so 65 bytes are written; a write
        // shorter than that counts as a failure.
        unsigned char out[65] = {0};
        std::copy(packet.begin(), packet.end(), out + 1);
        if (hid_write(m_h, out, sizeof out) != int(sizeof out)) return {};
        unsigned char in[64];
        int n = hid_read_timeout(m_h, in, sizeof in, timeout_ms);
        if (n <= 0) return {};
        return bytes(in, in + n);
    }
    hid_device* m_h = nullptr;
};

// Array byte, then the row number low byte first, then the tail: rowPart(0, 0x32, {}) gives {0x00,
// 0x32, 0x00}.
bytes rowPart(uint8_t array, uint16_t row, const bytes& tail) {
    bytes d{array, uint8_t(row & 0xFF), uint8_t(row >> 8)};
    d.insert(d.end(), tail.begin(), tail.end());
    return d;
}

}  // namespace

TEST_F(BootloaderHidraw, ProgramsAndChecksARow) {
    auto probe = plugFamily("Tallvex Bootloader");
    auto& fw = probe->modelAs<bootloader_model>();
    ASSERT_NE(open(*probe), nullptr);

    // Application 1 is made active first, which is what lets row 0x32 of array 0 be written below.
    bytes a = exchange(boot::packet(boot::SetActive, {1}));
    ASSERT_EQ(a.size(), 64u);
    EXPECT_EQ(a[0], boot::StartByte);
    EXPECT_EQ(a[1], 0);
    bytes row(boot::RowSize);
    for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i * 7 + 3);
    // Five packets of 48 carry bytes 0 to 239; the program command carries the last 48, so 288 in
    // all.
    for (size_t part = 0; part < 5; ++part) {
        a = exchange(boot::packet(boot::SendData, bytes(row.begin() + long(part * 48), row.begin() + long(part * 48 + 48))));
        ASSERT_EQ(a.size(), 64u);
        EXPECT_EQ(a[1], 0);
    }
    a = exchange(boot::packet(boot::ProgramRow, rowPart(0, 0x32, bytes(row.begin() + 240, row.end()))));
    ASSERT_EQ(a.size(), 64u);
    EXPECT_EQ(a[1], 0);
    a = exchange(boot::packet(boot::RowChecksum, rowPart(0, 0x32, {})));
    ASSERT_EQ(a.size(), 64u);
    // The checksum byte is the two's complement of the byte sum, so sum plus checksum is 0 modulo
    // 256; a sum of 0x1FE would give 0x02.
    EXPECT_EQ(a[4], uint8_t(0 - std::accumulate(row.begin(), row.end(), 0u)));
    EXPECT_EQ(fw.row(0, 0x32), row);
    // Eight packets: the activation, five data parts, the program command and the checksum query,
    // each one answered.
    EXPECT_EQ(fw.packets(), 8u);
    EXPECT_EQ(fw.answered(), 8u);
}

TEST_F(BootloaderHidraw, UnplugMidRowEndsTheExchange) {
    auto probe = plugFamily("Tallvex Bootloader");
    auto& fw = probe->modelAs<bootloader_model>();
    fw.setActiveApp(1);
    // The fault fires on the second send-data packet: the model takes that part, then drops the
    // connection instead of answering.
    fw.inject(boot_fault::unplugAfter(2, boot::SendData));
    ASSERT_NE(open(*probe), nullptr);
    EXPECT_FALSE(exchange(boot::packet(boot::SendData, bytes(48, 1))).empty());
    // The shorter 500 ms wait bounds a read that can only time out; both 48-byte parts stay
    // buffered (96 bytes) and nothing reaches flash.
    EXPECT_TRUE(exchange(boot::packet(boot::SendData, bytes(48, 2)), 500).empty());
    EXPECT_FALSE(probe->connected());
    EXPECT_EQ(fw.bufferedBytes(), 96u);
    EXPECT_EQ(fw.flash().count(boot::rowAddress(0, 0x32)), 0u);
}
