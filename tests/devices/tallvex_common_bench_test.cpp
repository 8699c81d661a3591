// Third-generation probes through the real hidapi, libusb and libudev under umockdev, found by
// the detector's hot-plug events: each allowed configuration becomes its device class, a
// device opens (queries) and lists its interfaces, and a mode switch makes the probe leave and
// return as the mode's identity.
#include "DeviceMgr/device_manager_dir.h"
#include "DeviceMgr/devices/tallvex_bulk.h"
#include "DeviceMgr/devices/tallvex_hid.h"
#include "device_bench.h"
#include "model/tallvex3_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>

using namespace pavix_bench;
using morvane::devices::device_manager_dir;
using morvane::devices::tallvex_bulk;
using morvane::devices::tallvex_hid;
using device_bench::clock_type;
using device_bench::device_ptr;

namespace {

long long msSince(clock_type::time_point t) { return static_cast<long long>(device_bench::msSince(t)); }

class Tl3Bench : public device_bench::fixture {
protected:
    Tl3Bench() : fixture(true) {}
    void connectSignals() override {
        m_dir->getHardwareConnectedSignal().connect([this](device_ptr d) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connected.push_back(d);
        });
        m_dir->getHardwareDisconnectedSignal().connect([this](device_ptr d) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_disconnected.push_back(d);
        });
    }
    void TearDown() override {
        m_dir.reset();  // the detector thread and every handle go before the bench
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connected.clear();
            m_disconnected.clear();
        }
        fixture::TearDown();
    }

    std::shared_ptr<virtual_probe> plugProbe(const std::string& family, uint16_t pid, const std::string& serial) {
        probe_desc d = familyProbe(readFamilies(defaultDevdbPath()), family, pid);
        d.serial = serial;
        return plug(d);
    }
    size_t disconnectedCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_disconnected.size();
    }

    std::mutex m_mutex;
    std::vector<device_ptr> m_connected, m_disconnected;
};

// From arrival to a device that is open, queried and lists its interfaces.
TEST_F(Tl3Bench, ProbesBecomeTheirClassesAndOpen) {
    struct row {
        const char* family;
        uint16_t pid;
        const char* serial;
        bool hid;
    };
    for (const row r : {row{"Tallvex3", 0xF151, "TL3H-01", true}, row{"Tallvex3", 0xF152, "TL3B-01", false},
                        row{"Nimbrel4", 0xF154, "NB4H-01", true}}) {
        SCOPED_TRACE(r.serial);
        const auto plugged = clock_type::now();
        plugProbe(r.family, r.pid, r.serial);
        const std::string bridgeId = std::string(r.family) + "-" + r.serial;
        const std::string cmsisId =
            std::string(r.family) + (r.hid ? " CMSIS-DAP HID-" : " CMSIS-DAP BULK-") + r.serial;
        auto bridge = waitFor(bridgeId);
        ASSERT_NE(bridge, nullptr);
        const auto listedMs = msSince(plugged);
        bridge->open();
        const auto usableMs = msSince(plugged);
        auto cmsis = waitFor(cmsisId);
        ASSERT_NE(cmsis, nullptr);
        for (const auto& d : {bridge, cmsis}) {
            if (r.hid) EXPECT_NE(std::dynamic_pointer_cast<tallvex_hid>(d), nullptr) << d->getHardwareID();
            else EXPECT_NE(std::dynamic_pointer_cast<tallvex_bulk>(d), nullptr) << d->getHardwareID();
        }
        ASSERT_TRUE(bridge->isOpen());
        std::vector<std::string> names;
        for (const auto& d : bridge->getInterfaceDescriptorList()) names.push_back(d.getName());
        EXPECT_EQ(names, (std::vector<std::string>{"Tallvex3 I2C SPI interface", "Tallvex3 USB Bridge interface"}));
        unsigned major = 0, minor = 0, build = 0;
        bridge->getFwVersion(major, minor, build);
        EXPECT_EQ(major, 2u);
        EXPECT_EQ(minor, 1u);
        std::printf("%s %s: arrival to listed %lld ms, to open and queried %lld ms\n", r.family,
                    r.hid ? "hid" : "bulk", listedMs, usableMs);
        bridge->close();
    }
}

// [0x82, 2] from the bulk identity: both its devices leave, the HID identity arrives.
TEST_F(Tl3Bench, ModeSwitchLeavesAndTheNewIdentityArrives) {
    auto probe = plugProbe("Tallvex3", 0xF152, "TL3M-01");
    auto bridge = waitFor("Tallvex3-TL3M-01");
    ASSERT_NE(bridge, nullptr);
    ASSERT_NE(waitFor("Tallvex3 CMSIS-DAP BULK-TL3M-01"), nullptr);
    bridge->open();
    const auto before = disconnectedCount();
    const auto switched = clock_type::now();
    EXPECT_NO_THROW(bridge->modeSwitch(2));
    auto hid = waitFor("Tallvex3 CMSIS-DAP HID-TL3M-01");
    ASSERT_NE(hid, nullptr);
    std::printf("mode switch to the new identity listed: %lld ms\n", msSince(switched));
    EXPECT_NE(std::dynamic_pointer_cast<tallvex_hid>(hid), nullptr);
    EXPECT_EQ(hid->pid(), 0xF151);
    EXPECT_TRUE(eventually([&] { return find("Tallvex3 CMSIS-DAP BULK-TL3M-01") == nullptr; }, std::chrono::seconds(5)));
    EXPECT_GE(disconnectedCount(), before + 2);
    // The old object is gone from the list but still safe to use and drop.
    EXPECT_NO_THROW(bridge->close());
    bridge.reset();
    // The new identity is a working device.
    hid->open();
    EXPECT_TRUE(hid->hasInterface(morvane::devicemgrapi::interface_desc::IF_USB, 0));
    hid->close();
}

}  // namespace
