// A client that knows only the public header, linked to libpavix.so, on virtual probes seen
// through the real hidapi, libusb and libudev (the umockdev bench).
#include "Pavix/Pavix.h"
#include "platform/helper_process.h"
#include "support/client_fixture.h"
#include "umockdev/bench_fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "model/tallvex3_model.h"
#include "vxapp_gen/vxapp_gen.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Polls cond every 5 ms until it holds or the limit passes, then checks once more so that a
// condition which turns true right at the deadline still counts. A 10 s limit allows roughly 2000
// polls.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto end = clock_type::now() + limit;
    while (clock_type::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// Collects what the library reports through its C callbacks: connect events as name and arrival
// pairs, plus log lines. Those callbacks can run on a library thread, so every read and write
// takes the mutex.
struct client_events {
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> events;
    std::vector<std::string> lines;
    std::function<void(PavixDevice*, bool)> inCallback;
    clock_type::time_point lastEvent;

    // Counts arrivals when arrived is true and removals when it is false.
    size_t count(bool arrived) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const auto& e : events) n += e.second == arrived;
        return n;
    }
    bool hasLine(const std::string& l) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& x : lines)
            if (x == l) return true;
        return false;
    }
    std::string allLines() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string out;
        for (const auto& x : lines) out += x;
        return out;
    }
    // u is the client_events pointer given at registration. The lock is released before inCallback
    // runs; a hook that makes the library log would otherwise block in onLine on this
    // non-recursive mutex.
    static void onEvent(PavixDevice* d, bool arrived, void* u) {
        auto* self = static_cast<client_events*>(u);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->events.emplace_back(d->name, arrived);
            // Stamped so tests can check that a callback came no earlier than a call they timed
            // had returned.
            self->lastEvent = clock_type::now();
        }
        if (self->inCallback) self->inCallback(d, arrived);
    }
    static void onLine(const char* line, PavixLogLevel, void* u) {
        auto* self = static_cast<client_events*>(u);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.emplace_back(line);
    }
};

class ClientBench : public bench_probes::client_fixture {
protected:
    // Both callbacks are registered before initialize so that lines and arrivals produced by the
    // initial scan are captured.
    Pavix* start(unsigned int mask) {
        api = createPavix();
        api->setLogCallback(client_events::onLine, &ev, PavixLogDebug);
        api->setConnectCallback(client_events::onEvent, &ev);
        EXPECT_EQ(api->initialize(mask, nullptr), PavixOk);
        return api;
    }
    // Copies each record by value; the array in raw stays the caller's to hand back through
    // releaseDeviceList. A negative count fails the expectation and yields an empty vector, since
    // the loop then does not run.
    std::vector<PavixDevice> list(PavixDevice**& raw) {
        std::vector<PavixDevice> out;
        const int n = api->getDeviceList(&raw);
        EXPECT_GE(n, 0);
        for (int i = 0; i < n; ++i) out.push_back(*raw[i]);
        return out;
    }
    client_events ev;
};

// With nothing plugged, the list is empty, releasing it still succeeds, and an unknown name is
// refused as PavixErrDeviceNotFound.
TEST_F(ClientBench, NoDevicesGiveAnEmptyList) {
    start(PavixDevTallvex3);
    PavixDevice** raw = nullptr;
    EXPECT_EQ(api->getDeviceList(&raw), 0);
    EXPECT_EQ(api->releaseDeviceList(raw), PavixOk);
    EXPECT_EQ(api->openDevice("Tallvex3-NONE"), PavixErrDeviceNotFound);
}

// pid picks the HID (0xF151) or bulk (0xF152) variant; bulk decides the expected location and host
// protocol.
struct RecordCase {
    const char* label;
    uint16_t pid;
    bool bulk;
};

class ClientRecords : public ClientBench, public ::testing::WithParamInterface<RecordCase> {};

// The probe is plugged before start, so the initial scan finds it and hot-plug detection plays no
// part.
TEST_P(ClientRecords, ThirdGenerationRecordCarriesEveryField) {
    auto probe = plug(pavix_bench::familyProbe(pavix_bench::readFamilies(pavix_bench::defaultDevdbPath()), "Tallvex3",
                                               GetParam().pid));
    start(PavixDevTallvex3);
    const auto& d = probe->desc();
    PavixDevice** raw = nullptr;
    auto records = list(raw);
    ASSERT_EQ(records.size(), 1u) << ev.allLines();
    const PavixDevice& r = records[0];
    EXPECT_EQ(std::string(r.name), "Tallvex3-" + d.serial);
    EXPECT_EQ(std::string(r.shortHardwareId), "TL3-" + d.serial);
    EXPECT_EQ(r.vid, 0x04B4);
    EXPECT_EQ(r.pid, GetParam().pid);
    EXPECT_EQ(std::string(r.serialNumber), d.serial);
    EXPECT_FALSE(std::string(r.product).empty());
    EXPECT_EQ(std::string(r.manufacturer), d.manufacturer);
    // A bulk record's location is the USB bus location. An HID record's location is the hidraw
    // node of interface 1.
    EXPECT_EQ(std::string(r.location), GetParam().bulk ? d.busLocation() : bench().hidrawPath(*probe, 1));
    EXPECT_STREQ(r.familyName, "Tallvex3");
    EXPECT_NE(r.kits, nullptr);
    EXPECT_STREQ(r.hostProtocol, GetParam().bulk ? "bulk" : "hid");
    EXPECT_EQ(api->releaseDeviceList(raw), PavixOk);
    // The arrival during initialize carried the same name.
    EXPECT_TRUE(ev.hasLine("Info: Connected - Tallvex3-" + d.serial + "\r\n")) << ev.allLines();
}

INSTANTIATE_TEST_SUITE_P(Table, ClientRecords,
                         ::testing::Values(RecordCase{"Hid", 0xF151, false}, RecordCase{"Bulk", 0xF152, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// Here the probe is plugged after start, so its arrival can only come from the detector.
TEST_F(ClientBench, HotPlugThroughTheDetectorAloneWithTheOpenedDeviceLeaving) {
    start(PavixDevTallvex3);
    auto probe = plugFamily("Tallvex3", 0xF151);
    const std::string name = "Tallvex3-" + probe->desc().serial;
    ASSERT_TRUE(eventually([&] { return ev.count(true) == 1; }, std::chrono::seconds(10))) << ev.allLines();
    const int opened = api->openDevice(name.c_str());
    EXPECT_GE(opened, 0) << ev.allLines();
    // Starts at a value other than the expected code, so a hook that never ran fails the check
    // below.
    std::atomic<int> propsInRemoval{1};
    // Installed after the open. On removal it asks for the opened device's props from inside the
    // callback; the expected PavixErrDeviceNotOpened shows the device is already closed when the
    // removal is reported.
    ev.inCallback = [&](PavixDevice*, bool arrived) {
        if (arrived) return;
        PavixDeviceProps* props = nullptr;
        propsInRemoval = api->getDeviceProps(&props);
        if (props) api->releaseDeviceProps(props);
    };
    const auto unplugged = clock_type::now();
    bench().unplug(*probe);
    ASSERT_TRUE(eventually([&] { return ev.count(false) == 1; }, std::chrono::seconds(10))) << ev.allLines();
    // The latency is printed for information only; nothing asserts on it.
    std::printf("unplug to removal callback: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(ev.lastEvent - unplugged).count()));
    EXPECT_EQ(propsInRemoval.load(), PavixErrDeviceNotOpened);
    EXPECT_EQ(ev.count(true), 1u);
    EXPECT_TRUE(ev.hasLine("Info: Disconnected - " + name + "\r\n"));
    PavixDevice** raw = nullptr;
    EXPECT_EQ(api->getDeviceList(&raw), 0);
    api->releaseDeviceList(raw);
}

// The arrival callback calls exit on the detector's thread. calls ensures exit runs once, and the
// final check shows no further callback arrives afterwards.
TEST_F(ClientBench, ClientEndsTheObjectInItsArrivalCallbackOnTheDetectorThread) {
    start(PavixDevTallvex3);
    struct ender {
        Pavix* api;
        std::atomic<int> calls{0};
        static void cb(PavixDevice*, bool arrived, void* u) {
            auto* self = static_cast<ender*>(u);
            if (arrived && self->calls++ == 0) self->api->exit();
        }
    } e{api};
    api->setConnectCallback(ender::cb, &e);
    plugFamily("Tallvex3", 0xF151);
    ASSERT_TRUE(eventually([&] { return e.calls.load() == 1; }, std::chrono::seconds(10)));
    // Cleared so the pointer to the ended object is not used again.
    api = nullptr;
    // The manager and the detector finish on the detector's thread once its scan returns;
    // give them that time before the bench goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(e.calls.load(), 1);
}

// A probe of its own serial, so no other test of the host contends for its lock.
pavix_bench::probe_desc ownProbe(uint16_t pid, const char* tag) {
    // Gives the serial the tag followed by this process's id; tag "LCK" in process 4321 gives
    // "LCK4321".
    auto d = pavix_bench::familyProbe(pavix_bench::readFamilies(pavix_bench::defaultDevdbPath()), "Tallvex3", pid);
    d.serial = std::string(tag) + std::to_string(::getpid());
    return d;
}

// Success here means an open that returned 0 or 1. The helper replies in text, so the status is
// compared as a string.
bool opened(const std::string& status) { return status == "0" || status == "1"; }

// The helper process announces "ready" and answers each "open <name>" with openDevice's return
// code as text. While this process holds the device, the helper's open is refused with the code
// checked below.
TEST_F(ClientBench, AnotherProcessIsRefusedUntilTheHolderClosesOrDies) {
    auto probe = plug(ownProbe(0xF151, "LCK"));
    start(PavixDevTallvex3);
    const std::string name = "Tallvex3-" + probe->desc().serial;
    ASSERT_TRUE(opened(std::to_string(api->openDevice(name.c_str())))) << ev.allLines();

    pavix_test::helper_process other({CLIENT_HELPER});
    ASSERT_EQ(other.readLine(20000), "ready");
    EXPECT_EQ(other.ask("open " + name, 20000), "-15");
    // Closing here is what lets the helper's next open succeed.
    api->closeDevice();
    EXPECT_TRUE(opened(other.ask("open " + name, 20000)));
    // Now the other process holds it: refused here, nothing left open.
    EXPECT_EQ(api->openDevice(name.c_str()), PavixErrDeviceBusy);
    PavixDeviceProps* props = nullptr;
    EXPECT_EQ(api->getDeviceProps(&props), PavixErrDeviceNotOpened);
    // A holder that dies without cleaning up leaves the lock to the next one.
    other.kill9();
    EXPECT_GE(api->openDevice(name.c_str()), 0) << ev.allLines();
}

// A second object in the same process is refused while the first holds the device. Its close and
// exit must not free the first object's lock: the third process is refused both before and after
// them.
TEST_F(ClientBench, SecondObjectsRefusedOpenLeavesTheFirstObjectsLock) {
    auto probe = plug(ownProbe(0xF151, "TWO"));
    start(PavixDevTallvex3);
    const std::string name = "Tallvex3-" + probe->desc().serial;
    ASSERT_GE(api->openDevice(name.c_str()), 0) << ev.allLines();
    Pavix* second = createPavix();
    ASSERT_EQ(second->initialize(PavixDevTallvex3, nullptr), PavixOk);
    EXPECT_EQ(second->openDevice(name.c_str()), PavixErrDeviceBusy);
    second->closeDevice();
    pavix_test::helper_process third({CLIENT_HELPER});
    ASSERT_EQ(third.readLine(20000), "ready");
    EXPECT_EQ(third.ask("open " + name, 20000), "-15");
    second->exit();
    EXPECT_EQ(third.ask("open " + name, 20000), "-15");
}

// ---- the third-generation device classes behind the records ------------------------------

bool heldOnHost(const std::string& key) {
    // Opens the lock file read-only and tries a non-blocking exclusive flock; failure means
    // another descriptor holds it. A missing file counts as not held, and a lock taken by the try
    // is dropped again by close.
    const std::string path = "/tmp/pavix_interprocess_" + key + ".lock";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

// Reaches the probe's device model as a Tallvex3 model so tests can script its replies and read
// its command counts.
pavix_bench::tallvex3_model& tl3(const std::shared_ptr<pavix_bench::virtual_probe>& p) {
    return p->modelAs<pavix_bench::tallvex3_model>();
}

// flags and voltage go into the capabilities reply and dapCaps into the CMSIS-DAP side. interfaces
// and count are the expected comma list and its length.
struct PropsCase {
    const char* label;
    uint16_t pid;
    bool cmsis;  // open the CMSIS-DAP configuration (interface 0) instead of the bridge
    uint16_t major, minor;
    uint8_t flags, voltage;
    uint16_t dapCaps;
    const char* interfaces;
    int count;
};

class ClientProps : public ClientBench, public ::testing::WithParamInterface<PropsCase> {};

// Version and capabilities are set before start and open, so the open's queries see them. For a
// CMSIS row, the pid picks the HID or BULK name prefix.
TEST_P(ClientProps, InterfacesOfTheOpenedProbe) {
    const PropsCase& c = GetParam();
    auto probe = plug(ownProbe(c.pid, "PRP"));
    pavix_bench::tallvex3_version v;
    v.major = c.major;
    v.minor = c.minor;
    v.protocol_major = 2;
    tl3(probe).setVersion(v);
    pavix_bench::tallvex3_capabilities caps;
    caps.flags = c.flags;
    caps.voltage = c.voltage;
    tl3(probe).setCapabilities(caps);
    tl3(probe).dap().setCapabilities(c.dapCaps);
    start(PavixDevCmsisDap | PavixDevTallvex3);
    const std::string name =
        std::string(c.cmsis ? (c.pid == 0xF151 ? "Tallvex3 CMSIS-DAP HID-" : "Tallvex3 CMSIS-DAP BULK-") : "Tallvex3-") +
        probe->desc().serial;
    ASSERT_GE(api->openDevice(name.c_str()), 0) << ev.allLines();
    PavixDeviceProps* props = nullptr;
    ASSERT_EQ(api->getDeviceProps(&props), PavixOk);
    EXPECT_STREQ(props->name, name.c_str());
    EXPECT_STREQ(props->interfaces, c.interfaces);
    EXPECT_EQ(props->interfaceCount, c.count);
    EXPECT_EQ(props->fwMajor, c.major);
    EXPECT_EQ(props->fwMinor, c.minor);
    EXPECT_EQ(props->protMajor, 2u);
    EXPECT_EQ(api->releaseDeviceProps(props), PavixOk);
}

// Firmware 2.1 with flags 0x33 and voltage 0x0F reports five interfaces, while firmware 1.0 with
// the same capabilities reports only i2c and usb. The CMSIS-DAP row lists swd and jtag where the
// bridge lists i2c and spi.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientProps,
    ::testing::Values(
        PropsCase{"HidFw2PowerI2cSpi", 0xF151, false, 2, 1, 0x33, 0x0F, 0, "power_control,power_monitor,i2c,spi,usb", 5},
        PropsCase{"BulkFw2PowerI2cSpi", 0xF152, false, 2, 1, 0x33, 0x0F, 0, "power_control,power_monitor,i2c,spi,usb", 5},
        PropsCase{"HidFw10", 0xF151, false, 1, 0, 0x33, 0x0F, 0, "i2c,usb", 2},
        PropsCase{"HidCmsisDap", 0xF151, true, 2, 1, 0x30, 0x0F, 3, "power_control,power_monitor,swd,jtag,usb", 5},
        PropsCase{"HidVoltageOnly", 0xF151, false, 2, 1, 0x00, 0x01, 0, "power_control,usb", 2}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ClientBench, RefusedVersionQueryFailsTheOpenAndLeavesNothing) {
    auto probe = plug(ownProbe(0xF151, "VER"));
    // Makes command 0x80, the version query per the logged error, answer with a status other than
    // success. Resetting it to 0 below lets the next open succeed.
    tl3(probe).forceStatus(0x80, 2);
    start(PavixDevTallvex3);
    const std::string name = "Tallvex3-" + probe->desc().serial;
    // The failed open must leave no device open and must not keep the host lock.
    EXPECT_EQ(api->openDevice(name.c_str()), PavixErrExecution);
    EXPECT_TRUE(ev.hasLine("Error: Error =  No SUCCESS response to 'Get version (0x80)' command\r\n")) << ev.allLines();
    PavixDeviceProps* props = nullptr;
    EXPECT_EQ(api->getDeviceProps(&props), PavixErrDeviceNotOpened);
    EXPECT_FALSE(heldOnHost(name));
    tl3(probe).forceStatus(0x80, 0);
    EXPECT_GE(api->openDevice(name.c_str()), 0) << ev.allLines();
}

class ClientUnplugDuringOpen : public ClientBench, public ::testing::WithParamInterface<uint16_t> {};

// The probe drops off the bus when it receives 0x90, so the open fails partway through. Nothing
// may stay held, and the removal must not be reported until the open has returned.
TEST_P(ClientUnplugDuringOpen, DisconnectOnTheCapabilitiesQuery) {
    auto probe = plug(ownProbe(GetParam(), "DSC"));
    tl3(probe).scriptOn(0x90, pavix_bench::fault::disconnect());
    start(PavixDevTallvex3);
    const std::string name = "Tallvex3-" + probe->desc().serial;
    const int rc = api->openDevice(name.c_str());
    const auto returned = clock_type::now();
    EXPECT_LT(rc, 0) << ev.allLines();
    PavixDeviceProps* props = nullptr;
    EXPECT_EQ(api->getDeviceProps(&props), PavixErrDeviceNotOpened);
    EXPECT_FALSE(heldOnHost(name));
    ASSERT_TRUE(eventually([&] { return ev.count(false) == 1; }, std::chrono::seconds(10))) << ev.allLines();
    EXPECT_GE(ev.lastEvent, returned);  // the removal waits for the open to return
    EXPECT_EQ(ev.count(true), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, ClientUnplugDuringOpen, ::testing::Values(0xF151, 0xF152),
                         [](const auto& info) { return info.param == 0xF151 ? std::string("Hid") : std::string("Bulk"); });

// The first probe delays its 0x90 reply by 800 ms, and the second is plugged 200 ms into that
// open. Two arrivals are expected: the first probe's during initialize and the late one, reported
// after the open returns. The 500 ms wait gives later scans the chance to report the late probe a
// second time.
TEST_F(ClientBench, ProbePluggedDuringAnOpenArrivesOnceAfterIt) {
    auto first = plug(ownProbe(0xF151, "SLW"));
    tl3(first).scriptOn(0x90, pavix_bench::fault::delayMs(800));
    start(PavixDevTallvex3);
    const std::string name = "Tallvex3-" + first->desc().serial;
    std::shared_ptr<pavix_bench::virtual_probe> second;
    std::thread plugger([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        second = plug(ownProbe(0xF152, "LATE"));
    });
    const int rc = api->openDevice(name.c_str());
    const auto returned = clock_type::now();
    plugger.join();
    EXPECT_GE(rc, 0) << ev.allLines();
    ASSERT_TRUE(eventually([&] { return ev.count(true) == 2; }, std::chrono::seconds(10))) << ev.allLines();
    EXPECT_GE(ev.lastEvent, returned);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(ev.count(true), 2u);  // once, not again on a later scan
}

class ClientOpenCost : public ClientBench, public ::testing::WithParamInterface<uint16_t> {};

// clearRecords resets the command counts, and before records the packet counter so that counts()
// shows only one open's traffic. The timings and counts are printed for information only.
TEST_P(ClientOpenCost, FirstAndRepeatedOpen) {
    auto probe = plug(ownProbe(GetParam(), "CST"));
    // I2C, SPI, both power interfaces: every query an open can make.
    pavix_bench::tallvex3_capabilities caps;
    caps.flags = 0x33;
    caps.voltage = 0x0F;
    tl3(probe).setCapabilities(caps);
    start(PavixDevTallvex3);
    const std::string name = "Tallvex3-" + probe->desc().serial;
    auto& m = tl3(probe);
    size_t before = 0;
    auto counts = [&] {
        return "0x80=" + std::to_string(m.commandCount(0x80)) + " 0x90=" + std::to_string(m.commandCount(0x90)) +
               " 0x84=" + std::to_string(m.commandCount(0x84)) +
               " packets=" + std::to_string(m.receivedCount() - before);
    };
    m.clearRecords();
    before = m.receivedCount();
    auto t0 = clock_type::now();
    ASSERT_GE(api->openDevice(name.c_str()), 0) << ev.allLines();
    auto first = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - t0).count();
    const std::string firstCounts = counts();
    api->closeDevice();
    m.clearRecords();
    before = m.receivedCount();
    t0 = clock_type::now();
    ASSERT_GE(api->openDevice(name.c_str()), 0);
    auto repeated = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - t0).count();
    std::printf("%s first openDevice: %lld us (%s); repeated: %lld us (%s)\n", GetParam() == 0xF151 ? "HID" : "bulk",
                static_cast<long long>(first), firstCounts.c_str(), static_cast<long long>(repeated), counts().c_str());
    EXPECT_EQ(m.commandCount(0x80), 0u);  // a reopen queries nothing again
    EXPECT_EQ(m.commandCount(0x90), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, ClientOpenCost, ::testing::Values(0xF151, 0xF152),
                         [](const auto& info) { return info.param == 0xF151 ? std::string("Hid") : std::string("Bulk"); });

TEST_F(ClientBench, OlderFirmwareThanTheImageRecommendsAnUpgradeWithTheHidWarning) {
    // Stores a 3.0 image in the folder initialize is pointed at; the probe keeps the model's
    // default version, older than the image.
    pavix_test::vxapp::firmware_folder folder;
    pavix_test::vxapp::tallvex_options newer;
    newer.major = 3;
    newer.minor = 0;
    folder.store(pavix_test::vxapp::tallvexImage(newer), "fw_upgrade", "tallvex3");
    auto probe = plug(ownProbe(0xF151, "OLD"));
    pavix_bench::tallvex3_version v;  // 2.1, protocol 1: HID bridging only
    tl3(probe).setVersion(v);
    // No connect callback is registered here, so only log lines are captured.
    api = createPavix();
    api->setLogCallback(client_events::onLine, &ev, PavixLogDebug);
    PavixProps props{folder.path().c_str(), false};
    ASSERT_EQ(api->initialize(PavixDevTallvex3, &props), PavixOk);
    const std::string name = "Tallvex3-" + probe->desc().serial;
    const auto t0 = clock_type::now();
    // The open succeeds but returns the upgrade warning code instead of PavixOk, and the repeated
    // open returns it too.
    EXPECT_EQ(api->openDevice(name.c_str()), PavixWarnFwUpgradeRecommended) << ev.allLines();
    std::printf("first openDevice with the image check: %lld us\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - t0).count()));
    // Every open checks the image again: a repeated open shows its share.
    api->closeDevice();
    const auto t1 = clock_type::now();
    EXPECT_EQ(api->openDevice(name.c_str()), PavixWarnFwUpgradeRecommended);
    std::printf("repeated openDevice with the image check: %lld us\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - t1).count()));
    EXPECT_TRUE(ev.hasLine("Warning: The " + name +
                           " device supports bridging over HID protocol only. The data transfer rate will be "
                           "significantly higher if you upgrade to the newer firmware version with USB Bulk "
                           "bridging enabled.\r\n"))
        << ev.allLines();
}

}  // namespace
