// A probe's upgrade cycle through hidapi on the umockdev bench: 0x82 0 brings the bootloader,
// an image goes in, the stop brings back the application with the flashed version at the same
// port, and a re-plug holding the button brings the bootloader back.
#include "model/bootloader_model.h"
#include "model/tallvex3_model.h"
#include "umockdev/bench_fixture.h"
#include "vxapp_gen/vxapp_gen.h"

#include <hidapi/hidapi.h>

#include <fstream>

using namespace pavix_bench;
namespace vx = pavix_test::vxapp;
using std::chrono::milliseconds;

namespace {

const std::string Serial = "TL3-0042";  // a "-" inside, as the bench's serials often have

std::string narrow(const wchar_t* w) {
    std::string s;
    for (; w && *w; ++w) s += char(*w);
    return s;
}

class BootCycleBench : public bench_fixture {
protected:
    void SetUp() override {
        bench_fixture::SetUp();
        if (HasFatalFailure()) return;
        if (!std::ifstream(defaultDevdbPath()).good()) GTEST_SKIP() << "no device database";
        ASSERT_EQ(hid_init(), 0);
        started = true;
    }
    void TearDown() override {
        if (dev) hid_close(dev);
        if (started) hid_exit();
        bench_fixture::TearDown();
    }
    // Opens interface `iface` of the probe with this PID and the test's serial.
    bool open(uint16_t pid, int iface) {
        if (dev) hid_close(dev);
        dev = nullptr;
        std::string path;
        hid_device_info* list = hid_enumerate(0x04B4, pid);
        for (auto* i = list; i; i = i->next)
            if (narrow(i->serial_number) == Serial && i->interface_number == iface) path = i->path;
        hid_free_enumeration(list);
        if (!path.empty()) dev = hid_open_path(path.c_str());
        return dev != nullptr;
    }
    bool write(const bytes& data) {
        unsigned char buf[65] = {0};
        std::copy(data.begin(), data.end(), buf + 1);
        return hid_write(dev, buf, sizeof buf) == 65;
    }
    bytes exchange(const bytes& data) {
        if (!write(data)) return {};
        unsigned char buf[64];
        int n = hid_read_timeout(dev, buf, sizeof buf, 2000);
        return n > 0 ? bytes(buf, buf + n) : bytes{};
    }
    int boot(uint8_t code, const bytes& data = {}) {
        bytes a = exchange(boot::packet(code, data));
        return a.size() > 1 ? a[1] : -1;
    }

    hid_device* dev = nullptr;
    bool started = false;
};

}  // namespace

TEST_F(BootCycleBench, UpgradeThroughHidrawReturnsTheApplicationWithTheNewVersion) {
    probe_desc d = familyProbe(readFamilies(defaultDevdbPath()), "Tallvex3", 0xF151);
    d.serial = Serial;
    d.ports = {3, 1};
    auto app = plug(d);
    app->state()->setReenumerationDelay(milliseconds(30));

    ASSERT_TRUE(open(0xF151, 1));
    ASSERT_TRUE(write({0x82, 0x00}));
    auto bootloader = bench().waitFor(Serial, 0xF150, std::chrono::seconds(5));
    ASSERT_NE(bootloader, nullptr);
    EXPECT_EQ(bootloader->desc().ports, d.ports);
    ASSERT_TRUE(open(0xF150, 0));

    vx::tallvex_options o = vx::appWithRows(3);
    o.major = 3;
    o.minor = 9;
    o.build = 501;
    const vx::image img = vx::tallvexImage(o);
    ASSERT_EQ(boot(boot::SetActive, {1}), 0);
    for (const auto& r : img.goodRows()) {
        bytes row = r.data;
        row.resize(boot::RowSize, 0);
        for (int part = 0; part < 5; ++part)
            ASSERT_EQ(boot(boot::SendData, bytes(row.begin() + part * 48, row.begin() + part * 48 + 48)), 0);
        bytes last{r.arrayId, uint8_t(r.rowNumber), uint8_t(r.rowNumber >> 8)};
        last.insert(last.end(), row.begin() + 240, row.end());
        ASSERT_EQ(boot(boot::ProgramRow, last), 0);
    }
    ASSERT_EQ(boot(boot::SetActive, {0}), 0);
    ASSERT_TRUE(write(boot::packet(boot::Stop)));
    hid_close(dev);
    dev = nullptr;

    // The application comes back (the old F151 left at the mode switch).
    auto back = bench().waitFor(Serial, 0xF151, std::chrono::seconds(5));
    ASSERT_NE(back, nullptr);
    EXPECT_NE(back, app);
    ASSERT_TRUE(open(0xF151, 1));
    bytes v = exchange({0x80});
    ASSERT_GE(v.size(), 12u);
    EXPECT_EQ(v[0], 0x80);
    EXPECT_EQ(v[2] | v[3] << 8, 3);
    EXPECT_EQ(v[4] | v[5] << 8, 9);
    EXPECT_EQ(v[10] | v[11] << 8, 501);
    hid_close(dev);
    dev = nullptr;

    // Re-plugged with the bootloader held: the bootloader, with the flash as programmed.
    back->replug(milliseconds(30), true);
    auto held = bench().waitFor(Serial, 0xF150, std::chrono::seconds(5));
    ASSERT_NE(held, nullptr);
    ASSERT_TRUE(open(0xF150, 0));
    bytes meta = exchange(boot::packet(boot::GetMetadata, {0}));
    ASSERT_GE(meta.size(), 30u);
    EXPECT_EQ(meta[26], 3);
    EXPECT_EQ(meta[27], 9);
    EXPECT_EQ(meta[28] | meta[29] << 8, 501);
}
