// The DAPLink model through the real libusb and the second-generation model through the real
// hidapi, under the umockdev preload: what a host sees of them on the bus, and the probe that
// comes back after a mode switch or a bootloader start.
#include "model/daplink_model.h"
#include "model/tallvex2_model.h"
#include "umockdev/bench_fixture.h"

#include <hidapi/hidapi.h>
#include <libusb.h>

#include <fstream>

using namespace pavix_bench;

namespace {

// Each wide character is cast to char; a null pointer gives an empty string.
std::string narrow(const wchar_t* w) {
    std::string s;
    for (; w && *w; ++w) s += char(*w);
    return s;
}

class DlTl2Bench : public bench_fixture {
protected:
    void SetUp() override {
        bench_fixture::SetUp();
        // A failed fixture setup stops here. Without the database the test is skipped before
        // libusb starts, and TearDown only releases handle and ctx when they are set.
        if (HasFatalFailure()) return;
        if (!std::ifstream(defaultDevdbPath()).good()) GTEST_SKIP() << "no device database";
        ASSERT_EQ(hid_init(), 0);
        ASSERT_EQ(libusb_init(&ctx), 0);
    }
    void TearDown() override {
        // The claimed interface is released before the handle closes, and libusb_exit runs only
        // after the handle is closed.
        if (handle) {
            libusb_release_interface(handle, 0);
            libusb_close(handle);
        }
        if (ctx) libusb_exit(ctx);
        hid_exit();
        bench_fixture::TearDown();
    }

    // The probe with this VID:PID and serial, interface 0 claimed; null when not found.
    libusb_device_handle* openUsb(uint16_t pid, const std::string& serial, std::string* product = nullptr) {
        // Walks the devices, filters on vendor 0x04B4 and the PID, opens each candidate and
        // compares its serial. The first match whose interface 0 can be claimed is kept and the
        // others are closed; freeing the list with unref leaves the kept handle usable, as
        // libusb_open holds its own device reference.
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(ctx, &list);
        libusb_device_handle* found = nullptr;
        for (ssize_t i = 0; i < n && !found; ++i) {
            libusb_device_descriptor dd{};
            libusb_get_device_descriptor(list[i], &dd);
            if (dd.idVendor != 0x04B4 || dd.idProduct != pid) continue;
            libusb_device_handle* h = nullptr;
            if (libusb_open(list[i], &h) != 0) continue;
            unsigned char s[64] = {0}, p[64] = {0};
            libusb_get_string_descriptor_ascii(h, dd.iProduct, p, sizeof p);
            if (libusb_get_string_descriptor_ascii(h, dd.iSerialNumber, s, sizeof s) > 0 &&
                serial == reinterpret_cast<char*>(s) && libusb_claim_interface(h, 0) == 0) {
                found = h;
                if (product) *product = reinterpret_cast<char*>(p);
            } else {
                libusb_close(h);
            }
        }
        libusb_free_device_list(list, 1);
        return found;
    }
    bytes bulkExchange(const bytes& cmd, int* out_rc = nullptr) {
        bytes packet(cmd);
        int done = 0;
        // Sends on 0x01, then reads up to 64 bytes on 0x82. out_rc gets the code of the last
        // transfer tried, and any failure returns empty.
        int rc = libusb_bulk_transfer(handle, 0x01, packet.data(), int(packet.size()), &done, 1000);
        if (out_rc) *out_rc = rc;
        if (rc != 0) return {};
        unsigned char buf[64];
        rc = libusb_bulk_transfer(handle, 0x82, buf, sizeof buf, &done, 2000);
        if (out_rc) *out_rc = rc;
        return rc == 0 ? bytes(buf, buf + done) : bytes{};
    }

    static bytes hidExchange(hid_device* h, const bytes& cmd) {
        // Report ID 0 goes in byte 0, then the command. A write short of 65 bytes, or a read that
        // times out after 2 s, gives empty.
        unsigned char buf[65] = {0};
        std::copy(cmd.begin(), cmd.end(), buf + 1);
        if (hid_write(h, buf, sizeof buf) != 65) return {};
        unsigned char in[64];
        int n = hid_read_timeout(h, in, sizeof in, 2000);
        return n > 0 ? bytes(in, in + n) : bytes{};
    }

    libusb_context* ctx = nullptr;
    libusb_device_handle* handle = nullptr;
};

}  // namespace

TEST_F(DlTl2Bench, DapLinkAnswersOnItsBulkPairAndReturnsInTheModeAsked) {
    probe_desc d = familyProbe(readFamilies(defaultDevdbPath()), "DAPLink");
    d.serial = "DL-OS-1";
    auto p = plug(d);
    auto& fw = p->modelAs<daplink_model>();
    // A short delay so that the returning probe appears soon after the mode switch.
    fw.setReenumerationDelay(std::chrono::milliseconds(20));
    fw.setVersion({2, 5, 0x1234, 7});

    std::string product;
    handle = openUsb(0xF153, "DL-OS-1", &product);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(product, "DAPLink CMSIS-DAP");
    // Answers come as short packets, as long as they are.
    EXPECT_EQ(bulkExchange({0x00, 0x04}), (bytes{0x00, 0x05, '0', '2', '5', '4', 0x00}));
    EXPECT_EQ(bulkExchange({0xA1}), (bytes{0xA1, 0x02, 0x05, 0x34, 0x12, 0x07}));
    // Raw bytes (a USB bridge write) arrive unchanged, and anything unknown is answered 0xFF.
    const bytes raw{0x5A, 0x00, 0xC3, 0x7E, 0x81};
    // The model also logs the raw packet unchanged.
    EXPECT_EQ(bulkExchange(raw), bytes{0xFF});
    EXPECT_EQ(fw.packets().back(), raw);

    bytes sw{0xA0, 0x01};
    int done = 0;
    // The switch is written without a read, since it is never answered.
    ASSERT_EQ(libusb_bulk_transfer(handle, 0x01, sw.data(), 2, &done, 1000), 0);
    auto next = bench().waitFor("DL-OS-1", 0xF152, std::chrono::seconds(5));
    ASSERT_NE(next, nullptr);
    unsigned char buf[64];
    // Once the probe has left, a read on the old handle fails with LIBUSB_ERROR_NO_DEVICE; handle
    // is then reset so that TearDown does not close it a second time.
    EXPECT_EQ(libusb_bulk_transfer(handle, 0x82, buf, sizeof buf, &done, 500), LIBUSB_ERROR_NO_DEVICE);
    libusb_release_interface(handle, 0);
    libusb_close(handle);
    handle = nullptr;
    EXPECT_EQ(next->desc().family, "Tallvex3");
    EXPECT_EQ(fw.modeSwitches(), std::vector<uint8_t>{1});
    EXPECT_TRUE(fw.violations().empty());
}

TEST_F(DlTl2Bench, Tallvex2AnswersHidReportsAndStartsItsBootloader) {
    probe_desc d = familyProbe(readFamilies(defaultDevdbPath()), "Tallvex2", 0xF11A);
    d.serial = "TL2-OS-1";
    auto p = plug(d);
    auto& fw = p->modelAs<tallvex2_model>();
    fw.setReenumerationDelay(std::chrono::milliseconds(20));
    fw.setVersion({0x05, 0x09, 0x01});

    std::string path;
    // Keeps the path of interface 0 of the probe with this serial; an empty path means it was not
    // found.
    hid_device_info* list = hid_enumerate(0x04B4, 0xF11A);
    for (auto* i = list; i; i = i->next)
        if (narrow(i->serial_number) == "TL2-OS-1" && i->interface_number == 0) path = i->path;
    hid_free_enumeration(list);
    ASSERT_NE(path, "");
    hid_device* h = hid_open_path(path.c_str());
    ASSERT_NE(h, nullptr);
    const bytes v = hidExchange(h, {0x02, 0x00, 0x81});
    ASSERT_EQ(v.size(), 64u);
    EXPECT_EQ(bytes(v.begin(), v.begin() + 4), (bytes{0x01, 0x05, 0x09, 0x01}));
    const bytes e = hidExchange(h, {0x0A, 0x02, 0x50, 0x00, 0x77});
    EXPECT_EQ(bytes(e.begin(), e.begin() + 3), (bytes{0x01, 0x01, 0x01}));
    // After the write, the model's EEPROM holds 0x77 at index 0.
    EXPECT_EQ(fw.eeprom()[0], 0x77);

    // Report ID 0, then 0x02, 0x00, 0xA0, zero-padded to 65 bytes. It is not answered, and the
    // probe comes back as the bootloader under PID 0xF150.
    unsigned char boot[65] = {0, 0x02, 0x00, 0xA0};
    ASSERT_EQ(hid_write(h, boot, sizeof boot), 65);
    auto next = bench().waitFor("TL2-OS-1", 0xF150, std::chrono::seconds(5));
    // The handle closes only after the wait, whether the new probe appeared or the wait ran out.
    hid_close(h);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->desc().family, "Tallvex Bootloader");
    // Three reports arrived, and the second is logged at the full 64 bytes of a hidraw write.
    EXPECT_EQ(fw.reports().size(), 3u);
    EXPECT_EQ(fw.reports()[1].size(), 64u);
    EXPECT_TRUE(fw.violations().empty());
}
