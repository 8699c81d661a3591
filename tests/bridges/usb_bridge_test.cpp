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
using pavix_bench::tallvex3_model;
using namespace bridge_test;

namespace {

class UsbBridge : public ::testing::TestWithParam<path> {
protected:
    // The vendor bridge interface of the probe.
    on_probe bench{GetParam(), 1};
    counting_device parent{bench.dev, bench.log};
    tallvex3_usb_bridge_interface bridge{&parent, bench.transport};
    tallvex3_model& fw() { return bench.fw(); }
};

TEST_P(UsbBridge, DescribesItselfAsTheUsbInterface) {
    const interface_desc& d = bridge.getInterfaceDescriptor();
    EXPECT_EQ(d.getType(), interface_desc::IF_USB);
    EXPECT_EQ(d.getIndex(), 0);
    EXPECT_EQ(d.getName(), "Tallvex3 usb interface");
    EXPECT_FALSE(bridge.isEnabled());
}

TEST_P(UsbBridge, SendsOnePacketWhileDisabledAndReadsNothing) {
    bridge.sendData({0x90, 0x01, 0x02});
    ASSERT_EQ(fw().commandCount(0x90), 1u);
    const bytes got = fw().commands(0x90)[0];
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(bytes(got.begin(), got.begin() + 3), (bytes{0x90, 0x01, 0x02}));
    // The probe's answer is left where it is.
    EXPECT_TRUE(bench.probe->ready(GetParam() == path::hid ? pavix_bench::channel::hid(1)
                                                            : pavix_bench::channel::bulk(bulkEndpoints(bench.probe->desc(), 1).in)));
    EXPECT_EQ(parent.enables, 0);
}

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
    bridge.sendData(bytes(64, 0xA5));
    EXPECT_EQ(fw().commandCount(0xA5), 1u);
}

TEST_P(UsbBridge, VendorExchangeAfterARawPacketGetsItsOwnAnswer) {
    bridge.sendData({0x90, 0x00});  // the capabilities answer comes, and is never read here
    std::vector<unsigned char> buf{0x80, 0x00};
    bench.transport->transmitDataResponseCheck(buf, buf, false, true);
    ASSERT_GE(buf.size(), 4u);
    EXPECT_EQ(buf[0], 0x80);
    EXPECT_EQ(buf[1], 0x00);
    EXPECT_EQ(buf[2] | (buf[3] << 8), fw().version().major);
    EXPECT_EQ(fw().commandCount(0x90), 1u);
    EXPECT_EQ(fw().commandCount(0x80), 1u);
}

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

INSTANTIATE_TEST_SUITE_P(Paths, UsbBridge, ::testing::Values(path::hid, path::bulk),
                         [](const auto& info) { return pathName(info.param); });

}  // namespace
