// The raw USB bridge over both USB paths of an in-process probe.
#include "bridge_support.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/interfaces/tallvex3_usb_bridge_interface.h"

#include <gtest/gtest.h>

using morvane::devicemgrapi::devmgr_exception;
using morvane::devicemgrapi::interface_base;
using morvane::devicemgrapi::interface_desc;
using morvane::devices::tallvex3_usb_bridge_interface;
using pavix_bench::bytes;
using pavix_bench::generic_model;
using namespace bridge_test;

namespace {

// One instance per USB path. The bridge writes through the bench transport, and fw() is the
// probe's firmware model, which records each packet it receives.
class UsbBridge : public ::testing::TestWithParam<path> {
protected:
    on_probe bench{GetParam()};
    counting_device parent{bench.dev, bench.log};
    tallvex3_usb_bridge_interface bridge{&parent, bench.transport};
    generic_model& fw() { return bench.fw<generic_model>(); }
};

TEST_P(UsbBridge, DescribesItselfAsTheUsbInterface) {
    const interface_desc& d = bridge.getInterfaceDescriptor();
    EXPECT_EQ(d.getType(), interface_desc::IF_USB);
    EXPECT_EQ(d.getIndex(), 0);
    EXPECT_EQ(d.getName(), "Tallvex3 usb interface");
    EXPECT_FALSE(bridge.isEnabled());
}

// sendData() works without enable(). Only the first 3 bytes are compared, because the packet that
// arrives may be longer than what was sent.
TEST_P(UsbBridge, SendsOnePacketWhileDisabledAndReadsNothing) {
    bridge.sendData({0x86, 0x01, 0x02});
    ASSERT_EQ(fw().receivedCount(), 1u);
    const bytes got = fw().received()[0];
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(bytes(got.begin(), got.begin() + 3), (bytes{0x86, 0x01, 0x02}));
    // The probe's answer is left where it is.
    EXPECT_TRUE(bench.probe->ready(GetParam() == path::hid ? pavix_bench::channel::hid(0)
                                                            : pavix_bench::channel::bulk(0x82)));
    // Sending never enables the bridge through its parent.
    EXPECT_EQ(parent.enables, 0);
}

// The first enable() reports to the parent once and passes the bridge itself. A second enable()
// throws before reaching the parent, so the count stays at 1. disable() never calls the parent,
// and enable() after disable() counts again, giving 2. Neither signal is emitted.
TEST_P(UsbBridge, EnableTellsTheParentEachTimeDisableTellsNobody) {
    int enabledSignals = 0, disabledSignals = 0;
    bridge.getEnabledSignal().connect([&](interface_base*) { ++enabledSignals; });
    bridge.getDisabledSignal().connect([&](interface_base*) { ++disabledSignals; });

    bridge.enable();
    EXPECT_TRUE(bridge.isEnabled());
    EXPECT_EQ(parent.enables, 1);
    EXPECT_EQ(parent.last_enabled, &bridge);
    try {
        bridge.enable();
        FAIL() << "second enable accepted";
    } catch (const devmgr_exception& e) {
        EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_ALREADY_ENABLED);
        EXPECT_STREQ(e.what(), "This interface is already enabled");
    }
    EXPECT_EQ(parent.enables, 1);
    EXPECT_TRUE(bridge.isEnabled());

    bridge.disable();
    EXPECT_FALSE(bridge.isEnabled());
    EXPECT_EQ(parent.disables, 0);
    bridge.enable();
    EXPECT_EQ(parent.enables, 2);
    EXPECT_EQ(disabledSignals, 0);
    EXPECT_EQ(enabledSignals, 0);
}

// 65 is one byte over the 64 both channels accept. The error code and text come from the channel:
// HID gives ERR_NOT_OPEN, bulk gives ERR_BUFFER_SIZE. Nothing reaches the firmware. Exactly 64
// bytes then go through as a single packet.
TEST_P(UsbBridge, OversizedPacketFailsWithTheChannelsErrorUnsent) {
    try {
        bridge.sendData(bytes(65, 0xA5));
        FAIL() << "65 bytes accepted";
    } catch (const devmgr_exception& e) {
        if (GetParam() == path::hid) {
            EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_NOT_OPEN);
            EXPECT_STREQ(e.what(), "writeReport > 64 bytes");
        } else {
            EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_BUFFER_SIZE);
            EXPECT_STREQ(e.what(), "Data size when sending bulk packet exceeds maximum endpoint packet size");
        }
    }
    EXPECT_EQ(fw().receivedCount(), 0u);
    // 64 bytes fit both: one report, one full packet.
    bridge.sendData(bytes(64, 0x5A));
    EXPECT_EQ(fw().receivedCount(), 1u);
}

// buf is both the request and the reply. Bytes 0 and 2 come back as sent while the 0x86 answer is
// still pending, so the exchange is not handed that stale answer. The firmware has seen both
// packets.
TEST_P(UsbBridge, VendorExchangeAfterARawPacketGetsItsOwnAnswer) {
    bridge.sendData({0x86, 0x00});  // answered, never read
    std::vector<unsigned char> buf{0x90, 0x00, 0x33};
    bench.transport->transmitDataResponseCheck(buf, buf, false, true);
    EXPECT_EQ(buf[0], 0x90);
    EXPECT_EQ(buf[2], 0x33);
    EXPECT_EQ(fw().receivedCount(), 2u);
}

// With the probe unplugged, each path's own error reaches the caller as it is: ERR_NOT_OPEN for
// HID and ERR_NO_DEVICE for bulk.
TEST_P(UsbBridge, TransferErrorsReachTheCallerUnchanged) {
    bench.probe->disconnect();
    try {
        bridge.sendData({0x86});
        FAIL() << "sent to an unplugged probe";
    } catch (const devmgr_exception& e) {
        if (GetParam() == path::hid) {
            EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_NOT_OPEN);
            EXPECT_STREQ(e.what(), "Hid write error");
        } else {
            EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_NO_DEVICE);
            EXPECT_STREQ(e.what(), "Device is no longer connected");
        }
    }
}

// Instances are named by pathName, one per path.
INSTANTIATE_TEST_SUITE_P(Paths, UsbBridge, ::testing::Values(path::hid, path::bulk),
                         [](const auto& info) { return pathName(info.param); });

}  // namespace
