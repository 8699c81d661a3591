// The serial manager on a port list the test edits: family selection, the settle and rescan
// waits, and how a scan reconciles its devices with the ports udev lists.
#include "DeviceMgr/backends/serial_devicemgr.h"
#include "DeviceMgr/backends/serial_deviceobj.h"
#include "DeviceMgr/backends/serial_ports_enumerator.h"
#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/devices/usbhardwaredev.h"
#include "DeviceMgr/param_db.h"
#include "DeviceMgr/devices/device_state_props.h"
#include "support/capture_sink.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

using morvane::devicemgrapi::devmgr_exception;
using morvane::devicemgrapi::serial_port;
using morvane::devices::param_db;
using morvane::devices::serial_devicemgr;
using morvane::devices::serial_deviceobj;
using morvane::devices::serial_ports_enumerator;
using morvane::devices::usbhardwaredev;
using morvane::logger::logmgr;
using morvane::logger::logmsg;
using device_ptr = std::shared_ptr<morvane::devicemgrapi::hardware_device_api>;

namespace {

// Builds a port whose location is "/dev/" plus the name, so the arrival and removal lists compare
// "/dev/..." strings while identity checks compare the bare name, the serial and the two IDs.
serial_port usbPort(const std::string& name, uint16_t vid, uint16_t pid, const std::string& serial) {
    return serial_port(name, "/dev/" + name, "Probe", "Morvane", serial, vid, pid);
}
// A port with both IDs zero and empty strings: this is what sends the manager into its rescans in
// the tests below.
serial_port bareport(const std::string& name) { return serial_port(name, "/dev/" + name, "", "", "", 0, 0); }

// Devices that are not usbhardwaredev record an empty string, so such an arrival still counts in
// `arrived` but shows no location.
std::string locationOf(const device_ptr& d) {
    auto usb = std::dynamic_pointer_cast<usbhardwaredev>(d);
    return usb ? usb->getUsbDevice()->getLocation() : std::string();
}

// A manager whose "udev" is `ports` and whose waits are only recorded.
class SerialMgr : public ::testing::Test {
protected:
    // The store carries the family codes the manager reads; the port lambda reads the fixture's
    // fields at every call, so a test edits `ports`, `later` or `failListing` between scans and
    // the next listing sees the change.
    std::unique_ptr<serial_devicemgr> make(const std::string& supported) {
        auto store = std::make_shared<param_db>();
        store->set(morvane::devices::device_state_props::SupportedDevices, supported);
        serial_devicemgr::port_source src;
        // The count rises before the throw or the switch, so a failing listing still counts. With
        // idsAfter = 2, listings 1 and 2 return `ports` and listing 3 onwards returns `later`.
        src.getPorts = [this] {
            ++listings;
            if (failListing) throw std::runtime_error("udev went away");
            // A port that gets its IDs after some listings (udev still at work).
            if (idsAfter > 0 && listings > idsAfter) return later;
            return ports;
        };
        // Waits only record their length and return at once: the tests run without real delays and
        // compare the exact sequence of requested milliseconds.
        src.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d.count()); };
        auto m = std::make_unique<serial_devicemgr>(log, 2, store, scan, src);
        // `devices` holds a shared pointer to every announced device and `reset` never clears it,
        // so `devices.back()` is the newest arrival across resets.
        m->m_connected_signal.connect([this](device_ptr d) { arrived.push_back(locationOf(d)); devices.push_back(d); });
        m->m_disconnected_signal.connect([this](device_ptr d) { left.push_back(locationOf(d)); });
        return m;
    }
    // Only the records are cleared; `ports`, `later`, `idsAfter`, `failListing` and `devices` keep
    // their values.
    void reset() {
        arrived.clear();
        left.clear();
        sleeps.clear();
        listings = 0;
    }
    // Each captured line holding the lead text yields the number after it, in capture order;
    // std::stol throws if no digits follow the text.
    std::vector<long> rescanCounts() const {
        std::vector<long> out;
        const std::string lead = "Left number of reascan attempts = ";
        for (const auto& l : sink->lines()) {
            auto at = l.find(lead);
            if (at != std::string::npos) out.push_back(std::stol(l.substr(at + lead.size())));
        }
        return out;
    }

    logmgr log;
    // Members are built in declaration order, so `log` already exists when this initializer
    // attaches the sink; the Debug level is set so debug lines reach the sink.
    std::shared_ptr<pavix_test::capture_sink> sink = [this] {
        auto s = std::make_shared<pavix_test::capture_sink>();
        log.setSink(logmsg::msgtype::Debug, s);
        log.setLevel(logmsg::msgtype::Debug, 1);
        return s;
    }();
    // Handed to the manager by reference; it lives in the fixture so a test can try to take it
    // from another thread.
    std::recursive_mutex scan;
    std::vector<serial_port> ports;
    std::vector<serial_port> later;
    int idsAfter = 0;
    bool failListing = false;
    int listings = 0;
    std::vector<long> sleeps;
    std::vector<std::string> arrived, left;
    std::vector<device_ptr> devices;
};

// One family string with the uartAllowed and wirelessAllowed results expected from it.
struct MaskCase {
    const char* supported;
    bool uart, wireless;
};

class SerialMasks : public SerialMgr, public ::testing::WithParamInterface<MaskCase> {};

// Families come from the rendered codes; with neither the manager never lists nor waits.
TEST_P(SerialMasks, FamiliesAndIdleScans) {
    // When any family is selected, start, lookForDeviceChange and deviceConnectedOrDisconnected
    // each wait 1000 ms and list once, giving three sleeps and three listings.
    const auto& c = GetParam();
    ports = {usbPort("ttyACM0", 0x1209, 0x0003, "S1")};
    auto m = make(c.supported);
    EXPECT_EQ(m->uartAllowed(), c.uart);
    EXPECT_EQ(m->wirelessAllowed(), c.wireless);
    m->start();
    m->lookForDeviceChange();
    m->deviceConnectedOrDisconnected();
    // With no family selected none of the three calls lists ports or asks for a wait.
    if (!c.uart && !c.wireless) {
        EXPECT_TRUE(sleeps.empty());
        EXPECT_EQ(listings, 0);
    } else {
        EXPECT_EQ(sleeps, (std::vector<long>{1000, 1000, 1000}));
        EXPECT_EQ(listings, 3);
    }
    // A plain USB serial port is a generic UART: listed only when UARTs are selected.
    EXPECT_EQ(arrived.size(), c.uart ? 1u : 0u);
}

// "0x00000000" selects both families, 0x10 alone selects UARTs and 0x80 alone wireless; codes are
// space-separated with a trailing space.
INSTANTIATE_TEST_SUITE_P(Codes, SerialMasks,
                         ::testing::Values(MaskCase{"0x00000000", true, true},
                                           MaskCase{"0x00000010 ", true, false},
                                           MaskCase{"0x00000080 ", false, true},
                                           MaskCase{"0x00000080 0x00000010 ", true, true},
                                           MaskCase{"0x00000001 0x00000004 ", false, false},
                                           // 0x10 inside another code is not the code 0x10.
                                           MaskCase{"0x00000100 0x00001000 ", false, false}));

// Before start a scan neither lists ports nor announces anything.
TEST_F(SerialMgr, NothingBeforeStart) {
    ports = {usbPort("ttyACM0", 0x1209, 0x0003, "S1")};
    auto m = make("0x00000000");
    m->lookForDeviceChange();
    EXPECT_EQ(listings, 0);
    EXPECT_TRUE(arrived.empty());
}

// Arrivals come in listing order; an unchanged rescan stays silent and removing the first port
// announces only that one removal.
TEST_F(SerialMgr, UnchangedRescanIsSilentAndUnplugRemovesOnce) {
    ports = {usbPort("ttyACM0", 0x04B4, 0xF151, "A1"), usbPort("ttyUSB0", 0x0403, 0x6001, "FT1")};
    auto m = make("0x00000010 ");
    m->start();
    EXPECT_EQ(arrived, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyUSB0"}));
    ASSERT_EQ(m->getProgrammingDevices().size(), 2u);
    // The backend object carries the port's identity.
    auto obj = std::dynamic_pointer_cast<usbhardwaredev>(devices[0])->getUsbDevice();
    EXPECT_EQ(obj->getName(), "ttyACM0");
    EXPECT_EQ(obj->getSerial(), "A1");
    EXPECT_EQ(obj->getVID(), 0x04B4);
    EXPECT_EQ(obj->getPID(), 0xF151);

    // Cleared so that only the following scans' events are counted.
    reset();
    m->lookForDeviceChange();
    EXPECT_TRUE(arrived.empty());
    EXPECT_TRUE(left.empty());

    ports.erase(ports.begin());
    m->lookForDeviceChange();
    EXPECT_TRUE(arrived.empty());
    EXPECT_EQ(left, (std::vector<std::string>{"/dev/ttyACM0"}));
    EXPECT_EQ(m->getProgrammingDevices().size(), 1u);
}

// A port without IDs is listed again five times, 200 ms apart, then taken as it is; once udev
// gives it IDs it is another device: one removal, one arrival.
TEST_F(SerialMgr, PortWithoutIdsIsRescannedThenReplacedWhenIdsAppear) {
    // Trace: the 1000 ms wait and listing 1 find no IDs; five more listings follow 200 ms apart,
    // logging 4, 3, 2, 1 and 0 attempts left, for six listings; the port is then added without
    // IDs.
    ports = {bareport("ttyACM0")};
    auto m = make("0x00000010 ");
    m->start();
    EXPECT_EQ(sleeps, (std::vector<long>{1000, 200, 200, 200, 200, 200}));
    EXPECT_EQ(listings, 6);
    EXPECT_EQ(rescanCounts(), (std::vector<long>{4, 3, 2, 1, 0}));
    EXPECT_TRUE(sink->contains("UART with vid=0 and poid=0 is detected. Left number of reascan attempts = 0"));
    EXPECT_TRUE(sink->contains("number of connected serial  devices = 1"));
    ASSERT_EQ(arrived.size(), 1u);

    reset();
    // Same node, now with IDs: only the scan's 1000 ms wait occurs, no 200 ms rescans, and pairing
    // by identity turns it into a removal followed by an arrival.
    ports = {usbPort("ttyACM0", 0x04B4, 0xF151, "A1")};
    m->lookForDeviceChange();
    EXPECT_EQ(sleeps, (std::vector<long>{1000}));
    EXPECT_EQ(left, (std::vector<std::string>{"/dev/ttyACM0"}));
    EXPECT_EQ(arrived, (std::vector<std::string>{"/dev/ttyACM0"}));
    auto obj = std::dynamic_pointer_cast<usbhardwaredev>(devices.back())->getUsbDevice();
    EXPECT_EQ(obj->getPID(), 0xF151);
}

// IDs that arrive during the rescans end them early; the port is added once, with its IDs.
TEST_F(SerialMgr, IdsArrivingDuringTheRescansEndThem) {
    // Trace with idsAfter = 2: the bare listings 1 and 2 log 4 and 3, each followed by a 200 ms
    // wait; listing 3 returns `later`, which has IDs, so the rescans stop and one device arrives.
    ports = {bareport("ttyACM0")};
    later = {usbPort("ttyACM0", 0x04B4, 0xF152, "B7")};
    idsAfter = 2;
    auto m = make("0x00000010 ");
    m->start();
    EXPECT_EQ(sleeps, (std::vector<long>{1000, 200, 200}));
    EXPECT_EQ(rescanCounts(), (std::vector<long>{4, 3}));
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<usbhardwaredev>(devices[0])->getUsbDevice()->getPID(), 0xF152);
}

// Another probe of the same kind at the same node (swapped while the scan waited) is another
// device: its serial number differs, and pairing goes by it.
TEST_F(SerialMgr, SameNodeAndIdsWithAnotherSerialIsANewDevice) {
    // Node and IDs match and only the serial differs; the scan still yields one removal and one
    // arrival, leaving a single listed device.
    ports = {usbPort("ttyACM0", 0x04B4, 0xF151, "OLD1")};
    auto m = make("0x00000010 ");
    m->start();
    reset();
    ports = {usbPort("ttyACM0", 0x04B4, 0xF151, "NEW2")};
    m->lookForDeviceChange();
    EXPECT_EQ(left.size(), 1u);
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<usbhardwaredev>(devices.back())->getUsbDevice()->getSerial(), "NEW2");
    ASSERT_EQ(m->getProgrammingDevices().size(), 1u);
}

TEST_F(SerialMgr, APortListedTwiceIsAddedOnce) {
    // Two identical entries in one listing give one arrival and one listed device.
    ports = {usbPort("ttyACM0", 0x1209, 0x0003, "S1"), usbPort("ttyACM0", 0x1209, 0x0003, "S1")};
    auto m = make("0x00000010 ");
    m->start();
    EXPECT_EQ(arrived.size(), 1u);
    EXPECT_EQ(m->getProgrammingDevices().size(), 1u);
}

// `added`: whether a device arrives at all; `generic`: which createDevice line the log holds.
struct WirelessCase {
    const char* label;
    const char* supported;
    uint16_t vid, pid;
    bool added;
    bool generic;  // added as a plain "Serial" device
};

class SerialWireless : public SerialMgr, public ::testing::WithParamInterface<WirelessCase> {};

// The wireless module's ports go to its device; a port whose database configuration gives no
// device falls back to a plain UART only when UARTs are selected.
TEST_P(SerialWireless, PortsReachTheRightPath) {
    // The label becomes the test name through the instantiation's naming lambda, so labels must
    // stay unique and alphanumeric for gtest.
    const auto& c = GetParam();
    ports = {usbPort("ttyACM0", c.vid, c.pid, "W1")};
    auto m = make(c.supported);
    m->start();
    ASSERT_EQ(arrived.size(), c.added ? 1u : 0u);
    // When nothing arrives, the nullptr line is the expected trace of the fallback refusing the
    // port.
    if (!c.added) {
        EXPECT_TRUE(sink->contains("\t\t Serial createDevice is nullptr"));
        return;
    }
    EXPECT_EQ(sink->contains("Serial createDevice is successful"), c.generic);
    EXPECT_EQ(sink->contains("Selvo BlueTooth createDevice is successful"), !c.generic);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SerialWireless,
    // These ports lead nowhere: no controller answers the module's detection, so the
    // module's port is no device of its own (a live controller: tests/wireless).
    ::testing::Values(WirelessCase{"ModuleWithWirelessOnly", "0x00000080 ", 0x04B4, 0xF170, false, false},
                      WirelessCase{"SilentModuleWithBoth", "0x00000000", 0x04B4, 0xF170, true, true},
                      WirelessCase{"UnknownIdsWithWirelessOnly", "0x00000080 ", 0x1209, 0x0003, false, false},
                      WirelessCase{"ProbeUartWithWirelessOnly", "0x00000080 ", 0x04B4, 0xF151, false, false},
                      WirelessCase{"ProbeUartWithBoth", "0x00000000", 0x04B4, 0xF151, true, true},
                      WirelessCase{"ModuleWithUartOnly", "0x00000010 ", 0x04B4, 0xF170, true, true}),
    [](const ::testing::TestParamInfo<WirelessCase>& i) { return std::string(i.param.label); });

// The bare rfcomm1 port is still added once its rescans run out, so two devices arrive; stop
// announces a removal for each and empties the list.
TEST_F(SerialMgr, StopAnnouncesEveryDeviceAndDestructionAfterStopIsQuiet) {
    ports = {usbPort("ttyACM0", 0x1209, 0x0003, "S1"), bareport("rfcomm1")};
    auto m = make("0x00000010 ");
    m->start();
    ASSERT_EQ(arrived.size(), 2u);
    m->stop();
    EXPECT_EQ(left.size(), 2u);
    EXPECT_TRUE(m->getProgrammingDevices().empty());
    // Stopped: a scan does nothing.
    reset();
    m->lookForDeviceChange();
    EXPECT_EQ(listings, 0);
    // Destruction after stop announces nothing more.
    m.reset();
    EXPECT_TRUE(left.empty());
}

// Destroying a started manager announces each device's removal and logs its exit line.
TEST_F(SerialMgr, DestructionOfAStartedManagerRemovesItsDevices) {
    ports = {usbPort("ttyACM0", 0x1209, 0x0003, "S1")};
    auto m = make("0x00000010 ");
    m->start();
    m.reset();
    EXPECT_EQ(left.size(), 1u);
    EXPECT_TRUE(sink->contains("~serial_devicemgr() Exit"));
}

// A scan that fails midway leaves the shared scan mutex free for the other managers' threads.
TEST_F(SerialMgr, AFailingScanReleasesTheScanMutex) {
    // The throw from the port lambda comes out of lookForDeviceChange. The mutex is tried from
    // another thread because a recursive_mutex still held by this thread would let this thread's
    // own try_lock succeed.
    auto m = make("0x00000010 ");
    m->start();
    failListing = true;
    EXPECT_THROW(m->lookForDeviceChange(), std::runtime_error);
    auto other = std::async(std::launch::async, [this] {
        std::unique_lock<std::recursive_mutex> l(scan, std::try_to_lock);
        return l.owns_lock();
    });
    EXPECT_TRUE(other.get());
}

// The backend object refuses every USB operation with its own code and text.
TEST(SerialDeviceObj, IdentityAndRefusals) {
    // The object reports the port's name, location, strings and serial as given, and "serial" as
    // its database name.
    logmgr log;
    serial_deviceobj obj(log, serial_port("ttyUSB3", "/dev/ttyUSB3", "FT232R", "FTDI", "A9X", 0x0403, 0x6001));
    EXPECT_EQ(obj.getName(), "ttyUSB3");
    EXPECT_EQ(obj.getLocation(), "/dev/ttyUSB3");
    EXPECT_EQ(obj.getProductStr(), "FT232R");
    EXPECT_EQ(obj.getManufacturerStr(), "FTDI");
    EXPECT_EQ(obj.getSerial(), "A9X");
    EXPECT_EQ(obj.getDbName(), "serial");
    // close leaves isOpen true: the object still reports open afterwards.
    obj.close();
    EXPECT_TRUE(obj.isOpen());
    std::vector<unsigned char> data(4);
    // Each USB-only call throws ERR_NOT_SUPPORTED with "<call> is not supported by serial device
    // manager"; getCurrentInterface uses the same code with a different text.
    const auto E = devmgr_exception::ERR_NOT_SUPPORTED;
    pavix_test::expectError([&] { obj.sendBulkPacket(1, data, 10); }, E,
                            "sendBulkPacket is not supported by serial device manager");
    pavix_test::expectError([&] { obj.receiveBulkPacket(0x81, data, 10); }, E,
                            "receiveBulkPacket is not supported by serial device manager");
    pavix_test::expectError([&] { obj.controlPacket(0xC0, 1, 0, 0, data, 10); }, E,
                            "controlPacket is not supported by serial device manager");
    pavix_test::expectError([&] { obj.setConfiguration(1); }, E,
                            "setConfiguration is not supported by serial device manager");
    pavix_test::expectError([&] { obj.getDescription(); }, E, "getDescription is not supported by serial device manager");
    pavix_test::expectError([&] { obj.hasEndpoint(1); }, E, "hasEndpoint is not supported by serial device manager");
    pavix_test::expectError([&] { obj.getEndpointMaxPacketSize(1); }, E,
                            "getEndpointMaxPacketSize is not supported by serial device manager");
    pavix_test::expectError([&] { obj.getSpeed(); }, E, "getSpeed is not supported by serial device manager");
    pavix_test::expectError([&] { obj.resetEndpoint(1); }, E, "resetEndpoint is not supported by serial device manager");
    pavix_test::expectError([&] { obj.getHIDDevice(); }, E, "getHIDDevice is not supported by serial device manager");
    pavix_test::expectError([&] { obj.getCurrentInterface(); }, E,
                            "this function not supposed to be called from this manager");
}

struct HexCase {
    const char* text;
    uint16_t value;
};

// One to four hex digits of either case parse; a value past 0xFFFF, any non-hex character, an
// empty string, a leading space, a sign or a "0x" prefix all give 0, as does nullptr, so 0 is both
// a valid ID and the failure result.
TEST(SerialPortIds, HexIdsReadStrictly) {
    const HexCase cases[] = {{"04b4", 0x04B4}, {"F151", 0xF151}, {"0", 0},  {"ffff", 0xFFFF}, {"10000", 0},
                             {"zz", 0},        {"12zz", 0},      {"", 0},   {" 12", 0},       {"-1", 0},
                             {"0x12", 0}};
    for (const auto& c : cases) EXPECT_EQ(serial_ports_enumerator::hexId(c.text), c.value) << c.text;
    EXPECT_EQ(serial_ports_enumerator::hexId(nullptr), 0);
}

}  // namespace

namespace {

// "rfcomm" needs one or two hex digits after it (0, 1f and FF are listed; 100, nothing and 1z are
// not); "tnt" is listed with or without a suffix; tty names and the empty name are not listed.
TEST(SerialPortIds, VirtualTerminalsListedByName) {
    const std::pair<const char*, bool> cases[] = {{"rfcomm0", true},   {"rfcomm1f", true}, {"rfcommFF", true},
                                                  {"rfcomm100", false}, {"rfcomm", false},  {"rfcomm1z", false},
                                                  {"tnt0", true},       {"tnt", true},      {"tty3", false},
                                                  {"ttyS0", false},     {"", false}};
    for (const auto& [name, listed] : cases) EXPECT_EQ(serial_ports_enumerator::virtualPortListed(name), listed) << name;
}

}  // namespace
