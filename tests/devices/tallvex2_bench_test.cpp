// The second-generation probe through the real hidapi, libusb (detector) and libudev under
// umockdev: found and listed under its own name, opened with two exchanges, transfers with
// their packet counts (timed, next to one HID round trip), the hand-over to the bootloader,
// an unplug in mid-transfer and a probe that falls silent.
#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/device_manager_dir.h"
#include "DeviceMgr/devices/tallvex2.h"
#include "DeviceMgr/interfaces/tallvex2_i2c_spi_bridge_interface.h"
#include "device_bench.h"
#include "model/tallvex2_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <list>
#include <thread>

using namespace pavix_bench;
using morvane::devicemgrapi::devmgr_exception;
using morvane::devicemgrapi::i2c_start;
using morvane::devicemgrapi::i2c_stop;
using if_desc = morvane::devicemgrapi::interface_desc;
using morvane::devices::device_manager_dir;
using morvane::devices::tallvex2;
using morvane::devices::tallvex2_i2c_spi_bridge_interface;
using device_bench::clock_type;
using device_bench::device_ptr;
using device_bench::msSince;

namespace {

// Runs on a directory made with only the hidapi manager (fixture(false)), so the second-generation
// probe is found over HID; each test plugs a probe with its own serial so that listings never
// collide between tests.
class Tl2Bench : public device_bench::fixture {
protected:
    Tl2Bench() : fixture(false) {}

    // Takes the Tallvex2 family's descriptor from the device database at its default path and
    // swaps in `serial`, so the listed hardware ID becomes "Tallvex2-" followed by that serial.
    std::shared_ptr<virtual_probe> plugTl2(const std::string& serial) {
        probe_desc d = familyProbe(readFamilies(defaultDevdbPath()), "Tallvex2", 0xF11A);
        d.serial = serial;
        return plug(d);
    }
    // The listed, opened second-generation device of `serial`, its bridge enabled.
    std::shared_ptr<tallvex2> openedTl2(const std::string& serial) {
        // Waits up to the 15 s default for the listing; a device that is missing, or listed as
        // another type, gives null without anything being opened.
        auto d = std::dynamic_pointer_cast<tallvex2>(waitFor("Tallvex2-" + serial));
        if (!d) return nullptr;
        d->open();
        // Kept in the fixture so that a test can drive the bridge directly; if the interface is
        // absent it stays null and enable() is skipped, which the tests catch with
        // ASSERT_NE(bridge, nullptr).
        bridge = d->getInterfaceByType<tallvex2_i2c_spi_bridge_interface>(if_desc::IF_I2C_SPI, 0);
        if (bridge) bridge->enable();
        return d;
    }

    std::shared_ptr<tallvex2_i2c_spi_bridge_interface> bridge;
};

TEST_F(Tl2Bench, ListedOpenedAndTransfersCountTheirExchanges) {
    auto probe = plugTl2("TL2B-01");
    auto& fw = probe->modelAs<tallvex2_model>();
    auto dev = std::dynamic_pointer_cast<tallvex2>(waitFor("Tallvex2-TL2B-01"));
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->getShortHardwareID(), "TL2-TL2B-01");
    EXPECT_EQ(fw.reports().size(), 0u) << "listing asks the probe nothing";

    auto t = clock_type::now();
    dev->open();
    const double openMs = msSince(t);
    // Opening costs exactly two exchanges with the firmware; the enable() after it adds a
    // set-protocol, which the counts below leave out because each one takes its own `before`.
    EXPECT_EQ(fw.reports().size(), 2u);
    auto b = dev->getInterfaceByType<tallvex2_i2c_spi_bridge_interface>(if_desc::IF_I2C_SPI, 0);
    ASSERT_NE(b, nullptr);
    b->enable();

    // One HID round trip: a power status, many times.
    constexpr int rounds = 50;
    bool on = false;
    unsigned short mv = 0, last = 0;
    t = clock_type::now();
    for (int i = 0; i < rounds; ++i) dev->getVoltage(on, mv, last);
    // Mean over the 50 calls, e.g. 25 ms in all gives 0.5 ms per round trip; it is printed next to
    // the transfer times as their unit.
    const double roundTripMs = msSince(t) / rounds;

    std::size_t before = fw.reports().size();
    bytes data(130);
    bool ack = false;
    t = clock_type::now();
    b->i2cReadData(i2c_start, i2c_stop, 0x50, data, ack);
    const double read130Ms = msSince(t);
    EXPECT_TRUE(ack);
    // 130 bytes go out as packets of 61, 61 and 8, so three exchanges; no set-protocol is needed
    // because enable() already put the bridge in I2C.
    EXPECT_EQ(fw.reports().size() - before, 3u);

    before = fw.reports().size();
    bytes kib(1024, 0x5A), acks;
    t = clock_type::now();
    b->i2cSendData(i2c_start, i2c_stop, 0x50, kib, ack, acks);
    const double writeKibMs = msSince(t);
    // 1024 bytes at 61 a packet: 16 full packets carry 976 bytes and a 17th carries the last 48.
    EXPECT_EQ(fw.reports().size() - before, 17u);
    EXPECT_EQ(acks, bytes(1024, 0x01));

    before = fw.reports().size();
    bytes in;
    t = clock_type::now();
    b->spiTransferData(true, true, kib, in);
    const double spiKibMs = msSince(t);
    // At 60 bytes a packet, 17 full SPI packets carry 1020 bytes and an 18th carries the last 4.
    EXPECT_EQ(fw.reports().size() - before, 19u) << "one set-protocol from I2C, then 18 packets";
    EXPECT_EQ(in, bytes(1024, 0xA5));
    EXPECT_EQ(fw.violations(), std::vector<std::string>{});

    std::printf("[measure] hidraw round trip %.3f ms; open() 2 exchanges %.2f ms; 130-byte I2C read 3 exchanges "
                "%.2f ms; 1 KiB I2C write 17 exchanges %.2f ms; 1 KiB SPI 19 exchanges %.2f ms\n",
                roundTripMs, openMs, read130Ms, writeKibMs, spiKibMs);
    dev->close();
}

TEST_F(Tl2Bench, UpgradeBringsTheBootloader) {
    auto probe = plugTl2("TL2B-02");
    auto dev = openedTl2("TL2B-02");
    ASSERT_NE(dev, nullptr);
    // A successful upgrade closes the device and starts the bootloader once; the probe then comes
    // back as a bootloader listing with the same serial, and the old listing has to go.
    EXPECT_TRUE(dev->upgradeFirmware("Upgarde"));
    EXPECT_FALSE(dev->isOpen());
    EXPECT_EQ(probe->modelAs<tallvex2_model>().bootloaderStarts(), 1u);
    auto boot = waitFor("Tallvex Bootloader-TL2B-02");
    ASSERT_NE(boot, nullptr);
    EXPECT_TRUE(eventually([&] { return find("Tallvex2-TL2B-02") == nullptr; }, std::chrono::seconds(5)));
}

TEST_F(Tl2Bench, UnplugDuringALongReadIsAnErrorNotACrash) {
    auto probe = plugTl2("TL2B-03");
    auto dev = openedTl2("TL2B-03");
    ASSERT_NE(bridge, nullptr);
    // The script counts the exchanges after enable(): two are answered and the probe disconnects
    // on the third, while the 1000-byte read needs 17 packets, so the unplug lands in
    // mid-transfer.
    probe->modelAs<tallvex2_model>().script({fault{}, fault{}, fault::disconnect()});
    bytes data(1000);
    bool ack = false;
    EXPECT_THROW(bridge->i2cReadData(i2c_start, i2c_stop, 0x50, data, ack), devmgr_exception);
    EXPECT_NO_THROW(dev->close());
    EXPECT_TRUE(eventually([&] { return find("Tallvex2-TL2B-03") == nullptr; }, std::chrono::seconds(5)));
    // The fixture's bridge pointer is released first, so the last step checks that the device's
    // own destruction after the unplug does not throw.
    bridge.reset();
    EXPECT_NO_THROW(dev.reset());
}

TEST_F(Tl2Bench, SilentProbeDuringSpiIsATimeOut) {
    auto probe = plugTl2("TL2B-04");
    auto dev = openedTl2("TL2B-04");
    ASSERT_NE(bridge, nullptr);
    probe->modelAs<tallvex2_model>().script({fault{}, fault::noAnswer()});  // set-protocol, then silence
    bytes out(100, 0x11), in;
    const auto t = clock_type::now();
    try {
        bridge->spiTransferData(true, true, out, in);
        ADD_FAILURE() << "silence passed for data";
    } catch (const devmgr_exception& e) {
        EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_TIMEOUT) << e.what();
    }
    const double waited = msSince(t);
    // An ERR_TIMEOUT alone is not enough: it has to come after the wait, at least 1.9 s, and
    // before 4 s.
    EXPECT_GE(waited, 1900.0);
    EXPECT_LT(waited, 4000.0);
    std::printf("[measure] silent SPI packet: ERR_TIMEOUT after %.0f ms\n", waited);
    dev->close();
}

}  // namespace
