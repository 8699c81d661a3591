// The DAPLink device in process: identity, the three-exchange query and the interfaces it
// announces, failed queries, reopening, and sending the probe away.
#include "dl_rig.h"

#include "inproc/inproc_bus.h"

#include "DeviceMgr/interfaces/dummy_swd_jtag_bridge_interface.h"
#include "DeviceMgr/interfaces/tallvex3_usb_bridge_interface.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace dl_test;
using morvane::devicemgrapi::interface_desc;

namespace {

const char* const SWD = "DAPLink SWD bridge interface";
const char* const USB = "DAPLink USB Bridge interface";
const bytes InfoCaps{0x00, 0xF0}, InfoVersion{0x00, 0x04}, GetVersion{0xA1};

long long msSince(std::chrono::steady_clock::time_point t) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

TEST(DapLink, IdentityComesFromTheUsbObjectAndTheConfiguration) {
    dl_rig r("0123ABCD");
    auto& dev = r.make();
    struct field {
        const char* what;
        std::string got, want;
    };
    const field fields[] = {
        {"hardware id", dev.getHardwareID(), "DAPLink CMSIS-DAP-0123ABCD"},
        {"short id", dev.getShortHardwareID(), "DAPLINK-0123ABCD"},
        {"type", dev.getTypeName(), "DAPLink"},
        {"kits", dev.getKits(), "tallvex3_kits"},
        {"protocol", dev.getHostProtocol(), "bulk"},
        {"description", dev.getDescription(), "Morvane DAPLink Programming Device"},
        {"serial", dev.getSerialNum(), "0123ABCD"},
        {"product", dev.getProductStr(), "DAPLink CMSIS-DAP"},
        {"manufacturer", dev.getManufacturerStr(), "Morvane"},
        {"vid:pid", std::to_string(dev.vid()) + ":" + std::to_string(dev.pid()), "1204:61779"},
    };
    for (const auto& f : fields) EXPECT_EQ(f.got, f.want) << f.what;
    EXPECT_EQ(dev.getLocation(), r.usb->getLocation());
    EXPECT_TRUE(dev.isReEnumByBootldr());
    EXPECT_FALSE(dev.isOpen());
    EXPECT_FALSE(dev.isQueried());
    EXPECT_TRUE(r.wire().empty());  // nothing is asked before the first open
    EXPECT_TRUE(r.sink->contains("daplink::daplink called"));
}

struct QueryCase {
    const char* what;
    uint16_t caps;
    uint8_t width;
    std::vector<std::string> list;
};

class Query : public ::testing::TestWithParam<QueryCase> {};

// Three exchanges in this order; SWD for bit 0x01 only, never JTAG; the USB bridge always.
TEST_P(Query, AsksThreeThingsAndAnnouncesSwdOnlyForBit0) {
    const QueryCase c = GetParam();
    dl_rig r;
    r.model->dap().setCapabilities(c.caps, c.width);
    auto& dev = r.opened();
    EXPECT_TRUE(dev.isOpen());
    EXPECT_TRUE(dev.isQueried());
    EXPECT_EQ(r.wire(), (std::vector<bytes>{InfoCaps, InfoVersion, GetVersion}));
    EXPECT_EQ(r.listed(), c.list);
    EXPECT_FALSE(dev.hasInterface(interface_desc::IF_JTAG, 0));

    unsigned major = 0, minor = 0, build = 0, pmajor = 9, pminor = 9;
    dev.getFwVersion(major, minor, build);
    dev.getProtVersion(pmajor, pminor);
    EXPECT_EQ(major, 2u);
    EXPECT_EQ(minor, 5u);
    EXPECT_EQ(build, 4660u);
    EXPECT_EQ(dev.getHwVersion(), 7u);
    EXPECT_EQ(pmajor, 0u);
    EXPECT_EQ(pminor, 0u);
    EXPECT_TRUE(r.sink->contains("CMSIS-DAP FW ver = 0254"));
    EXPECT_TRUE(r.sink->contains("Tallvex3: FW = 2.5 FW Build number = 4660 HW = 7"));
    EXPECT_TRUE(r.sink->contains("daplink::queryHardware completed"));

    auto usb = dev.getInterfaceByType<morvane::devices::tallvex3_usb_bridge_interface>(interface_desc::IF_USB, 0);
    ASSERT_NE(usb, nullptr);
    auto swd = dev.getInterfaceByType<morvane::devices::dummy_swd_jtag_bridge_interface>(interface_desc::IF_SWD, 0);
    EXPECT_EQ(swd != nullptr, (c.caps & 0x01) != 0);
    if (swd) {
        EXPECT_EQ(swd->getInterfaceDescriptor().getType(), interface_desc::IF_SWD);
        EXPECT_EQ(swd->getInterfaceDescriptor().getName(), "SWD Bridge Interface");
        EXPECT_TRUE(swd->getFrequencies().empty());
        EXPECT_FALSE(swd->isEnabled());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Query,
                         ::testing::Values(QueryCase{"Swd", 0x01, 1, {SWD, USB}},
                                           QueryCase{"SwdAndJtag", 0x03, 1, {SWD, USB}},
                                           QueryCase{"JtagOnly", 0x02, 1, {USB}},
                                           QueryCase{"None", 0x00, 1, {USB}},
                                           QueryCase{"TwoByteCaps", 0x0101, 2, {SWD, USB}}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(DapLink, ReopenSendsNothingAndKeepsTheInterfaces) {
    dl_rig r;
    auto& dev = r.opened();
    const auto usb = dev.getInterface(interface_desc(interface_desc::IF_USB, 0, nullptr));
    dev.close();
    EXPECT_FALSE(dev.isOpen());
    EXPECT_TRUE(r.sink->contains("daplink::close called"));
    EXPECT_EQ(dev.getInterface(interface_desc(interface_desc::IF_USB, 0, nullptr)), usb);
    dev.open();
    EXPECT_TRUE(dev.isOpen());
    EXPECT_EQ(r.wire().size(), 3u);
    EXPECT_EQ(r.listed(), (std::vector<std::string>{SWD, USB}));
    EXPECT_EQ(dev.getInterface(interface_desc(interface_desc::IF_USB, 0, nullptr)), usb);
}

// An interface the device does not announce is an error and leaves nothing behind in the
// registry for close and destruction to trip over.
TEST(DapLink, UnannouncedInterfaceIsRefusedWithoutAnEntry) {
    dl_rig r;
    r.model->dap().setCapabilities(0x02);
    auto& dev = r.opened();
    for (auto type : {interface_desc::IF_SWD, interface_desc::IF_JTAG, interface_desc::IF_I2C_SPI})
        EXPECT_THROW(dev.getInterface(interface_desc(type, 0, nullptr)), devmgr_exception);
    EXPECT_EQ(dev.numberOfInterfaces(interface_desc::IF_SWD), 0u);
    EXPECT_EQ(r.listed(), (std::vector<std::string>{USB}));
    dev.close();
    EXPECT_NO_THROW(r.dev.reset());
}

TEST(DapLink, UsbBridgeWritesGoOutUnchangedOnTheCommandEndpoint) {
    dl_rig r;
    auto& dev = r.opened();
    auto usb = dev.getInterfaceByType<morvane::devices::tallvex3_usb_bridge_interface>(interface_desc::IF_USB, 0);
    ASSERT_NE(usb, nullptr);
    usb->enable();
    const bytes raw{0xA1, 0x00, 0x7E, 0xFF, 0x10};
    usb->sendData(raw);
    ASSERT_EQ(r.wire().size(), 4u);
    EXPECT_EQ(r.wire().back(), raw);
}

struct FailCase {
    const char* what;
    bool cut;          // the Get version answer arrives as 5 bytes
    bytes answer;      // the Get version answer (before any cut)
    uint8_t infoLen;   // DAP_Info 0xF0 length byte scripted (0: as the value)
    std::string text;
};

class QueryFailure : public ::testing::TestWithParam<FailCase> {};

// A refused query fails the open, closes the device and leaves it unqueried; the next open
// asks everything again, and the entries of the first attempt are listed again.
TEST_P(QueryFailure, OpenThrowsClosesAndTheNextOpenAsksAgain) {
    const FailCase c = GetParam();
    dl_rig r;
    r.model->reply(0xA1, c.answer);
    if (c.cut) {
        r.usb->cut_code = 0xA1;
        r.usb->cut_size = 5;
    }
    if (c.infoLen) r.model->dap().scriptInfoLength(0xF0, c.infoLen);
    auto& dev = r.make();
    expectError([&] { dev.open(); }, devmgr_exception::ERR_COMMAND_FAILED, c.text);
    EXPECT_FALSE(dev.isOpen());
    EXPECT_FALSE(dev.isQueried());
    const size_t sent = r.wire().size();

    r.usb->cut_size = 0;
    r.model->reply(0xA1, {0xA1, 0x02, 0x05, 0x34, 0x12, 0x07});
    r.model->dap().clearScripts();
    dev.open();
    EXPECT_TRUE(dev.isQueried());
    EXPECT_EQ(r.wire().size(), sent + 3);
    if (c.infoLen)
        EXPECT_EQ(r.listed(), (std::vector<std::string>{SWD, USB}));
    else
        EXPECT_EQ(r.listed(), (std::vector<std::string>{SWD, USB, SWD, USB}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, QueryFailure,
    ::testing::Values(
        FailCase{"FiveByteAnswer", true, {0xA1, 0x02, 0x05, 0x34, 0x12, 0x07}, 0,
                 "No SUCCESS response to 'Get version (0xA1)' command"},
        // What a CMSIS-DAP firmware without the vendor command answers: one byte 0xFF.
        FailCase{"UnknownCommand", false, {0xFF}, 0, "No SUCCESS response to 'Get version (0xA1)' command"},
        FailCase{"WrongByte0", false, {0xA0, 0x02, 0x05, 0x34, 0x12, 0x07}, 0,
                 "No SUCCESS response to 'Get version (0xA1)' command"},
        // A length byte claiming more than the packet holds.
        FailCase{"InfoLengthPastAnswer", false, {0xA1, 0x02, 0x05, 0x34, 0x12, 0x07}, 0x40,
                 "Invalid response length '40' for DAP_Info command for command id 'f0'"}),
    [](const auto& info) { return std::string(info.param.what); });

// Over the libusb path an answer arrives as long as the probe sent it: a version answer
// without its hardware byte is refused like any other short one, not read as hardware 0.
TEST(DapLink, ShortVersionAnswerOverLibusbFailsTheOpen) {
    dl_rig r;
    r.model->reply(0xA1, {0xA1, 0x03, 0x01, 0x02, 0x00});
    auto& dev = r.make();
    expectError([&] { dev.open(); }, devmgr_exception::ERR_COMMAND_FAILED,
                "No SUCCESS response to 'Get version (0xA1)' command");
    EXPECT_FALSE(dev.isQueried());
}

TEST(DapLink, ModeSwitchTurnsTheIndicatorOffThenSendsTheMode) {
    dl_rig r;
    auto& dev = r.opened();
    const size_t before = r.wire().size();
    EXPECT_NO_THROW(dev.modeSwitch(1));
    const auto w = r.wire();
    ASSERT_EQ(w.size(), before + 2);
    EXPECT_EQ(w[before], (bytes{0x01, 0x00, 0x00}));
    EXPECT_EQ(w[before + 1], (bytes{0xA0, 0x01}));
    EXPECT_TRUE(r.sink->contains("daplink::modeSwitch enter"));
    EXPECT_TRUE(r.sink->contains("daplink::modeSwitch exit"));

    EXPECT_EQ(r.model->modeSwitches(), (std::vector<uint8_t>{1}));
    EXPECT_TRUE(r.model->violations().empty());
    // Once the probe has left, another switch finds nobody and still returns.
    for (int i = 0; i < 500 && r.probe->connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_FALSE(r.probe->connected());
    EXPECT_NO_THROW(dev.modeSwitch(3));
    EXPECT_EQ(r.wire().size(), before + 2);
}

// The probe leaves and comes back as the mode's identity, same serial number.
TEST(DapLink, ModeSwitchBringsTheModesIdentityOnTheBus) {
    struct row {
        unsigned char mode;
        uint16_t pid;
    };
    for (const row m : {row{1, 0xF152}, row{0, 0xF150}, row{3, 0xF153}}) {
        SCOPED_TRACE(static_cast<int>(m.mode));
        pavix_bench::inproc_bus bus;
        dl_rig r("DLRE-0" + std::to_string(m.mode));
        r.model->setReenumerationDelay(std::chrono::milliseconds(10));
        bus.plug(r.probe);
        auto& dev = r.opened();
        const auto start = std::chrono::steady_clock::now();
        dev.modeSwitch(m.mode);
        // Mode 3 comes back with the same PID: wait for another probe object.
        pavix_bench::inproc_bus::probe_ptr back;
        for (int i = 0; i < 2500 && (!back || back == r.probe); ++i) {
            back = bus.find(r.desc.serial, m.pid);
            if (!back || back == r.probe) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_NE(back, nullptr);
        ASSERT_NE(back, r.probe);
        std::printf("mode %d: back on the bus after %lld ms\n", m.mode, msSince(start));
        EXPECT_FALSE(r.probe->connected());
        EXPECT_EQ(back->desc().serial, r.desc.serial);
        EXPECT_NO_THROW(dev.close());
    }
}

struct RefusedCase {
    const char* what;
    bool silent;  // unanswered; else answered with status 0xFF
};

class HostStatusRefused : public ::testing::TestWithParam<RefusedCase> {};

// A probe that does not acknowledge DAP_HostStatus gets no mode switch, and the call returns.
TEST_P(HostStatusRefused, NoModeSwitchIsSentAndNothingThrows) {
    dl_rig r;
    auto& dev = r.opened();
    if (GetParam().silent) r.model->dap().scriptSilence(0x01);
    else r.model->dap().scriptByte1(0x01, 0xFF);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(dev.modeSwitch(1));
    std::printf("modeSwitch with DAP_HostStatus %s: %lld ms\n", GetParam().what, msSince(start));
    const auto w = r.wire();
    EXPECT_EQ(w.back(), (bytes{0x01, 0x00, 0x00}));
    for (const auto& p : w) EXPECT_NE(p.front(), 0xA0);
    EXPECT_TRUE(r.sink->contains("daplink::modeSwitch exit"));
}

INSTANTIATE_TEST_SUITE_P(Table, HostStatusRefused,
                         ::testing::Values(RefusedCase{"Unanswered", true}, RefusedCase{"Refused", false}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(DapLink, ModeSwitchToAProbeThatIsGoneReturns) {
    dl_rig r;
    auto& dev = r.opened();
    r.probe->disconnect();
    EXPECT_NO_THROW(dev.modeSwitch(2));
    EXPECT_NO_THROW(dev.bootloaderStart());
    EXPECT_NO_THROW(r.dev.reset());
}

// A device sent away before it was ever queried has no debug unit left to ask.
TEST(DapLink, OpenAfterASwitchOfAnUnqueriedDeviceIsRefusedAndCloses) {
    for (bool viaBootloader : {false, true}) {
        SCOPED_TRACE(viaBootloader ? "bootloaderStart" : "modeSwitch");
        dl_rig r;
        auto& dev = r.make();
        // A probe that stays on the bus after the switch, so only the device stands in the way.
        r.model->on(0xA0, [](const bytes&) { return bytes{}; });
        dev.getTransport()->open();  // the channel only: a switch needs no query
        if (viaBootloader) dev.bootloaderStart();
        else dev.modeSwitch(1);
        dev.close();
        const auto w = r.wire();
        ASSERT_EQ(w.size(), 2u);
        EXPECT_EQ(w[1], (bytes{0xA0, static_cast<unsigned char>(viaBootloader ? 0x00 : 0x01)}));
        expectError([&] { dev.open(); }, devmgr_exception::ERR_INVALID_REQUEST,
                    "DAPLink device was sent away by a mode switch and cannot be queried");
        EXPECT_FALSE(dev.isOpen());
        EXPECT_FALSE(dev.isQueried());
        EXPECT_EQ(r.wire().size(), 2u);
    }
}

TEST(DapLink, UpgradeFirmwareSendsTheBootloaderSwitchAndCloses) {
    dl_rig r;
    auto& dev = r.opened();
    const size_t before = r.wire().size();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(dev.upgradeFirmware("whatever.vxapp"));
    std::printf("upgradeFirmware: %lld ms\n", msSince(start));
    EXPECT_FALSE(dev.isOpen());
    const auto w = r.wire();
    ASSERT_EQ(w.size(), before + 2);
    EXPECT_EQ(w[before], (bytes{0x01, 0x00, 0x00}));
    EXPECT_EQ(w[before + 1], (bytes{0xA0, 0x00}));
    for (const char* line : {"daplink::upgradeFirmware enter", "DAPLink Enter Bootloader Command",
                             "Tallvex bootloader has to be started", "daplink::upgradeFirmware exit"})
        EXPECT_TRUE(r.sink->contains(line)) << line;
}

TEST(DapLink, UnplugDuringTheQueryFailsTheOpenCleanly) {
    dl_rig r;
    r.model->scriptOn(0xA1, pavix_bench::fault::disconnect());
    auto& dev = r.make();
    EXPECT_THROW(dev.open(), devmgr_exception);
    EXPECT_FALSE(dev.isQueried());
    EXPECT_NO_THROW(dev.modeSwitch(0));
    EXPECT_NO_THROW(r.dev.reset());
}

TEST(DapLink, DroppedWhileOpenReleasesTheUsbObject) {
    dl_rig r;
    r.opened();
    r.dev.reset();
    EXPECT_FALSE(r.usb->isOpen());
    EXPECT_TRUE(r.sink->contains("daplink::~daplink called"));
}

TEST(DapLink, NeedsAConfiguration) {
    dl_rig r;
    expectError([&] { daplink dev(r.usb, r.log, nullptr, nullptr); }, devmgr_exception::ERR_INVALID_ARGUMENT,
                "tallvex_upgrade: no device configuration");
}

// Another thread cancelling on the device's transport while the first open runs: the flag is
// shared safely, and the query's commands, which cannot be cancelled, still go through.
TEST(DapLinkConcurrency, CancelFromAnotherThreadDuringTheQuery) {
    for (int round = 0; round < 20; ++round) {
        dl_rig r;
        auto& dev = r.make();
        std::atomic<bool> stop{false};
        std::thread canceller([&] {
            while (!stop.load()) {
                dev.getTransport()->cancelTransfer();
                std::this_thread::yield();
            }
        });
        EXPECT_NO_THROW(dev.open());
        stop = true;
        canceller.join();
        EXPECT_TRUE(dev.isQueried());
    }
}

}  // namespace
