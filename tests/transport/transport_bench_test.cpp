// The transports at the operating-system boundary: hidapi on hidraw, and libusb on usbdevfs.
#include "libusb_test_device.h"
#include "transport_support.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/backends/hidapi_deviceobj.h"
#include "umockdev/bench_fixture.h"

#include <hidapi/hidapi.h>

#include <mutex>

using morvane::devicemgrapi::devmgr_exception;
using morvane::devices::transport_bulk;
using morvane::devices::transport_hid;
using morvane::logger::logmgr;
using namespace pavix_bench;

namespace {

class TransportOnBench : public bench_fixture {
protected:
    // The transport goes first because it holds the device. The device goes before hid_exit and
    // libusb_exit, and those run before the bench's own teardown, so no object outlives the
    // library state it was opened with.
    void TearDown() override {
        m_transport.reset();
        m_device.reset();
        if (m_hid_started) hid_exit();
        if (m_ctx) libusb_exit(m_ctx);
        bench_fixture::TearDown();
    }

    // The HID backend's own device object for the plugged probe's interface 0.
    transport_hid& hidTransport(uint16_t vid, uint16_t pid) {
        // The caller gets a reference, and m_transport keeps ownership so TearDown can destroy it
        // in order.
        openHidObject(vid, pid);
        auto t = std::make_unique<transport_hid>(m_device, m_log);
        auto& ref = *t;
        m_transport = std::move(t);
        return ref;
    }
    // Report reads of `readMs`, each of which uses up an answer window on the transport's clock.
    transport_test::short_read_hid& quickHidTransport(uint16_t vid, uint16_t pid, unsigned int readMs) {
        openHidObject(vid, pid);
        auto t = std::make_unique<transport_test::short_read_hid>(m_device, m_log, readMs);
        // Each clock reading is ten seconds after the last, so a single silent read of readMs uses
        // up the whole answer window.
        t->setClock(&transport_test::windowPerReading);
        auto& ref = *t;
        m_transport = std::move(t);
        return ref;
    }
    void openHidObject(uint16_t vid, uint16_t pid) {
        hid_init();
        // The flag makes TearDown call hid_exit only when hid_init ran.
        m_hid_started = true;
        hid_device_info* list = hid_enumerate(vid, pid);
        EXPECT_NE(list, nullptr);
        // The EXPECT records why the test failed, and the throw stops it before a null list
        // reaches the device object. The list is freed only after the device object has been built
        // from it.
        if (!list) throw std::runtime_error("probe not listed");
        m_device = std::make_shared<morvane::devices::hidapi_deviceobj>(m_log, m_scan, list, "", "default");
        hid_free_enumeration(list);
    }
    transport_bulk& bulkTransport(uint16_t vid, uint16_t pid) {
        if (libusb_init(&m_ctx) != 0) throw std::runtime_error("libusb_init");
        auto dev = std::make_shared<transport_test::libusb_test_device>(m_ctx, vid, pid, 0);
        dev->open();
        // This claims interface 0. Without it, both bulk calls throw ERR_NO_CONFIGURATION.
        dev->setConfiguration(1);
        m_device = dev;
        // 0x02 is the OUT endpoint and 0x82 the IN endpoint of the bulk probe.
        auto t = std::make_unique<transport_bulk>(m_device, m_log, 0x02, 0x82);
        auto& ref = *t;
        m_transport = std::move(t);
        return ref;
    }

    logmgr m_log;
    std::recursive_mutex m_scan;
    bool m_hid_started = false;
    libusb_context* m_ctx = nullptr;
    std::shared_ptr<morvane::devices::usbdevice> m_device;
    std::unique_ptr<morvane::devices::usb_transport> m_transport;
};

TEST_F(TransportOnBench, HidReportsCarryStaleWaitAndRealAnswers) {
    auto probe = plug(genericHidProbe(0x1209, 0x0001));
    auto& fw = probe->modelAs<generic_model>();
    auto& t = hidTransport(0x1209, 0x0001);
    t.open();
    ASSERT_TRUE(t.isOpen());

    // The wait flag is set, so 100 mismatching answers and then three wait answers are all read
    // past before the real answer.
    fw.script({fault::stale(100), fault::waits(3)});
    std::vector<unsigned char> buf{0x88, 0x21, 0x22};
    t.transmitDataResponseCheck(buf, buf, true, false);
    ASSERT_EQ(buf.size(), 64u);  // one whole input report
    EXPECT_EQ(buf[0], 0x88);
    EXPECT_EQ(buf[1], 0x00);
    EXPECT_EQ(buf[2], 0x22);

    // The script is used up by now, so this exchange gets a plain echo with status 0.
    buf = {0x88, 0x31};
    t.transmitDataResponseCheck(buf, buf, true, false);
    EXPECT_EQ(buf[1], 0x00);

    fw.script(fault::stale(2));
    buf = {0x7F, 0x41, 0x42};
    t.transmitExecuteData(buf, buf, false);
    EXPECT_EQ(buf[0], 0x7F);
    EXPECT_EQ(buf[2], 0x42);

    const auto got = fw.received();
    // Three exchanges and three commands received: no command was sent twice.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0][0], 0x88);
    EXPECT_EQ(got[0][1], 0x21);
    EXPECT_EQ(got[2][0], 0x7F);
    t.close();
    EXPECT_FALSE(t.isOpen());
}

TEST_F(TransportOnBench, SilentHidProbeIsATimeOutNotAnAllZeroAnswer) {
    auto probe = plug(genericHidProbe(0x1209, 0x0001));
    auto& fw = probe->modelAs<generic_model>();
    auto& t = quickHidTransport(0x1209, 0x0001, 50);
    t.open();

    // Code 0x00: hidraw's zero-filled report on a time-out repeats it.
    fw.script(fault::noAnswer());
    // Command code 0x00 is the case where an all-zero timed-out report would look like the echo.
    std::vector<unsigned char> buf{0x00, 0x04};
    try {
        t.transmitDataResponseCheck(buf, buf, false, true);
        FAIL() << "silence accepted";
    } catch (const devmgr_exception& e) {
        EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_COMMAND_FAILED);
        // One attempt, because the first clock reading after the read is already past the window.
        EXPECT_STREQ(e.what(), "Timeout of Response read for '0x0' command. Num attempts = '1'");
    }
    // The channel is still good for the next exchange.
    buf = {0x00, 0x00, 0x55};
    // The failed exchange left nothing queued that could be taken for this answer.
    t.transmitDataResponseCheck(buf, buf, false, true);
    EXPECT_EQ(buf[2], 0x55);
    t.close();
}

TEST_F(TransportOnBench, BulkEndpointsCarryStaleAnswersUntilTheAttemptLimit) {
    auto probe = plug(genericBulkProbe(0x1209, 0x0002));
    auto& fw = probe->modelAs<generic_model>();
    auto& t = bulkTransport(0x1209, 0x0002);

    // 100 stale answers is the most that is still read past.
    fw.script(fault::stale(100));
    std::vector<unsigned char> buf{0x89, 0x01, 0x02, 0x03};
    t.transmitDataResponseCheck(buf, buf, false, false);
    EXPECT_EQ(buf[0], 0x89);
    EXPECT_EQ(buf[3], 0x03);

    fw.script(fault::stale(101));
    buf = {0x88, 0x01};
    try {
        t.transmitDataResponseCheck(buf, buf, true, false);
        FAIL() << "no error";
    } catch (const devmgr_exception& e) {
        EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_COMMAND_FAILED);
        // One stale answer more than the limit fails, and the attempt count shows all 101.
        EXPECT_STREQ(e.what(), "Timeout of Response read for '0x88' command. Num attempts = '101'");
    }

    // The answer of the failed exchange is still queued; the command buffer skips it in place.
    fw.script(fault::waits(1));
    buf = {0x7F, 0x0B};
    t.transmitExecuteData(buf, buf, false);
    EXPECT_EQ(buf[0], 0x7F);
    // Status 0x01 comes back as is, because transmitExecuteData does not treat a wait status
    // specially.
    EXPECT_EQ(buf[1], 0x01);

    // The exchange that follows has its last flag set and is not cancelled. The raise stays
    // pending, and it cancels the 0x88 exchange after it.
    t.cancelTransfer();
    buf = {0x86, 0x00};
    t.transmitDataResponseCheck(buf, buf, false, true);
    EXPECT_EQ(buf[0], 0x86);
    fw.script(fault::waits(2));
    buf = {0x88, 0x00};
    EXPECT_THROW(t.transmitDataResponseCheck(buf, buf, true, false), devmgr_exception);
}

}  // namespace
