// Re-enumeration at the operating-system boundary: a third-generation probe told to switch
// modes (0x82) leaves the bus and comes back as another identity, as hidapi, libusb (with its
// hot-plug events) and libudev see it.
#include "model/tallvex3_model.h"
#include "umockdev/bench_fixture.h"

#include <hidapi/hidapi.h>
#include <libudev.h>
#include <libusb.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

using namespace pavix_bench;

namespace {

// Keeps only the low byte of each wide character, which is enough for the ASCII serials used here;
// a null pointer gives an empty string.
std::string narrow(const wchar_t* w) {
    std::string s;
    for (; w && *w; ++w) s += char(*w);
    return s;
}

// Names starting with '.' are skipped, so "." and ".." are not counted; a missing directory counts
// as 0. On /proc/self/fd the count includes the descriptor opened for the listing itself, which
// cancels out when two counts are compared.
size_t countEntries(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    size_t n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// Links below `dir` whose target is gone.
std::vector<std::string> danglingLinks(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        const std::string path = dir + "/" + e->d_name;
        struct stat lst {}, st {};
        // lstat looks at the link itself; stat follows it and fails when its target no longer
        // exists.
        if (e->d_name[0] == '.' || lstat(path.c_str(), &lst) != 0) continue;
        if (S_ISLNK(lst.st_mode) && stat(path.c_str(), &st) != 0) out.push_back(path);
    }
    closedir(d);
    return out;
}

// tty ports of this serial number, as a serial backend finds them (by udev properties).
std::vector<std::string> ttysOf(const std::string& serial) {
    // Matches every tty whose udev ID_SERIAL_SHORT property equals serial and returns their sys
    // paths, so a port is found whatever its node name is.
    std::vector<std::string> out;
    udev* u = udev_new();
    udev_enumerate* e = udev_enumerate_new(u);
    udev_enumerate_add_match_subsystem(e, "tty");
    udev_enumerate_add_match_property(e, "ID_SERIAL_SHORT", serial.c_str());
    udev_enumerate_scan_devices(e);
    for (auto* l = udev_enumerate_get_list_entry(e); l; l = udev_list_entry_get_next(l)) out.push_back(udev_list_entry_get_name(l));
    udev_enumerate_unref(e);
    udev_unref(u);
    return out;
}

// Holds a libusb context, the hot-plug registration, the bulk handles still open, and the event
// log that the hot-plug callback fills and leftThenArrived reads.
class ReenumerationBench : public bench_fixture {
protected:
    void SetUp() override {
        bench_fixture::SetUp();
        // Stops early when the base fixture failed; the device database must exist because
        // plugTallvex3 builds its description from it.
        if (HasFatalFailure()) return;
        if (!std::ifstream(defaultDevdbPath()).good()) GTEST_SKIP() << "no device database";
        ASSERT_EQ(hid_init(), 0);
        ASSERT_EQ(libusb_init(&ctx), 0);
    }
    void TearDown() override {
        // Handles still listed in handles (those not closed through closeBulk) have interface 1
        // released and are closed before the context goes.
        if (hotplug) libusb_hotplug_deregister_callback(ctx, hotplug);
        for (auto* h : handles) {
            libusb_release_interface(h, 1);
            libusb_close(h);
        }
        if (ctx) libusb_exit(ctx);  // before the testbed goes
        hid_exit();
        bench_fixture::TearDown();
    }

    // Fixes the ports at {2, 3} so a test can check that the new identity comes back on the same
    // port; the 30 ms delay is how long the probe stays off the bus when it switches.
    std::shared_ptr<virtual_probe> plugTallvex3(uint16_t pid, const std::string& serial) {
        probe_desc d = familyProbe(readFamilies(defaultDevdbPath()), "Tallvex3", pid);
        d.serial = serial;
        d.ports = {2, 3};
        auto p = plug(d);
        p->modelAs<tallvex3_model>().setReenumerationDelay(std::chrono::milliseconds(30));
        return p;
    }

    // HID: report ID 0 then 64 data bytes, as the HID backend writes.
    static int hidWrite(hid_device* h, const bytes& data) {
        unsigned char buf[65] = {0};
        std::copy(data.begin(), data.end(), buf + 1);
        return hid_write(h, buf, sizeof buf);
    }
    static bytes hidExchange(hid_device* h, const bytes& cmd) {
        // An empty result stands for a failed write, or a read that timed out or failed; otherwise
        // it holds the bytes read.
        if (hidWrite(h, cmd) != 65) return {};
        unsigned char buf[64];
        int n = hid_read_timeout(h, buf, sizeof buf, 2000);
        return n > 0 ? bytes(buf, buf + n) : bytes{};
    }
    // Searches VID 0x04B4 with the given PID; if several entries match, the last one wins, and an
    // empty path means none was found.
    std::string hidPathOf(uint16_t pid, const std::string& serial, int iface) {
        std::string path;
        hid_device_info* list = hid_enumerate(0x04B4, pid);
        for (auto* i = list; i; i = i->next)
            if (narrow(i->serial_number) == serial && i->interface_number == iface) path = i->path;
        hid_free_enumeration(list);
        return path;
    }

    // libusb: the probe's bridge interface (1), endpoints 0x02 OUT / 0x82 IN.
    libusb_device_handle* openBulk(uint16_t pid, const std::string& serial) {
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(ctx, &list);
        libusb_device_handle* found = nullptr;
        for (ssize_t i = 0; i < n && !found; ++i) {
            libusb_device_descriptor dd{};
            libusb_get_device_descriptor(list[i], &dd);
            if (dd.idVendor != 0x04B4 || dd.idProduct != pid) continue;
            libusb_device_handle* h = nullptr;
            if (libusb_open(list[i], &h) != 0) continue;
            unsigned char s[64] = {0};
            if (libusb_get_string_descriptor_ascii(h, dd.iSerialNumber, s, sizeof s) > 0 &&
                serial == reinterpret_cast<char*>(s) && libusb_claim_interface(h, 1) == 0) {
                found = h;
                handles.push_back(h);
            } else {
                libusb_close(h);
            }
        }
        libusb_free_device_list(list, 1);
        return found;
    }
    // Pads the command to 64 bytes and returns the libusb result code, 0 on success.
    static int bulkWrite(libusb_device_handle* h, const bytes& cmd) {
        bytes packet(64, 0);
        std::copy(cmd.begin(), cmd.end(), packet.begin());
        int done = 0;
        return libusb_bulk_transfer(h, 0x02, packet.data(), 64, &done, 1000);
    }
    static bytes bulkExchange(libusb_device_handle* h, const bytes& cmd) {
        if (bulkWrite(h, cmd) != 0) return {};
        unsigned char buf[64];
        int done = 0;
        if (libusb_bulk_transfer(h, 0x82, buf, sizeof buf, &done, 2000) != 0) return {};
        // done is the length actually received, so a short answer stays short.
        return bytes(buf, buf + done);
    }
    void closeBulk(libusb_device_handle* h) {
        // Removed from handles first, so TearDown never closes this handle a second time; h must
        // be a handle returned by openBulk.
        handles.erase(std::find(handles.begin(), handles.end(), h));
        libusb_release_interface(h, 1);
        libusb_close(h);
    }

    // libusb hot-plug events of VID 04B4: "+PID" arrived, "-PID" left.
    void watchHotplug() {
        // Runs while libusb handles events, which in these tests happens in leftThenArrived; the
        // mutex guards the shared log. An event is logged as "+F151" on arrival or "-F151" on
        // leaving, and returning 0 keeps the callback registered.
        auto cb = [](libusb_context*, libusb_device* dev, libusb_hotplug_event ev, void* user) -> int {
            libusb_device_descriptor dd{};
            libusb_get_device_descriptor(dev, &dd);
            auto* self = static_cast<ReenumerationBench*>(user);
            char text[16];
            std::snprintf(text, sizeof text, "%c%04X", ev == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? '+' : '-', dd.idProduct);
            std::lock_guard<std::mutex> lock(self->events_mutex);
            self->events.push_back(text);
            return 0;
        };
        // Registered without the enumerate flag, so devices already present are not reported as
        // arrivals; only changes after this call are logged.
        ASSERT_EQ(libusb_hotplug_register_callback(ctx,
                                                   LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                                                   LIBUSB_HOTPLUG_NO_FLAGS, 0x04B4, LIBUSB_HOTPLUG_MATCH_ANY,
                                                   LIBUSB_HOTPLUG_MATCH_ANY, cb, this, &hotplug),
                  0);
    }
    // Waits for libusb to report the old identity leaving and the new one arriving; true when
    // both came, in that order (the plug of the old one may show first).
    bool leftThenArrived(uint16_t old_pid, uint16_t new_pid) {
        char left[16], arrived[16];
        std::snprintf(left, sizeof left, "-%04X", old_pid);
        std::snprintf(arrived, sizeof arrived, "+%04X", new_pid);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Pumps libusb events in 20 ms steps until both events are logged or 5 s have passed; each
        // event is looked up at its first occurrence.
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(events_mutex);
                auto l = std::find(events.begin(), events.end(), left);
                auto a = std::find(events.begin(), events.end(), arrived);
                // Comparing positions decides the order: "-F151" logged before "+F152" gives true.
                if (l != events.end() && a != events.end()) return l < a;
                if (std::chrono::steady_clock::now() > until) return false;
            }
            timeval tv{0, 20000};
            libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
        }
    }

    libusb_context* ctx = nullptr;
    libusb_hotplug_callback_handle hotplug = 0;
    std::vector<libusb_device_handle*> handles;
    std::mutex events_mutex;
    std::vector<std::string> events;
};

}  // namespace

TEST_F(ReenumerationBench, HidProbeSwitchedToBulkLeavesAndReturns) {
    auto p = plugTallvex3(0xF151, "RE-HID");
    watchHotplug();
    hid_device* h = hid_open_path(bench().hidrawPath(*p, 1).c_str());
    ASSERT_NE(h, nullptr);
    // Byte 1 of the answer is status 0, so the probe is working before it is told to switch.
    EXPECT_EQ(hidExchange(h, {0x80})[1], 0x00);

    ASSERT_EQ(hidWrite(h, {0x82, 0x01}), 65);  // never answered
    // The bench waits for the same serial to come back with PID 0xF152.
    auto next = bench().waitFor("RE-HID", 0xF152, std::chrono::seconds(5));
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(leftThenArrived(0xF151, 0xF152)) << ::testing::PrintToString(events);

    // The old handle fails; the old identity is gone from every listing.
    unsigned char buf[64];
    // After the switch, both reading and writing on the old hidraw handle fail.
    EXPECT_LT(hid_read_timeout(h, buf, sizeof buf, 500), 0);
    EXPECT_LT(hidWrite(h, {0x80}), 0);
    hid_close(h);
    EXPECT_EQ(hidPathOf(0xF151, "RE-HID", 1), "");

    // The new one: same serial, same port, answering on its bulk bridge.
    libusb_device_handle* b = openBulk(0xF152, "RE-HID");
    ASSERT_NE(b, nullptr);
    uint8_t ports[8];
    // The new identity sits on the same port chain {2, 3} that plugTallvex3 set.
    ASSERT_EQ(libusb_get_port_numbers(libusb_get_device(b), ports, 8), 2);
    EXPECT_EQ(ports[0], 2);
    EXPECT_EQ(ports[1], 3);
    const bytes version = bulkExchange(b, {0x80});
    ASSERT_GE(version.size(), 2u);
    EXPECT_EQ(version[0], 0x80);
    EXPECT_EQ(version[1], 0x00);
    // The bulk identity also has exactly one serial port, found by its serial.
    EXPECT_EQ(ttysOf("RE-HID").size(), 1u);
    EXPECT_TRUE(next->modelAs<tallvex3_model>().violations().empty());
}

TEST_F(ReenumerationBench, BulkProbeSwitchedToHidLeavesAndReturns) {
    auto p = plugTallvex3(0xF152, "RE-BULK");
    watchHotplug();
    libusb_device_handle* old = openBulk(0xF152, "RE-BULK");
    ASSERT_NE(old, nullptr);
    // Unlike a short answer, the version answer fills a whole 64-byte packet.
    ASSERT_EQ(bulkExchange(old, {0x80}).size(), 64u);

    ASSERT_EQ(bulkWrite(old, {0x82, 0x02}), 0);
    auto next = bench().waitFor("RE-BULK", 0xF151, std::chrono::seconds(5));
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(leftThenArrived(0xF152, 0xF151)) << ::testing::PrintToString(events);

    unsigned char buf[64];
    int done = 0;
    // The old bulk handle now gets LIBUSB_ERROR_NO_DEVICE; closeBulk still has to release and
    // close it.
    EXPECT_EQ(libusb_bulk_transfer(old, 0x82, buf, sizeof buf, &done, 500), LIBUSB_ERROR_NO_DEVICE);
    closeBulk(old);

    // Both HID interfaces of the new identity are listed with the serial; the bridge answers.
    EXPECT_NE(hidPathOf(0xF151, "RE-BULK", 0), "");
    const std::string path = hidPathOf(0xF151, "RE-BULK", 1);
    ASSERT_NE(path, "");
    hid_device* h = hid_open_path(path.c_str());
    ASSERT_NE(h, nullptr);
    const bytes version = hidExchange(h, {0x80});
    hid_close(h);
    ASSERT_GE(version.size(), 2u);
    EXPECT_EQ(version[0], 0x80);
    EXPECT_EQ(version[1], 0x00);
    EXPECT_EQ(ttysOf("RE-BULK").size(), 1u);
}

// Switches six times, alternating between the HID and the bulk identity, then checks that sysfs
// has the same number of USB devices, has no dangling links, and that descriptor growth stays
// bounded.
TEST_F(ReenumerationBench, RepeatedSwitchesLeaveNothingBehind) {
    auto p = plugTallvex3(0xF151, "RE-CYCLE");
    const std::string root = bench().rootDir();
    auto fds = [] { return countEntries("/proc/self/fd"); };
    const size_t usb_devices = countEntries(root + "/sys/bus/usb/devices");
    const size_t fds_before = fds();
    const int cycles = 6;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < cycles; ++i) {
        // The mode is chosen from the current identity; p is replaced each cycle by the probe that
        // waitFor returns.
        const bool hid_now = p->desc().pid == 0xF151;
        if (hid_now) {
            hid_device* h = hid_open_path(bench().hidrawPath(*p, 1).c_str());
            ASSERT_NE(h, nullptr) << "cycle " << i;
            EXPECT_EQ(hidExchange(h, {0x80}).size(), 64u) << "cycle " << i;
            EXPECT_EQ(hidWrite(h, {0x82, 0x01}), 65);
            hid_close(h);
        } else {
            libusb_device_handle* b = openBulk(0xF152, "RE-CYCLE");
            ASSERT_NE(b, nullptr) << "cycle " << i;
            EXPECT_EQ(bulkExchange(b, {0x80}).size(), 64u) << "cycle " << i;
            EXPECT_EQ(bulkWrite(b, {0x82, 0x02}), 0);
            closeBulk(b);
        }
        p = bench().waitFor("RE-CYCLE", hid_now ? 0xF152 : 0xF151, std::chrono::seconds(5));
        ASSERT_NE(p, nullptr) << "cycle " << i;
        // Its serial port is found again by its properties, under a new name.
        const auto ttys = ttysOf("RE-CYCLE");
        EXPECT_EQ(ttys.size(), 1u) << "cycle " << i;
    }
    // Reported, not asserted: exchange, switch, absence (30 ms asked) and the testbed's work.
    RecordProperty("ms_per_cycle", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now() - started)
                                                      .count() /
                                                  cycles));
    // The same count as before shows that every old identity was removed.
    EXPECT_EQ(countEntries(root + "/sys/bus/usb/devices"), usb_devices);
    EXPECT_EQ(danglingLinks(root + "/sys/dev/char"), std::vector<std::string>{});
    EXPECT_EQ(danglingLinks(root + "/sys/bus/usb/devices"), std::vector<std::string>{});
    // The testbed keeps each old node's handler attached so late calls on old descriptors fail
    // cleanly: a few descriptors per cycle, nothing that grows with traffic.
    const size_t growth = fds() - std::min(fds(), fds_before);
    RecordProperty("fds_per_cycle", std::to_string(double(growth) / cycles));
    // Five descriptors per cycle gives a limit of 30 for six cycles.
    EXPECT_LE(growth, size_t(5 * cycles)) << growth << " descriptors after " << cycles << " cycles";
}
