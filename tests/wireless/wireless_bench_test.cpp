// J-Link probes and the WiFi module through the real libusb manager on the umockdev bench.
#include "DeviceMgr/devices/jlink.h"
#include "DeviceMgr/devices/selvo_wifi.h"
#include "DeviceMgr/interfaces/dummy_swd_jtag_bridge_interface.h"
#include "libusb_backend/libusb_env.h"
#include "model/generic_probes.h"
#include "model/recording_model.h"

#include <set>

using namespace libusb_env;
using morvane::devicemgrapi::interface_desc;
using morvane::devices::dummy_swd_jtag_bridge_interface;
using morvane::devices::jlink;
using morvane::devices::selvo_wifi;
using pavix_bench::recording_model;

namespace {

// The suite adds nothing of its own, so every test here runs on the libusb fixture's bench and
// manager set-up as it stands.
class WirelessBench : public libusb_fixture {};

TEST_F(WirelessBench, JLinkListedOpenedAndLeftAlone) {
    auto probe = plug(pavix_bench::jlinkProbe(0x0101, "000260001234"));
    // With this mask and the single plugged probe, the test expects exactly one connected device,
    // and it must be the J-Link.
    auto& d = dir("0x00000020 ");
    d.initialize();
    ASSERT_EQ(connected.size(), 1u);
    auto dev = std::dynamic_pointer_cast<jlink>(connected[0]);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->getHardwareID(), "J-Link-000260001234");
    EXPECT_EQ(dev->getTypeName(), "J-Link");
    EXPECT_EQ(d.getDeviceByHardwareID("J-Link-000260001234"), connected[0]);
    // The interface list stays empty until open, so the SWD lookup below succeeds only after the
    // device is opened.
    EXPECT_TRUE(dev->getInterfaceDescriptorList().empty());

    // A rescan keeps the device as it was (the J-Link record it was made from was temporary).
    d.hardwareChange();
    // The rescan must neither drop nor duplicate the device: the list still has one entry with the
    // same hardware ID.
    ASSERT_EQ(devices().size(), 1u);
    EXPECT_EQ(devices().front()->getHardwareID(), "J-Link-000260001234");

    dev->open();
    EXPECT_TRUE(dev->isOpen());
    auto swd = dev->getInterfaceByType<dummy_swd_jtag_bridge_interface>(interface_desc::IF_SWD, 0);
    ASSERT_TRUE(swd);
    // Nine frequencies are listed, yet setting one of them still throws, so the placeholder
    // reports frequencies without accepting any.
    EXPECT_EQ(swd->getFrequencies().size(), 9u);
    EXPECT_THROW(swd->setFrequency(4000000), devmgr_exception);
    // The request is repeated only to read the error code from the exception that thrownBy hands
    // back.
    EXPECT_EQ(thrownBy([&] { swd->setFrequency(4000000); }).getErrorCode(), devmgr_exception::ERR_INVALID_REQUEST);
    dev->close();
    EXPECT_FALSE(dev->isOpen());
    // Nothing was ever said to the probe.
    EXPECT_EQ(probe->modelAs<recording_model>().receivedCount(), 0u);
}

TEST_F(WirelessBench, WifiModuleWithoutSerialByMask) {
    struct row {
        const char* supported;
        bool listed;
    };
    // Two rows: with the first mask the WiFi module is listed; with the mask the J-Link test used,
    // it is not.
    for (const row& r : {row{"0x00000040 ", true}, row{"0x00000020 ", false}}) {
        SCOPED_TRACE(r.supported);
        // An empty serial string plugs a module without a serial number, which is why its hardware
        // ID below is built from the location.
        auto probe = plug(pavix_bench::wifiModuleProbe(""));
        auto& d = dir(r.supported);
        d.initialize();
        if (!r.listed) {
            EXPECT_TRUE(connected.empty());
            // The unlisted row still resets the fixture and unplugs its probe before continuing,
            // so the next row starts with nothing plugged.
            reset();
            m_testbed->unplug(*probe);
            continue;
        }
        ASSERT_EQ(connected.size(), 1u);
        auto dev = std::dynamic_pointer_cast<selvo_wifi>(connected[0]);
        ASSERT_TRUE(dev);
        EXPECT_EQ(dev->getSerialNum(), "");
        // Without a serial, the hardware ID is the prefix plus the USB location, which is why the
        // location must not be empty.
        EXPECT_EQ(dev->getHardwareID(), "Selvo WiFi-" + dev->getLocation());
        EXPECT_FALSE(dev->getLocation().empty());
        dev->open();
        auto jtag = dev->getInterfaceByType<dummy_swd_jtag_bridge_interface>(interface_desc::IF_JTAG, 0);
        ASSERT_TRUE(jtag);
        // Unlike the J-Link's SWD interface, this JTAG placeholder is not frequency-configurable,
        // and setting a frequency gives the same invalid-request error.
        EXPECT_FALSE(jtag->isFreqConfigurable());
        EXPECT_EQ(thrownBy([&] { jtag->setFrequency(4000000); }).getErrorCode(),
                  devmgr_exception::ERR_INVALID_REQUEST);
        dev->close();
        // The whole open, refused request and close cycle must send no bytes to the module.
        EXPECT_EQ(probe->modelAs<recording_model>().receivedCount(), 0u);
        reset();
        m_testbed->unplug(*probe);
    }
}

}  // namespace
