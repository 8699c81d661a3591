// The DAPLink device through the real libusb (and hidapi for the bootloader it leaves for)
// under umockdev, found by the detector's hot-plug events: the factory makes it a daplink,
// the first open takes three exchanges on 0x01/0x82, bridge writes arrive unchanged, and the
// probe leaves for another mode or its bootloader and returns as that identity.
#include "DeviceMgr/device_manager_dir.h"
#include "DeviceMgr/devices/daplink.h"
#include "DeviceMgr/devices/tallvex_bootloader.h"
#include "DeviceMgr/devices/tallvex_bulk.h"
#include "DeviceMgr/interfaces/tallvex3_usb_bridge_interface.h"
#include "device_bench.h"
#include "model/daplink_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>

using namespace pavix_bench;
using morvane::devicemgrapi::devmgr_exception;
using morvane::devices::daplink;
using morvane::devices::device_manager_dir;
using device_bench::clock_type;
using device_bench::device_ptr;
using device_bench::msSince;
using bytes = std::vector<unsigned char>;

namespace {

class DapLinkBench : public device_bench::fixture {
protected:
    DapLinkBench() : fixture(true, std::chrono::milliseconds(2)) {}
    // Records every hardware-connected notice with its hardware id and arrival time. m_mutex
    // guards the list because connectedAt reads it while notices may still be appended.
    void connectSignals() override {
        m_dir->getHardwareConnectedSignal().connect([this](device_ptr d) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connected.emplace_back(d->getHardwareID(), clock_type::now());
        });
    }

    // Takes the DAPLink family description from the device database and gives it its own serial,
    // so each test has a distinct hardware id. It then sets the version to 2.5, build 0x1234,
    // hardware 7, which the first test reads back.
    std::shared_ptr<virtual_probe> plugDapLink(const std::string& serial) {
        probe_desc d = familyProbe(readFamilies(defaultDevdbPath()), "DAPLink");
        d.serial = serial;
        auto p = plug(d);
        p->modelAs<daplink_model>().setVersion({0x02, 0x05, 0x1234, 0x07});
        return p;
    }
    // When the connected signal announced `id`, if it did.
    bool connectedAt(const std::string& id, clock_type::time_point& at) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& c : m_connected)
            if (c.first == id) {
                at = c.second;
                return true;
            }
        return false;
    }

    std::mutex m_mutex;
    std::vector<std::pair<std::string, clock_type::time_point>> m_connected;
};

TEST_F(DapLinkBench, ListedByProductStringOpensInThreeExchangesAndBridgesUnchanged) {
    auto probe = plugDapLink("DLB-0001");
    auto& fw = probe->modelAs<daplink_model>();
    // The cast yields null when the factory built a type other than daplink, so the assertion also
    // checks that the factory chose correctly.
    auto dev = std::dynamic_pointer_cast<daplink>(waitFor("DAPLink CMSIS-DAP-DLB-0001"));
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->getShortHardwareID(), "DAPLINK-DLB-0001");
    EXPECT_EQ(dev->getTypeName(), "DAPLink");

    // Clears the records before open(), so packets() holds only the open's exchanges.
    fw.clearRecords();
    const auto start = clock_type::now();
    dev->open();
    const double openMs = msSince(start);
    // The order is DAP_Info 0xF0, then DAP_Info 0x04, then the vendor command 0xA1.
    EXPECT_EQ(fw.packets(), (std::vector<bytes>{{0x00, 0xF0}, {0x00, 0x04}, {0xA1}}));
    unsigned major = 0, minor = 0, build = 0;
    dev->getFwVersion(major, minor, build);
    EXPECT_EQ(major, 2u);
    EXPECT_EQ(minor, 5u);
    // 0x1234 comes back as build 4660.
    EXPECT_EQ(build, 0x1234u);
    EXPECT_EQ(dev->getHwVersion(), 7u);
    std::vector<std::string> names;
    for (const auto& d : dev->getInterfaceDescriptorList()) names.push_back(d.getName());
    EXPECT_EQ(names, (std::vector<std::string>{"DAPLink SWD bridge interface", "DAPLink USB Bridge interface"}));

    // The bench's own bulk round trip on the same path, for comparison.
    const int rounds = 100;
    const auto t0 = clock_type::now();
    for (int i = 0; i < rounds; ++i) {
        bytes cmd{0x00, 0x04};
        // Each round repeats the DAP_Info 0x04 exchange on the device's transport. The total time
        // divided by 100 is printed as the per-round cost.
        dev->getTransport()->transmitDataResponseCheck(cmd, cmd, false, true);
    }
    std::printf("first open: 3 exchanges in %.2f ms; bulk round trip %.3f ms\n", openMs, msSince(t0) / rounds);

    auto usb = dev->getInterfaceByType<morvane::devices::tallvex3_usb_bridge_interface>(morvane::devicemgrapi::interface_desc::IF_USB, 0);
    ASSERT_NE(usb, nullptr);
    // The bridge is enabled before sendData.
    usb->enable();
    const bytes raw{0x7E, 0x00, 0xA5, 0x5A, 0xFF};
    usb->sendData(raw);
    // Polls the last packet the model received for up to 2 s, until it equals the written bytes
    // exactly.
    EXPECT_TRUE(eventually([&] { return fw.packets().back() == raw; }, std::chrono::seconds(2)));
    EXPECT_TRUE(fw.violations().empty());
    dev->close();
}

struct SwitchCase {
    const char* what;
    int mode;  // -1: upgradeFirmware
    std::string identity;
};

class DapLinkSwitch : public DapLinkBench, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(DapLinkSwitch, ProbeLeavesAndTheNewIdentityArrives) {
    // Each case is either a mode switch or, with mode -1, upgradeFirmware with an empty path.
    const SwitchCase c = GetParam();
    auto probe = plugDapLink("DLS-0001");
    auto& fw = probe->modelAs<daplink_model>();
    auto dev = std::dynamic_pointer_cast<daplink>(waitFor("DAPLink CMSIS-DAP-DLS-0001"));
    ASSERT_NE(dev, nullptr);
    dev->open();
    const auto start = clock_type::now();
    if (c.mode < 0) EXPECT_TRUE(dev->upgradeFirmware(""));
    else EXPECT_NO_THROW(dev->modeSwitch(static_cast<unsigned char>(c.mode)));
    const double sentMs = msSince(start);
    // The model records the upgrade as a switch to mode 0, so both cases expect exactly one
    // record: {1} or {0}.
    EXPECT_EQ(fw.modeSwitches(), (std::vector<uint8_t>{static_cast<uint8_t>(c.mode < 0 ? 0 : c.mode)}));
    // The returning identity keeps the probe's serial number, so its hardware id is the new
    // product string plus the same serial.
    const std::string id = c.identity + "-DLS-0001";
    auto back = waitFor(id);
    ASSERT_NE(back, nullptr) << id;
    clock_type::time_point at;
    // Listed comes a moment before the connected signal reaches this test's handler.
    ASSERT_TRUE(eventually([&] { return connectedAt(id, at); }, std::chrono::seconds(5)));
    std::printf("%s: command sent after %.1f ms, %s connected after %.1f ms\n", c.what, sentMs, id.c_str(),
                std::chrono::duration<double, std::milli>(at - start).count());
    // The old DAPLink identity must also disappear from the list within 5 s.
    EXPECT_TRUE(eventually([&] { return find("DAPLink CMSIS-DAP-DLS-0001") == nullptr; }, std::chrono::seconds(5)));
    // Only the upgrade path closes the device itself.
    if (c.mode < 0) {
        EXPECT_FALSE(dev->isOpen());  // a mode switch leaves closing to the caller
    }
    // close() must not throw, even though the probe has already left.
    EXPECT_NO_THROW(dev->close());
    dev.reset();
    // Mode 1 comes back as the bulk device type; the upgrade comes back as the bootloader type.
    if (c.mode == 1) {
        EXPECT_NE(std::dynamic_pointer_cast<morvane::devices::tallvex_bulk>(back), nullptr);
    } else {
        EXPECT_NE(std::dynamic_pointer_cast<morvane::devices::tallvex_bootloader>(back), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DapLinkSwitch,
                         ::testing::Values(SwitchCase{"ModeSwitch1", 1, "Tallvex3 CMSIS-DAP BULK"},
                                           SwitchCase{"UpgradeFirmware", -1, "Tallvex Bootloader"}),
                         [](const auto& info) { return std::string(info.param.what); });

// A probe that goes silent on DAP_HostStatus: the switch gives up after the bulk read's
// time-out without sending the mode, and the probe stays.
TEST_F(DapLinkBench, ModeSwitchOfASilentProbeGivesUpAndSendsNothing) {
    auto probe = plugDapLink("DLQ-0001");
    auto& fw = probe->modelAs<daplink_model>();
    auto dev = std::dynamic_pointer_cast<daplink>(waitFor("DAPLink CMSIS-DAP-DLQ-0001"));
    ASSERT_NE(dev, nullptr);
    dev->open();
    // DAP_HostStatus (command 0x01) goes unanswered. This is scripted only after open(), so the
    // query itself is unaffected.
    fw.dap().scriptSilence(0x01);
    const auto start = clock_type::now();
    EXPECT_NO_THROW(dev->modeSwitch(1));
    std::printf("mode switch of a silent probe gave up after %.0f ms\n", msSince(start));
    // The mode command 0xA0 is never sent.
    EXPECT_EQ(fw.commandCount(0xA0), 0u);
    EXPECT_TRUE(fw.modeSwitches().empty());
    EXPECT_NE(find("DAPLink CMSIS-DAP-DLQ-0001"), nullptr);
    dev->close();
}

TEST_F(DapLinkBench, UnplugDuringTheQueryIsAnErrorNotACrash) {
    auto probe = plugDapLink("DLU-0001");
    auto& fw = probe->modelAs<daplink_model>();
    auto dev = std::dynamic_pointer_cast<daplink>(waitFor("DAPLink CMSIS-DAP-DLU-0001"));
    ASSERT_NE(dev, nullptr);
    // The disconnect fault fires on 0xA1, the third exchange of the first open.
    fw.scriptOn(0xA1, fault::disconnect());
    EXPECT_THROW(dev->open(), devmgr_exception);
    EXPECT_FALSE(dev->isQueried());
    EXPECT_FALSE(dev->isOpen());
    // A mode switch on a device whose open failed returns without throwing, while the probe
    // disappears from the list.
    EXPECT_NO_THROW(dev->modeSwitch(0));
    EXPECT_TRUE(eventually([&] { return find("DAPLink CMSIS-DAP-DLU-0001") == nullptr; }, std::chrono::seconds(5)));
    EXPECT_NO_THROW(dev.reset());
}

}  // namespace
