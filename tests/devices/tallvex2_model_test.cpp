// The second-generation device and its bridge against the probe's firmware model, in process:
// exchanges counted by the probe, data through its EEPROM and SPI slave, the probe's own
// commands never reached through an I2C address, power, silence, an unplug in mid-transfer
// and the hand-over to the bootloader.
#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/database/devicedb_config.h"
#include "DeviceMgr/database/devicedb_device.h"
#include "DeviceMgr/devices/tallvex2.h"
#include "DeviceMgr/interfaces/tallvex2_i2c_spi_bridge_interface.h"
#include "DeviceMgr/interfaces/tallvex2_power_control_interface.h"
#include "DeviceMgr/interfaces/tallvex2_power_monitor_interface.h"
#include "inproc/inproc_bus.h"
#include "inproc/inproc_device.h"
#include "model/families.h"
#include "model/generic_probes.h"
#include "model/tallvex2_model.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <numeric>

using morvane::devicemgrapi::devmgr_exception;
using morvane::devicemgrapi::i2c_no_stop;
using morvane::devicemgrapi::i2c_start;
using morvane::devicemgrapi::i2c_stop;
using morvane::devicemgrapi::interface_desc;
using morvane::devices::tallvex2;
using morvane::devices::tallvex2_i2c_spi_bridge_interface;
using morvane::devices::tallvex2_power_control_interface;
using morvane::devices::tallvex2_power_monitor_interface;
using pavix_bench::tallvex2_model;
using pavix_test::expectError;
using bytes = std::vector<unsigned char>;

namespace {

// Fills n bytes counting up by one from `from`, wrapping past 0xFF because the element is unsigned
// char; iota(129, 0x40) gives 0x40 through 0xC0.
bytes iota(std::size_t n, unsigned char from = 0) {
    bytes v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

// Each test gets a fresh probe model and in-process USB device from SetUp, but the tallvex2 is
// built only when open() is called, so a test can configure the firmware model (version, power,
// fault script) before the device first talks to it.
class OnModel : public ::testing::Test {
protected:
    void SetUp() override {
        // The probe descriptor comes from the family data under the same 0xF11A that the config
        // below is given, so the device config and the modelled probe agree.
        desc = pavix_bench::familyProbe(pavix_bench::readFamilies(pavix_bench::defaultDevdbPath()), "Tallvex2", 0xF11A);
        desc.serial = "TL2-0007";
        probe = pavix_bench::makeProbe(desc);
        usb = std::make_shared<pavix_bench::inproc_usbdevice>(probe, 0);
        config = std::make_shared<morvane::devices::devicedb_config>(&record, "Tallvex2", "TL2", 0x04B4, 0xF11A, "hid",
                                                                     0, 0);
    }
    // After each test the model's list of wire-protocol violations must be empty, unless the test
    // cleared checkWire because it deliberately abandoned a transfer.
    void TearDown() override {
        if (checkWire) {
            EXPECT_EQ(fw().violations(), std::vector<std::string>{});
        }
        // The device is released only after the violation check.
        dev.reset();
    }
    tallvex2_model& fw() { return probe->modelAs<tallvex2_model>(); }
    // Each call builds a new tallvex2 and replaces dev, and the bridge is looked up only after
    // open() has run.
    tallvex2& open() {
        dev = std::make_shared<tallvex2>(usb, log, config);
        dev->open();
        bridge = dev->getInterfaceByType<tallvex2_i2c_spi_bridge_interface>(interface_desc::IF_I2C_SPI, 0);
        return *dev;
    }
    // Counts the reports the model has recorded; clearRecords() empties them, so tests compare
    // differences against a saved count.
    std::size_t exchanges() const { return probe->modelAs<tallvex2_model>().reports().size(); }

    morvane::devices::devicedb_device record{"Tallvex2"};
    morvane::logger::logmgr log;
    pavix_bench::probe_desc desc;
    std::shared_ptr<pavix_bench::virtual_probe> probe;
    std::shared_ptr<pavix_bench::inproc_usbdevice> usb;
    std::shared_ptr<morvane::devices::devicedb_config> config;
    std::shared_ptr<tallvex2> dev;
    std::shared_ptr<tallvex2_i2c_spi_bridge_interface> bridge;
    bool checkWire = true;
};

// Opening costs exactly two exchanges, and the repeated open, double close and reopen below must
// add none: the count stays at 2.
TEST_F(OnModel, OpenTakesTwoExchanges) {
    pavix_bench::tallvex2_version v;
    v.major = 3;
    v.minor = 14;
    fw().setVersion(v);
    auto& d = open();
    EXPECT_EQ(exchanges(), 2u);
    unsigned major = 0, minor = 0, build = 0;
    d.getFwVersion(major, minor, build);
    EXPECT_EQ(major, 3u);
    EXPECT_EQ(minor, 14u);
    EXPECT_NE(d.getInterfaceByType<tallvex2_power_control_interface>(interface_desc::IF_POWER_CONTROL, 0), nullptr);
    d.open();
    d.close();
    d.close();
    d.open();
    EXPECT_EQ(exchanges(), 2u);
}

// Exchanges per transfer as the probe counts them, and the data through its EEPROM.
// Timed too, for comparison with the bench under umockdev (printed, never asserted).
TEST_F(OnModel, TransfersTakeTheirPacketCounts) {
    using clock = std::chrono::steady_clock;
    // Milliseconds elapsed since t, as a double.
    auto ms = [](clock::time_point t) { return std::chrono::duration<double, std::milli>(clock::now() - t).count(); };
    dev = std::make_shared<tallvex2>(usb, log, config);
    auto t = clock::now();
    dev->open();
    const double openMs = ms(t);
    bridge = dev->getInterfaceByType<tallvex2_i2c_spi_bridge_interface>(interface_desc::IF_I2C_SPI, 0);
    bridge->enable();
    bool on = false;
    unsigned short mv = 0, lastMv = 0;
    t = clock::now();
    // Averaging 100 voltage queries gives the mean cost of one round trip.
    for (int i = 0; i < 100; ++i) dev->getVoltage(on, mv, lastMv);
    const double roundTripMs = ms(t) / 100;
    // Clearing here also drops the protocol switch made by enable(), which is why only the SPI
    // switch is expected at the end.
    fw().clearRecords();
    const std::size_t base = exchanges();

    // With the leading pointer byte, 130 bytes go out; one ack per byte is expected, and the probe
    // counts three exchanges for them.
    bytes image = iota(129, 0x40);
    bytes write{0x00};  // EEPROM pointer, then the data
    write.insert(write.end(), image.begin(), image.end());
    bool ack = false;
    bytes acks;
    bridge->i2cSendData(i2c_start, i2c_stop, 0x50, write, ack, acks);
    EXPECT_TRUE(ack);
    EXPECT_EQ(acks, bytes(130, 0x01));
    EXPECT_EQ(exchanges() - base, 3u);

    bytes pointer{0x00};
    // The pointer write without stop costs one exchange and the 129-byte read after a repeated
    // start costs three, giving the 3 + 1 + 3 checked below.
    bridge->i2cSendData(i2c_start, i2c_no_stop, 0x50, pointer, ack, acks);
    bytes back(129);
    bridge->i2cReadData(morvane::devicemgrapi::i2c_restart, i2c_stop, 0x50, back, ack);
    EXPECT_TRUE(ack);
    EXPECT_EQ(back, image);
    EXPECT_EQ(exchanges() - base, 3u + 1u + 3u);

    // The result of this read is not checked; it is only timed.
    bytes again(130);
    t = clock::now();
    bridge->i2cReadData(i2c_start, i2c_stop, 0x50, again, ack);
    const double read130Ms = ms(t);

    const std::size_t beforeKib = exchanges();
    bytes kib(1024, 0xA5);
    t = clock::now();
    bridge->i2cSendData(i2c_start, i2c_stop, 0x50, kib, ack, acks);
    const double writeKibMs = ms(t);
    // A 1024-byte write takes 17 exchanges and must ack every byte.
    EXPECT_EQ(exchanges() - beforeKib, 17u);
    EXPECT_EQ(acks, bytes(1024, 0x01));

    // From I2C mode: one set-protocol, then 18 packets; the slave answers the complement.
    const std::size_t beforeSpi = exchanges();
    bytes out;
    // Byte i is i * 7 truncated to 8 bits, so the pattern is not a plain count.
    for (std::size_t i = 0; i < 1024; ++i) out.push_back(static_cast<unsigned char>(i * 7));
    bytes in;
    t = clock::now();
    bridge->spiTransferData(true, true, out, in);
    const double spiKibMs = ms(t);
    std::printf("[measure] in process: round trip %.3f ms; open() 2 exchanges %.2f ms; 130-byte I2C read 3 "
                "exchanges %.2f ms; 1 KiB I2C write 17 exchanges %.2f ms; 1 KiB SPI 19 exchanges %.2f ms\n",
                roundTripMs, openMs, read130Ms, writeKibMs, spiKibMs);
    EXPECT_EQ(exchanges() - beforeSpi, 19u);
    ASSERT_EQ(in.size(), out.size());
    // Stops at the first byte that is not the complement and reports its index.
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(in[i], static_cast<unsigned char>(~out[i])) << i;
    // The last SPI transfer the slave recorded must be exactly the bytes sent.
    EXPECT_EQ(fw().spiLog().back(), out);
    EXPECT_EQ(fw().protocolSwitches(), (std::vector<uint8_t>{1}));
}

// A zero-byte write with start is how callers look for a slave. At 0xA0 and 0x80 the probe
// would take it as "start the bootloader" and "target power off".
TEST_F(OnModel, AddressProbesNeverReachTheProbesOwnCommands) {
    pavix_bench::tallvex2_power p;
    p.on = true;
    fw().setPower(p);
    open();
    bridge->enable();
    // Each address gets a zero-byte write with start and stop; the model has no slave at any of
    // them, so every one must come back without ack.
    for (unsigned char address : {0xA0, 0x80, 0x8F, 0x83}) {
        bytes none, acks;
        bool ack = true;
        bridge->i2cSendData(i2c_start, i2c_stop, address, none, ack, acks);
        EXPECT_FALSE(ack) << std::hex << unsigned(address) << ": nobody at the 7-bit address";
    }
    // None of the probes may have acted as a probe command: no bootloader start, power still on,
    // no power command recorded, USB still connected, and only enable()'s switch to protocol 0
    // logged.
    EXPECT_EQ(fw().bootloaderStarts(), 0u);
    EXPECT_TRUE(fw().power().on);
    EXPECT_TRUE(fw().powerCommands().empty());
    EXPECT_TRUE(probe->connected());
    EXPECT_EQ(fw().protocolSwitches(), (std::vector<uint8_t>{0}));
}

TEST_F(OnModel, PowerThroughTheInterfaces) {
    auto& d = open();
    auto ctl = d.getInterfaceByType<tallvex2_power_control_interface>(interface_desc::IF_POWER_CONTROL, 0);
    auto mon = d.getInterfaceByType<tallvex2_power_monitor_interface>(interface_desc::IF_POWER_MONITOR, 0);
    ASSERT_NE(ctl, nullptr);
    ctl->setVoltage(0, 2500);
    ctl->onOff(0, true);
    EXPECT_TRUE(fw().power().on);
    EXPECT_TRUE(ctl->isPoweredByThisInterface(0));
    EXPECT_EQ(ctl->getLastSetVoltage(0), 2500u);
    // The monitor reports the model's measured voltage, not the 2500 mV that was set.
    EXPECT_EQ(mon->getVoltage(0), fw().measuredVoltage());
    // The all-ones channel number still switches the supply off.
    ctl->onOff(~0ul, false);
    EXPECT_FALSE(fw().power().on);
    // setVoltage(2500) is recorded as command 0x02 followed by 2500 = 0x09C4 low byte first (0xC4,
    // 0x09); on and off are single bytes 0x01 and 0x00.
    EXPECT_EQ(fw().powerCommands(), (std::vector<bytes>{{0x02, 0xC4, 0x09}, {0x01}, {0x00}}));
}

TEST_F(OnModel, ProbeWithoutPotentiometerOrControl) {
    pavix_bench::tallvex2_power p;
    p.potentiometer = false;
    fw().setPower(p);
    auto& d = open();
    // Without a potentiometer, powerOn and setVoltage fail with the same message but different
    // error codes.
    expectError([&] { d.powerOn(true); }, devmgr_exception::ERR_COMMAND_FAILED,
                "The Tallvex2 does not have Digital Potentiometer");
    expectError([&] { d.setVoltage(3300); }, devmgr_exception::ERR_POWER,
                "The Tallvex2 does not have Digital Potentiometer");

    // A probe without power control announces no control interface.
    dev.reset();
    p.control = 0x02;
    fw().setPower(p);
    auto& again = open();
    EXPECT_FALSE(again.hasInterface(interface_desc::IF_POWER_CONTROL, 0));
    EXPECT_TRUE(again.hasInterface(interface_desc::IF_POWER_MONITOR, 0));
    // With no control interface, setVoltage fails with a different message from the
    // missing-potentiometer case.
    expectError([&] { again.setVoltage(3300); }, devmgr_exception::ERR_POWER, "Failed to set desired voltage");
}

TEST_F(OnModel, SilentProbeDuringSpiTimesOut) {
    open();
    bridge->enable();
    bytes out(100, 0x11), in;
    // The first exchange is answered normally and the second gets no reply at all.
    fw().script({pavix_bench::fault{}, pavix_bench::fault::noAnswer()});  // set-protocol, then silence
    const auto t0 = std::chrono::steady_clock::now();
    expectError([&] { bridge->spiTransferData(true, true, out, in); }, devmgr_exception::ERR_TIMEOUT,
                "No response from Tallvex2 firmware within 2000 ms");
    const auto waited = std::chrono::steady_clock::now() - t0;
    // Waiting between 1.9 s and 4 s shows a single 2000 ms read time-out was spent before giving
    // up.
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, std::chrono::milliseconds(4000)) << "one read time-out, not more";
    checkWire = false;  // the abandoned transfer left the slave selected
}

TEST_F(OnModel, UnplugDuringALongReadFailsCleanly) {
    open();
    bridge->enable();
    bytes data(1000);
    bool ack = false;
    // Two exchanges succeed and the third unplugs the probe, partway through a 1000-byte read.
    fw().script({pavix_bench::fault{}, pavix_bench::fault{}, pavix_bench::fault::disconnect()});
    try {
        bridge->i2cReadData(i2c_start, i2c_stop, 0x50, data, ack);
        ADD_FAILURE() << "read on across an unplug";
    } catch (const devmgr_exception& e) {
        // An unplug must surface as its own failure, not as a time-out.
        EXPECT_NE(e.getErrorCode(), devmgr_exception::ERR_TIMEOUT) << e.what();
    }
    EXPECT_FALSE(probe->connected());
    // Closing and destroying a device whose probe is gone must not throw.
    EXPECT_NO_THROW(dev->close());
    EXPECT_NO_THROW(dev.reset());
}

TEST_F(OnModel, UpgradeHandsTheProbeToTheBootloader) {
    pavix_bench::inproc_bus bus;
    // The probe sits on a bus, so the device that reappears after the hand-over can be waited for.
    bus.plug(probe);
    auto& d = open();
    EXPECT_TRUE(d.upgradeFirmware("Upgarde"));
    // A successful upgrade leaves the device closed, with exactly one bootloader start recorded by
    // the model.
    EXPECT_FALSE(d.isOpen());
    EXPECT_EQ(fw().bootloaderStarts(), 1u);
    // The bootloader enumerates under product id 0xF150 but keeps the probe's serial; up to five
    // seconds are allowed for it to appear.
    auto boot = bus.waitFor(desc.serial, 0xF150, std::chrono::seconds(5));
    ASSERT_NE(boot, nullptr);
    EXPECT_EQ(boot->desc().serial, desc.serial);
    EXPECT_EQ(boot->desc().product, "Tallvex Bootloader");
}

}  // namespace
