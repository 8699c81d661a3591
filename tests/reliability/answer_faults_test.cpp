// Reproducers of what the garbled-answer soak and the answer fuzzer found, one behaviour each:
// a stalled bulk answer no longer halts the probe for good, a short bulk answer stays short
// (so its missing bytes are not read as zeros), a report left over from an earlier bootloader
// exchange is not taken as the next command's answer, and the pause seam shortens the
// answer window along with the read windows.
#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/database/devicedb_config.h"
#include "DeviceMgr/database/devicedb_device.h"
#include "DeviceMgr/devices/tallvex_bootloader.h"
#include "DeviceMgr/devices/tallvex_bulk.h"
#include "DeviceMgr/interfaces/tallvex3_i2c_spi_bridge_interface.h"
#include "DeviceMgr/interfaces/transport_bulk.h"
#include "DeviceMgr/interfaces/transport_hid.h"
#include "Platform/interprocess_manager.h"
#include "Platform/pause_scale.h"
#include "inproc/inproc_device.h"
#include "model/bootloader_model.h"
#include "model/families.h"
#include "model/generic_model.h"
#include "model/generic_probes.h"
#include "model/tallvex3_model.h"
#include "support/own_host_names.h"
#include "transport/transport_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

namespace {

namespace api = morvane::devicemgrapi;
namespace dev = morvane::devices;
using api::devmgr_exception;
using pavix_bench::answer;
using pavix_bench::bytes;
using pavix_bench::fault;

int codeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const devmgr_exception& e) {
        return e.getErrorCode();
    }
    return 0;
}

TEST(PauseScale, ScalesNominalPausesAndComesBack) {
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    EXPECT_EQ(morvane::platform::pauseScale(), 1000u);
    EXPECT_EQ(morvane::platform::scaledPause(milliseconds(200)), milliseconds(200));
    {
        morvane::platform::scoped_pause_scale s(1);
        EXPECT_EQ(morvane::platform::scaledPause(milliseconds(10000)), milliseconds(10));
        EXPECT_EQ(morvane::platform::scaledPause(nanoseconds(999)), nanoseconds(0));
        morvane::platform::scoped_pause_scale none(0);
        EXPECT_EQ(morvane::platform::scaledPause(milliseconds(400)), nanoseconds(0));
    }
    EXPECT_EQ(morvane::platform::pauseScale(), 1000u);
}

// A silent HID probe ends the exchange after one shortened answer window, not after the
// hundred short reads a window counted in real time would take.
TEST(PauseScale, SilentHidEndsAfterOneShortenedWindow) {
    morvane::platform::scoped_pause_scale none(0);
    morvane::logger::logmgr log;
    auto probe = pavix_bench::makeProbe(pavix_bench::genericHidProbe());
    auto usb = std::make_shared<pavix_bench::inproc_usbdevice>(probe, 0);
    dev::transport_hid t(usb, log);
    t.open();
    probe->modelAs<pavix_bench::generic_model>().script(fault::noAnswer());
    bytes buf{0x86, 0x00};
    try {
        t.transmitDataResponseCheck(buf, buf, false, true);
        FAIL() << "silence accepted";
    } catch (const devmgr_exception& e) {
        EXPECT_STREQ(e.what(), "Timeout of Response read for '0x86' command. Num attempts = '1'");
    }
}

// The window runs out while the probe is still sending (answers of another command first):
// the command's own answer, when it comes, must not answer the next command with its code.
class WindowRunsOut : public ::testing::TestWithParam<bool> {};

TEST_P(WindowRunsOut, TheLateAnswerIsNotTakenByTheNextCommand) {
    const bool hid = GetParam();
    morvane::logger::logmgr log;
    auto probe = pavix_bench::makeProbe(hid ? pavix_bench::genericHidProbe() : pavix_bench::genericBulkProbe());
    auto usb = std::make_shared<pavix_bench::inproc_usbdevice>(probe, 0);
    std::unique_ptr<dev::usb_transport> t;
    transport_test::clocked_hid* h = nullptr;
    transport_test::clocked_bulk* b = nullptr;
    if (hid) {
        auto x = std::make_unique<transport_test::clocked_hid>(usb, log);
        h = x.get();
        t = std::move(x);
    } else {
        usb->setConfiguration(1);
        auto x = std::make_unique<transport_test::clocked_bulk>(usb, log, 0x02, 0x82);
        b = x.get();
        t = std::move(x);
    }
    t->open();
    auto setClock = [&](auto source) {
        if (h) h->setClock(source);
        if (b) b->setClock(source);
    };
    auto& fw = probe->modelAs<pavix_bench::generic_model>();
    setClock(&transport_test::windowPerReading);
    fw.script(fault::stale(2));
    bytes first{0x86, 0x00, 0x11};
    EXPECT_EQ(codeOf([&] { t->transmitDataResponseCheck(first, first, true, true); }),
              devmgr_exception::ERR_COMMAND_FAILED);
    setClock(&std::chrono::steady_clock::now);
    bytes second{0x86, 0x00, 0x22};
    t->transmitDataResponseCheck(second, second, true, true);
    ASSERT_GE(second.size(), 3u);
    EXPECT_EQ(second[2], 0x22) << "the first command's answer was taken";
}

INSTANTIATE_TEST_SUITE_P(Paths, WindowRunsOut, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Hid" : "Bulk"; });

struct bulk_transport {
    bulk_transport() {
        usb->setConfiguration(1);
        t.open();
    }
    pavix_bench::generic_model& fw() { return probe->modelAs<pavix_bench::generic_model>(); }
    morvane::logger::logmgr log;
    std::shared_ptr<pavix_bench::virtual_probe> probe = pavix_bench::makeProbe(pavix_bench::genericBulkProbe());
    std::shared_ptr<pavix_bench::inproc_usbdevice> usb = std::make_shared<pavix_bench::inproc_usbdevice>(probe, 0);
    dev::transport_bulk t{usb, log, 0x02, 0x82};
};

TEST(BulkStall, TheStalledCommandFailsAndTheNextOnePasses) {
    bulk_transport b;
    b.fw().script(fault::stall());
    bytes buf{0x86, 0x00, 0x11};
    EXPECT_EQ(codeOf([&] { b.t.transmitDataResponseCheck(buf, buf, false, true); }), devmgr_exception::ERR_PIPE);
    for (int i = 0; i < 3; ++i) {
        buf = {0x86, 0x00, static_cast<unsigned char>(0x20 + i)};
        ASSERT_NO_THROW(b.t.transmitDataResponseCheck(buf, buf, false, true)) << "command " << i << " after the stall";
        ASSERT_GE(buf.size(), 3u);
        EXPECT_EQ(buf[2], 0x20 + i);
    }
}

TEST(ShortBulkAnswer, StaysAsShortAsItArrived) {
    bulk_transport b;
    b.fw().script(fault::shortAnswer(3));
    bytes buf{0x86, 0x00, 0x11, 0x22, 0x33};
    b.t.transmitDataResponseCheck(buf, buf, false, true);
    EXPECT_EQ(buf, (bytes{0x86, 0x00, 0x11}));
}

// The I2C read whose answer lost its data bytes fails instead of reading them as zeros.
TEST(ShortBulkAnswer, I2cReadFailsInsteadOfReturningZeros) {
    morvane::platform::scoped_pause_scale none(0);
    auto desc =
        pavix_bench::familyProbe(pavix_bench::readFamilies(pavix_bench::defaultDevdbPath()), "Tallvex3", 0xF152);
    auto model = std::make_shared<pavix_bench::tallvex3_model>(&desc);
    model->setEeprom(bytes(256, 0x5A));
    auto probe = pavix_bench::makeProbe(desc, model);
    auto usb = std::make_shared<pavix_bench::inproc_usbdevice>(probe, 1);
    dev::devicedb_device record("Tallvex3");
    morvane::logger::logmgr log;
    auto config = std::make_shared<dev::devicedb_config>(&record, "Tallvex3", "TL3", 0x04B4, 0xF152, "bulk", 1, 0,
                                                         std::map<std::string, std::string>{}, "tallvex3_kits");
    dev::tallvex_bulk device(usb, log, config, nullptr, 0x82, 0x02);
    device.open();
    dev::tallvex3_i2c_spi_bridge_interface bridge(&device, 0);
    bridge.enable();
    // [0x88, status, ack] and nothing of the four data bytes.
    model->scriptOn(0x88, fault::shortAnswer(3));
    bytes data(4, 0xEE);
    bool ack = false;
    EXPECT_EQ(codeOf([&] { bridge.i2cReadData(api::i2c_start, api::i2c_stop, 0x50, data, ack); }),
              devmgr_exception::ERR_BAD_RESPONSE);
    bridge.i2cReadData(api::i2c_start, api::i2c_stop, 0x50, data, ack);
    EXPECT_TRUE(ack);
    EXPECT_EQ(data, bytes(4, 0x5A));
}

// The bootloader, with one answer sent twice.
class doubling : public pavix_bench::firmware_model {
public:
    explicit doubling(std::shared_ptr<pavix_bench::firmware_model> inner) : m_inner(std::move(inner)) {}
    void doubleNextAnswer() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_double = true;
    }
    std::vector<answer> onHidReport(uint8_t iface, const bytes& report) override {
        auto out = m_inner->onHidReport(iface, report);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_double && !out.empty()) {
            out.push_back(out.back());
            m_double = false;
        }
        return out;
    }

private:
    std::shared_ptr<pavix_bench::firmware_model> m_inner;
    std::mutex m_mutex;
    bool m_double = false;
};

TEST(BootloaderStaleReport, IsNotTakenForTheNextAnswer) {
    morvane::platform::scoped_pause_scale none(0);
    const pavix_test::own_host_names hostNames("stale");
    ASSERT_TRUE(hostNames.ok());
    {
        morvane::logger::logmgr log;
        auto model = std::make_shared<pavix_bench::bootloader_model>();
        auto fw = std::make_shared<doubling>(model);
        auto probe = pavix_bench::makeProbe(
            pavix_bench::familyProbe(pavix_bench::readFamilies(pavix_bench::defaultDevdbPath()), "Tallvex Bootloader"),
            fw);
        auto usb = std::make_shared<pavix_bench::inproc_usbdevice>(probe, 0, "Tallvex Bootloader");
        auto config = std::make_shared<dev::devicedb_config>(nullptr, "Tallvex Bootloader", "TLBOOT", 0x04B4, 0xF150,
                                                             "hid", 0, 0);
        dev::tallvex_bootloader boot(usb, log, config, true);
        EXPECT_EQ(codeOf([&] { boot.open(); }), devmgr_exception::ERR_UPGRADE_REQUIRED);
        boot.bootloaderSetActiveApp(1);
        bytes row(dev::tallvex_bootloader::FlashRowSize);
        for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<unsigned char>(i + 1);
        // The row's last packet is answered twice: the copy must not answer the checksum
        // query, nor the row after it.
        fw->doubleNextAnswer();
        boot.bootloaderEraseRow(0, 0x40);
        EXPECT_NO_THROW(boot.bootloaderProgram(0x400000UL, row));
        EXPECT_NO_THROW(boot.bootloaderVerify(0x400000UL, row));
        EXPECT_EQ(model->row(0, 0x40), row);
        boot.close();
    }
}

}  // namespace
