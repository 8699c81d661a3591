// A client that knows only the public header, linked to libpavix.so, on virtual probes seen
// through the real hidapi, libusb and libudev (the umockdev bench).
#include "Pavix/Pavix.h"
#include "platform/helper_process.h"
#include "umockdev/bench_fixture.h"

#include <unistd.h>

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

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto end = clock_type::now() + limit;
    while (clock_type::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

struct client_events {
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> events;
    std::vector<std::string> lines;
    std::function<void(PavixDevice*, bool)> inCallback;
    clock_type::time_point lastEvent;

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
    static void onEvent(PavixDevice* d, bool arrived, void* u) {
        auto* self = static_cast<client_events*>(u);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->events.emplace_back(d->name, arrived);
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

class ClientBench : public pavix_bench::bench_fixture {
protected:
    void TearDown() override {
        // Every handle of the library goes before the bench.
        if (api) api->exit();
        api = nullptr;
        bench_fixture::TearDown();
    }
    Pavix* start(unsigned int mask) {
        api = createPavix();
        api->setLogCallback(client_events::onLine, &ev, PavixLogDebug);
        api->setConnectCallback(client_events::onEvent, &ev);
        EXPECT_EQ(api->initialize(mask, nullptr), PavixOk);
        return api;
    }
    std::vector<PavixDevice> list(PavixDevice**& raw) {
        std::vector<PavixDevice> out;
        const int n = api->getDeviceList(&raw);
        EXPECT_GE(n, 0);
        for (int i = 0; i < n; ++i) out.push_back(*raw[i]);
        return out;
    }
    Pavix* api = nullptr;
    client_events ev;
};

TEST_F(ClientBench, NoDevicesGiveAnEmptyList) {
    start(PavixDevTallvex3);
    PavixDevice** raw = nullptr;
    EXPECT_EQ(api->getDeviceList(&raw), 0);
    EXPECT_EQ(api->releaseDeviceList(raw), PavixOk);
    EXPECT_EQ(api->openDevice("Tallvex3-NONE"), PavixErrDeviceNotFound);
}

struct RecordCase {
    const char* label;
    uint16_t pid;
    bool bulk;
};

class ClientRecords : public ClientBench, public ::testing::WithParamInterface<RecordCase> {};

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

TEST_F(ClientBench, HotPlugThroughTheDetectorAloneWithTheOpenedDeviceLeaving) {
    start(PavixDevTallvex3);
    auto probe = plugFamily("Tallvex3", 0xF151);
    const std::string name = "Tallvex3-" + probe->desc().serial;
    ASSERT_TRUE(eventually([&] { return ev.count(true) == 1; }, std::chrono::seconds(10))) << ev.allLines();
    const int opened = api->openDevice(name.c_str());
    EXPECT_GE(opened, 0) << ev.allLines();
    std::atomic<int> propsInRemoval{1};
    ev.inCallback = [&](PavixDevice*, bool arrived) {
        if (arrived) return;
        PavixDeviceProps* props = nullptr;
        propsInRemoval = api->getDeviceProps(&props);
        if (props) api->releaseDeviceProps(props);
    };
    const auto unplugged = clock_type::now();
    bench().unplug(*probe);
    ASSERT_TRUE(eventually([&] { return ev.count(false) == 1; }, std::chrono::seconds(10))) << ev.allLines();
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

// A probe of its own serial, so no other test of the host contends for its lock.
pavix_bench::probe_desc ownProbe(uint16_t pid, const char* tag) {
    auto d = pavix_bench::familyProbe(pavix_bench::readFamilies(pavix_bench::defaultDevdbPath()), "Tallvex3", pid);
    d.serial = std::string(tag) + std::to_string(::getpid());
    return d;
}

bool opened(const std::string& status) { return status == "0" || status == "1"; }

TEST_F(ClientBench, AnotherProcessIsRefusedUntilTheHolderClosesOrDies) {
    auto probe = plug(ownProbe(0xF151, "LCK"));
    start(PavixDevTallvex3);
    const std::string name = "Tallvex3-" + probe->desc().serial;
    ASSERT_TRUE(opened(std::to_string(api->openDevice(name.c_str())))) << ev.allLines();

    pavix_test::helper_process other({CLIENT_HELPER});
    ASSERT_EQ(other.readLine(20000), "ready");
    EXPECT_EQ(other.ask("open " + name, 20000), "-15");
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

}  // namespace
