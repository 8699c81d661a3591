// hidapi (hidraw) against virtual probes: what the HID backend will see.
#include "model/tallvex3_model.h"
#include "umockdev/bench_fixture.h"

#include <hidapi/hidapi.h>

#include <memory>
#include <string>

using namespace pavix_bench;

namespace {

// Keeps only the low byte of each wide character, so only ASCII text comes through unchanged; a
// null pointer gives an empty string instead of a crash.
std::string narrow(const wchar_t* w) {
    std::string s;
    for (; w && *w; ++w) s += char(*w);
    return s;
}

// Closes the device when the handle goes out of scope; h stays null when hid_open_path fails,
// which is why each test asserts on h.h before using it.
struct hid_handle {
    hid_device* h = nullptr;
    explicit hid_handle(const std::string& path) : h(hid_open_path(path.c_str())) {}
    ~hid_handle() {
        if (h) hid_close(h);
    }
};

class HidrawBench : public bench_fixture {
protected:
    // The base fixture is set up before hidapi is initialised, and TearDown calls hid_exit before
    // the base is torn down, so hidapi never outlives the bench it enumerates.
    void SetUp() override {
        bench_fixture::SetUp();
        ASSERT_EQ(hid_init(), 0);
    }
    void TearDown() override {
        hid_exit();
        bench_fixture::TearDown();
    }
    // write(cmd) as the HID backend does: report ID 0 then 64 data bytes.
    static int write64(hid_device* h, const bytes& data) {
        // Byte 0 stays 0 as the report ID and the command is copied from byte 1, so a short
        // command is zero-padded to 64 data bytes and a successful hid_write returns 65.
        unsigned char buf[65] = {0};
        std::copy(data.begin(), data.end(), buf + 1);
        return hid_write(h, buf, sizeof buf);
    }
};

}  // namespace

// The first probe carries two HID interfaces (0 and 2), and a second probe with another PID is
// plugged beside it; the PID filter must return exactly the two interfaces of the first probe.
TEST_F(HidrawBench, EnumerationShowsEveryField) {
    probe_desc d = genericHidProbe(0x1209, 0xC0DE, "HX-77");
    d.interfaces.push_back(hidInterface(2, "Second", 0x83, 0x03));
    d.interfaces.back().hid_report_descriptor = vendorReportDescriptor(0xFF42, 0x07);
    auto p = plug(d);
    probe_desc other = genericHidProbe(0x1209, 0x0001, "OTHER");
    other.ports = {2};
    plug(other);

    hid_device_info* list = hid_enumerate(0x1209, 0xC0DE);
    ASSERT_NE(list, nullptr);
    int seen = 0;
    for (auto* i = list; i; i = i->next) {
        ++seen;
        EXPECT_EQ(i->vendor_id, 0x1209);
        EXPECT_EQ(i->product_id, 0xC0DE);
        EXPECT_EQ(narrow(i->serial_number), "HX-77");
        EXPECT_EQ(narrow(i->manufacturer_string), "Virtual Probe Works");
        EXPECT_EQ(narrow(i->product_string), "Generic HID Probe");
        EXPECT_EQ(i->release_number, 0x0100);
        EXPECT_EQ(i->bus_type, HID_API_BUS_USB);
        // Asserted, not expected, so the path and usage checks below only run for an interface the
        // probe really has.
        ASSERT_TRUE(i->interface_number == 0 || i->interface_number == 2) << i->interface_number;
        EXPECT_EQ(std::string(i->path), bench().hidrawPath(*p, uint8_t(i->interface_number)));
        // Interface 0 keeps the generic probe's usage page and usage; interface 2 takes 0xFF42 and
        // 7 from the report descriptor set above.
        EXPECT_EQ(i->usage_page, i->interface_number == 0 ? 0xFF00 : 0xFF42);
        EXPECT_EQ(i->usage, i->interface_number == 0 ? 1 : 7);
    }
    hid_free_enumeration(list);
    // Two entries: the 0x0001 probe is left out by the PID filter.
    EXPECT_EQ(seen, 2);
}

// For the command {0x84, 0x55, 1, 2, 3}, the answer keeps the code in byte 0, puts status 0 in
// byte 1 in place of 0x55, and echoes the rest, so r[4] is 3.
TEST_F(HidrawBench, WriteWithReportIdZeroThenReadOneReport) {
    auto p = plug(genericHidProbe());
    auto& fw = p->modelAs<generic_model>();
    hid_handle h(bench().hidrawPath(*p, 0));
    ASSERT_NE(h.h, nullptr);
    EXPECT_EQ(write64(h.h, {0x84, 0x55, 1, 2, 3}), 65);
    unsigned char r[64] = {0};
    ASSERT_EQ(hid_read_timeout(h.h, r, 64, 2000), 64);
    EXPECT_EQ(r[0], 0x84);
    EXPECT_EQ(r[1], 0x00);
    EXPECT_EQ(r[4], 3);
    ASSERT_EQ(fw.receivedCount(), 1u);
    const bytes got = fw.received()[0];
    ASSERT_EQ(got.size(), 64u);  // the report ID is stripped, as the kernel does
    EXPECT_EQ(got[0], 0x84);
    // Exactly one report per read: nothing more is queued.
    EXPECT_EQ(hid_read_timeout(h.h, r, 64, 30), 0);
}

// The two scripted faults are used in order, one per command: 0x86 gets no answer, so its 50 ms
// read returns 0; 0x87 is answered 100 ms late, so the 10 ms read misses it and the 3000 ms read
// gets it.
TEST_F(HidrawBench, ReadTimesOutAndDelayedAnswerStillArrives) {
    auto p = plug(genericHidProbe());
    auto& fw = p->modelAs<generic_model>();
    fw.script({fault::noAnswer(), fault::delayMs(100)});
    hid_handle h(bench().hidrawPath(*p, 0));
    ASSERT_NE(h.h, nullptr);
    unsigned char r[64];
    ASSERT_EQ(write64(h.h, {0x86}), 65);
    EXPECT_EQ(hid_read_timeout(h.h, r, 64, 50), 0);
    ASSERT_EQ(write64(h.h, {0x87}), 65);
    EXPECT_EQ(hid_read_timeout(h.h, r, 64, 10), 0);
    ASSERT_EQ(hid_read_timeout(h.h, r, 64, 3000), 64);
    EXPECT_EQ(r[0], 0x87);
}

// waits(2) gives two answers with status 1 before the final status-0 answer, all with the same
// code byte.
TEST_F(HidrawBench, WaitAnswersAndWrongCodeComeInOrder) {
    auto p = plug(genericHidProbe());
    p->modelAs<generic_model>().script({fault::waits(2)});
    hid_handle h(bench().hidrawPath(*p, 0));
    ASSERT_NE(h.h, nullptr);
    ASSERT_EQ(write64(h.h, {0x88}), 65);
    unsigned char r[64];
    for (uint8_t status : {1, 1, 0}) {
        ASSERT_EQ(hid_read_timeout(h.h, r, 64, 2000), 64);
        EXPECT_EQ(r[0], 0x88);
        EXPECT_EQ(r[1], status);
    }
    p->modelAs<generic_model>().script(fault::wrongCode());
    ASSERT_EQ(write64(h.h, {0x88}), 65);
    ASSERT_EQ(hid_read_timeout(h.h, r, 64, 2000), 64);
    // wrongCode inverts the code byte: 0x88 ^ 0xFF is 0x77.
    EXPECT_EQ(r[0], 0x88 ^ 0xFF);
}

// The probe leaves the bus after taking the command, so the pending read and any later write both
// fail with -1.
TEST_F(HidrawBench, UnplugMidExchangeFailsReadAndWrite) {
    auto p = plug(genericHidProbe());
    p->modelAs<generic_model>().script(fault::disconnect());
    const std::string path = bench().hidrawPath(*p, 0);
    hid_handle h(path);
    ASSERT_NE(h.h, nullptr);
    ASSERT_EQ(write64(h.h, {0x88}), 65);
    unsigned char r[64];
    EXPECT_EQ(hid_read_timeout(h.h, r, 64, 3000), -1);
    EXPECT_EQ(write64(h.h, {0x88}), -1);
    EXPECT_FALSE(bench().plugged(*p));
    // VID and PID 0 match every device; a null list shows that nothing at all is left on the
    // bench.
    hid_device_info* list = hid_enumerate(0, 0);
    EXPECT_EQ(list, nullptr);
    hid_free_enumeration(list);
}

// Interface 0 answers command 0x00 and interface 1 answers 0x88; each exchange must reach the
// model exactly once and cause no recorded protocol violation.
TEST_F(HidrawBench, ThirdGenerationFirmwareAnswersOnBothHidInterfaces) {
    auto p = plugFamily("Tallvex3", 0xF151);
    auto& fw = p->modelAs<tallvex3_model>();
    hid_handle dap(bench().hidrawPath(*p, 0));
    hid_handle bridge(bench().hidrawPath(*p, 1));
    ASSERT_NE(dap.h, nullptr);
    ASSERT_NE(bridge.h, nullptr);
    unsigned char r[64];
    ASSERT_EQ(write64(dap.h, {0x00, 0x04}), 65);
    ASSERT_EQ(hid_read_timeout(dap.h, r, 64, 2000), 64);
    // The 6 matches the length of "2.1.0" plus its closing zero.
    EXPECT_EQ(bytes(r, r + 8), (bytes{0x00, 6, '2', '.', '1', '.', '0', 0}));

    ASSERT_EQ(write64(bridge.h, {0x88, 0x12, 3, 0x50, 0x40, 0x5A, 0xA5}), 65);
    ASSERT_EQ(hid_read_timeout(bridge.h, r, 64, 2000), 64);
    EXPECT_EQ(bytes(r, r + 6), (bytes{0x88, 0x00, 0x01, 1, 1, 1}));
    // The last data byte of the bridge command ends up in the model's EEPROM at 0x41.
    EXPECT_EQ(fw.eeprom()[0x41], 0xA5);
    EXPECT_EQ(fw.commandCount(0x00), 1u);
    EXPECT_EQ(fw.commandCount(0x88), 1u);
    EXPECT_EQ(fw.commands(0x88).at(0).size(), 64u);  // the report without its ID
    EXPECT_TRUE(fw.violations().empty());
}
