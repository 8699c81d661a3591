// libusb (usbdevfs) against virtual probes: what the libusb backend will see.
#include "model/tallvex3_model.h"
#include "umockdev/bench_fixture.h"

#include <libusb.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>

using namespace pavix_bench;

namespace {

// Each test gets its own libusb context, opened after the bench is up. Handles from open() are
// kept in m_handles and device references from find() in m_refs. TearDown releases all of them
// while the context still exists.
class UsbfsBench : public bench_fixture {
protected:
    libusb_context* ctx = nullptr;
    void SetUp() override {
        bench_fixture::SetUp();
        ASSERT_EQ(libusb_init(&ctx), 0);
    }
    void TearDown() override {
        // close() removes a handle from m_handles before closing it, so handles a test already
        // closed are not closed a second time here.
        for (auto* h : m_handles) libusb_close(h);
        // Destroying each unique_ptr runs libusb_unref_device, which needs the context that
        // libusb_exit below ends.
        m_refs.clear();
        if (ctx) libusb_exit(ctx);  // before the testbed goes
        bench_fixture::TearDown();
    }
    // The listed device with this VID and PID (null if none), its reference kept in `keep`.
    libusb_device* find(uint16_t vid, uint16_t pid) {
        // If enumeration fails, n is negative, the loop never runs and the result is null.
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(ctx, &list);
        libusb_device* found = nullptr;
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor dd{};
            libusb_get_device_descriptor(list[i], &dd);
            // The match gets its own reference, because freeing the list with unref set to 1 drops
            // the list's references to every device.
            if (dd.idVendor == vid && dd.idProduct == pid) found = libusb_ref_device(list[i]);
        }
        libusb_free_device_list(list, 1);
        // Ownership of that reference moves to m_refs, so the returned pointer stays usable until
        // TearDown. A failed lookup adds nothing.
        if (found) m_refs.emplace_back(found, &libusb_unref_device);
        return found;
    }
    // Returns null both when no device matches and when libusb_open fails. Only handles that
    // opened are recorded for TearDown.
    libusb_device_handle* open(uint16_t vid, uint16_t pid) {
        libusb_device* d = find(vid, pid);
        if (!d) return nullptr;
        libusb_device_handle* h = nullptr;
        if (libusb_open(d, &h) != 0) return nullptr;
        m_handles.push_back(h);
        return h;
    }
    // Precondition: h must be in m_handles, because erasing the end iterator that std::find
    // returns for a missing handle is undefined.
    void close(libusb_device_handle* h) {
        m_handles.erase(std::find(m_handles.begin(), m_handles.end(), h));
        libusb_close(h);
    }
    // A negative libusb result becomes text such as "<error -1>", so a failed read fails the
    // string comparison and shows the code instead of aborting the test.
    std::string str(libusb_device_handle* h, uint8_t index) {
        unsigned char buf[256] = {0};
        int n = libusb_get_string_descriptor_ascii(h, index, buf, sizeof buf);
        return n < 0 ? "<error " + std::to_string(n) + ">" : std::string(reinterpret_cast<char*>(buf), size_t(n));
    }

    std::vector<libusb_device_handle*> m_handles;
    std::vector<std::unique_ptr<libusb_device, void (*)(libusb_device*)>> m_refs;
};

}  // namespace

TEST_F(UsbfsBench, ListingDescriptorsStringsAndPortPathsThroughHubs) {
    probe_desc d = genericBulkProbe(0x1209, 0xB001, "BK-1");
    d.bus = 2;
    // The probe sits behind a hub, so libusb reports the whole path root first (4, then 2), its
    // own port as the last hop (2), and a non-null parent.
    d.ports = {4, 2};
    d.interfaces.push_back(bulkInterface(1, "Second Bridge", 0x83, 0x03, 512));
    auto p = plug(d);

    libusb_device* dev = find(0x1209, 0xB001);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(libusb_get_bus_number(dev), 2);
    EXPECT_EQ(libusb_get_device_address(dev), bench().devnum(*p));
    uint8_t ports[8];
    ASSERT_EQ(libusb_get_port_numbers(dev, ports, 8), 2);
    EXPECT_EQ(ports[0], 4);
    EXPECT_EQ(ports[1], 2);
    EXPECT_EQ(libusb_get_port_number(dev), 2);
    EXPECT_EQ(libusb_get_device_speed(dev), LIBUSB_SPEED_HIGH);
    ASSERT_NE(libusb_get_parent(dev), nullptr);

    libusb_config_descriptor* cfg = nullptr;
    ASSERT_EQ(libusb_get_config_descriptor(dev, 0, &cfg), 0);
    ASSERT_EQ(cfg->bNumInterfaces, 2);
    // Interface 1 is the bulk interface added above. Its endpoint at index 1 is expected to be the
    // IN address 0x83 with 512-byte packets.
    const auto& alt = cfg->interface[1].altsetting[0];
    EXPECT_EQ(alt.bInterfaceNumber, 1);
    EXPECT_EQ(alt.bInterfaceClass, 0xFF);
    ASSERT_EQ(alt.bNumEndpoints, 2);
    EXPECT_EQ(alt.endpoint[1].bEndpointAddress, 0x83);
    EXPECT_EQ(alt.endpoint[1].wMaxPacketSize, 512);
    // Copied out because alt points into cfg, which is freed on the next line.
    const uint8_t iface_string = alt.iInterface;
    libusb_free_config_descriptor(cfg);

    libusb_device_handle* h = nullptr;
    ASSERT_EQ(libusb_open(dev, &h), 0);
    // Opened by hand on the device found above, so it is pushed to m_handles itself for TearDown
    // to close.
    m_handles.push_back(h);
    libusb_device_descriptor dd{};
    libusb_get_device_descriptor(dev, &dd);
    EXPECT_EQ(str(h, dd.iManufacturer), "Virtual Probe Works");
    EXPECT_EQ(str(h, dd.iProduct), "Generic Bulk Probe");
    EXPECT_EQ(str(h, dd.iSerialNumber), "BK-1");
    EXPECT_EQ(str(h, iface_string), "Second Bridge");
    // 0 means no kernel driver is bound to interface 0, so claiming needs no detach.
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 0);
}

TEST_F(UsbfsBench, ClaimBulkOutAndInRoundTrip) {
    auto p = plug(genericBulkProbe());
    // 0x1209/0x0002 is the VID/PID that genericBulkProbe() gives when called without arguments.
    libusb_device_handle* h = open(0x1209, 0x0002);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    unsigned char cmd[64] = {0x84, 0x77, 5, 6};
    int done = 0;
    // Only 4 of the 64 bytes are sent, and done reports exactly those 4.
    ASSERT_EQ(libusb_bulk_transfer(h, 0x02, cmd, 4, &done, 1000), 0);
    EXPECT_EQ(done, 4);
    unsigned char in[64] = {0};
    // The IN read asks for 64 bytes but gets the 4-byte answer, whose first byte repeats the
    // command byte.
    ASSERT_EQ(libusb_bulk_transfer(h, 0x82, in, 64, &done, 1000), 0);
    EXPECT_EQ(done, 4);
    EXPECT_EQ(in[0], 0x84);
    EXPECT_EQ(in[1], 0x00);
    EXPECT_EQ(in[3], 6);
    EXPECT_EQ(p->modelAs<generic_model>().received().at(0), (bytes{0x84, 0x77, 5, 6}));
    EXPECT_EQ(libusb_release_interface(h, 0), 0);
    // The probe has no interface 7, so claiming it fails with NOT_FOUND rather than succeeding or
    // timing out.
    EXPECT_EQ(libusb_claim_interface(h, 7), LIBUSB_ERROR_NOT_FOUND);
}

TEST_F(UsbfsBench, TimeoutThenLateAnswerThenStallAndClearHalt) {
    auto p = plug(genericBulkProbe());
    auto& fw = p->modelAs<generic_model>();
    // The model uses the scripted faults one per command, in order: the first command gets no
    // answer and the second gets a stall.
    fw.script({fault::noAnswer(), fault::stall()});
    libusb_device_handle* h = open(0x1209, 0x0002);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    unsigned char cmd[4] = {0x86, 0, 0, 0}, in[64];
    int done = 0;
    ASSERT_EQ(libusb_bulk_transfer(h, 0x02, cmd, 4, &done, 1000), 0);
    // With no answer coming, the 50 ms read runs out and returns TIMEOUT.
    EXPECT_EQ(libusb_bulk_transfer(h, 0x82, in, 64, &done, 50), LIBUSB_ERROR_TIMEOUT);
    ASSERT_EQ(libusb_bulk_transfer(h, 0x02, cmd, 4, &done, 1000), 0);
    EXPECT_EQ(libusb_bulk_transfer(h, 0x82, in, 64, &done, 1000), LIBUSB_ERROR_PIPE);
    // No new command was sent, yet the endpoint still reports PIPE: the halt stays until it is
    // cleared.
    EXPECT_EQ(libusb_bulk_transfer(h, 0x82, in, 64, &done, 100), LIBUSB_ERROR_PIPE);
    // After clear_halt the script is used up, so the next command is echoed normally.
    EXPECT_EQ(libusb_clear_halt(h, 0x82), 0);
    cmd[0] = 0x87;
    ASSERT_EQ(libusb_bulk_transfer(h, 0x02, cmd, 4, &done, 1000), 0);
    ASSERT_EQ(libusb_bulk_transfer(h, 0x82, in, 64, &done, 1000), 0);
    EXPECT_EQ(in[0], 0x87);
}

TEST_F(UsbfsBench, ControlInOutAndStall) {
    auto p = plug(genericBulkProbe());
    auto& fw = p->modelAs<generic_model>();
    // Registers the 3-byte answer for vendor request 0x30, so the 64-byte IN request below returns
    // only 3.
    fw.controlIn(0x30, {9, 8, 7});
    libusb_device_handle* h = open(0x1209, 0x0002);
    ASSERT_NE(h, nullptr);
    unsigned char buf[64] = {0};
    // 0xC0 is a vendor request, device to host, addressed to the device.
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0x30, 0, 0, buf, 64, 1000), 3);
    EXPECT_EQ(buf[0], 9);
    EXPECT_EQ(buf[2], 7);
    unsigned char out[2] = {0x11, 0x22};
    // 0x40 is the host-to-device form. Its 2-byte payload is recorded by the model like bulk data.
    EXPECT_EQ(libusb_control_transfer(h, 0x40, 0x31, 1, 0, out, 2, 1000), 2);
    EXPECT_EQ(fw.received().back(), (bytes{0x11, 0x22}));
    // Each scripted fault applies to the next control request only: first a stall (PIPE), then no
    // answer (TIMEOUT after 50 ms).
    fw.script(fault::stall());
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0x30, 0, 0, buf, 64, 1000), LIBUSB_ERROR_PIPE);
    fw.script(fault::noAnswer());
    EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0x30, 0, 0, buf, 64, 50), LIBUSB_ERROR_TIMEOUT);
    // The device descriptor over the wire matches the one in sysfs.
    unsigned char dd[18];
    // This is the standard GET_DESCRIPTOR request (6), asking for descriptor type 1, index 0,
    // whose length is 18 bytes.
    EXPECT_EQ(libusb_control_transfer(h, 0x80, 6, 0x0100, 0, dd, 18, 1000), 18);
    EXPECT_EQ(bytes(dd, dd + 18), deviceDescriptor(p->desc()));
}

TEST_F(UsbfsBench, UnplugDuringTransferGivesNoDevice) {
    auto p = plug(genericBulkProbe());
    // The disconnect fault removes the probe at the point where it would answer the next command.
    p->modelAs<generic_model>().script(fault::disconnect());
    libusb_device_handle* h = open(0x1209, 0x0002);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    unsigned char cmd[4] = {0x88}, in[64];
    int done = 0;
    ASSERT_EQ(libusb_bulk_transfer(h, 0x02, cmd, 4, &done, 1000), 0);
    // The pending IN read ends with NO_DEVICE instead of running to its 3 s timeout, and every
    // later transfer fails the same way.
    EXPECT_EQ(libusb_bulk_transfer(h, 0x82, in, 64, &done, 3000), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_bulk_transfer(h, 0x02, cmd, 4, &done, 1000), LIBUSB_ERROR_NO_DEVICE);
    close(h);
    // libusb learns of the removal from its udev monitor thread, as on a real host.
    bool gone = false;
    // Polls for up to 300 × 10 ms, about 3 s, because find() only stops matching once the monitor
    // thread has dropped the device.
    for (int i = 0; i < 300 && !gone; ++i) {
        gone = find(0x1209, 0x0002) == nullptr;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
}

TEST_F(UsbfsBench, ThirdGenerationFirmwareAnswersOnBothBulkInterfaces) {
    // A third-generation probe: interface 0 uses endpoints 0x01/0x81 for CMSIS-DAP, interface 1
    // uses 0x02/0x82 for vendor commands.
    auto p = plugFamily("Tallvex3", 0xF152);
    auto& fw = p->modelAs<tallvex3_model>();
    libusb_device_handle* h = open(0x04B4, 0xF152);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    ASSERT_EQ(libusb_claim_interface(h, 1), 0);
    int done = 0;
    // DAP_Info (command 0x00) for info id 0xF0. The answer repeats the command, then gives a
    // length of 1 and the one value byte.
    unsigned char info[2] = {0x00, 0xF0};
    ASSERT_EQ(libusb_bulk_transfer(h, 0x01, info, 2, &done, 1000), 0);
    unsigned char in[64] = {0};
    ASSERT_EQ(libusb_bulk_transfer(h, 0x81, in, 64, &done, 1000), 0);
    EXPECT_EQ(done, 3);  // CMSIS-DAP answers are as long as they are
    EXPECT_EQ(bytes(in, in + 3), (bytes{0x00, 1, 0x03}));

    // Sent as a full 64-byte packet. Only the first five bytes are set; the rest are zero.
    unsigned char cmd[64] = {0x89, 4, 0x01, 0x0A, 0x9F};
    ASSERT_EQ(libusb_bulk_transfer(h, 0x02, cmd, 64, &done, 1000), 0);
    ASSERT_EQ(libusb_bulk_transfer(h, 0x82, in, 64, &done, 1000), 0);
    EXPECT_EQ(done, 64);  // vendor answers fill the endpoint's packet
    // The first byte repeats the command 0x89. Only the first six bytes of the padded answer are
    // compared.
    EXPECT_EQ(bytes(in, in + 6), (bytes{0x89, 0x00, 0xFF, 0xA5, 0x40, 0x17}));
    EXPECT_EQ(fw.commandCount(0x89), 1u);
    EXPECT_TRUE(fw.violations().empty());
    EXPECT_EQ(libusb_release_interface(h, 1), 0);
    EXPECT_EQ(libusb_release_interface(h, 0), 0);
}
