// The directory's upgrade and mode-switch orchestration on scripted devices: what it waits for,
// what it tolerates, what it leaves behind. Re-enumeration is played by a "hot-plug thread"
// that edits the bus and rescans, as the real detector does.
#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/device_manager_dir.h"
#include "devicemgr/orchestration_dir.h"
#include "support/capture_sink.h"
#include "support/fake_hardware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

using morvane::devicemgrapi::devmgr_exception;
using morvane::devices::backend_factory;
using morvane::devices::device_manager_dir;
using morvane::logger::logmgr;
using T = morvane::logger::logmsg::msgtype;
using namespace std::chrono_literals;

namespace {

class scripted_manager;

// A device whose switch commands run what the test scripted.
class scripted_device : public pavix_test::fake_device {
public:
    // The hardware ID is taken whole and the serial is set separately. This lets dev() build IDs
    // of name, "-" and serial while the directory matches on the serial the device reports.
    scripted_device(const std::string& id, const std::string& serial) : fake_device(id) { setSerialNum(serial); }
    // The file is recorded before onUpgrade runs, with null recorded as "". A throwing onUpgrade
    // therefore still leaves an entry, so upgrades counts every attempt, failed ones included. The
    // eight-attempt test relies on this.
    bool upgradeFirmware(const char* file) override {
        upgrades.push_back(file ? file : "");
        if (onUpgrade) onUpgrade();
        return true;
    }
    // The mode is pushed before onSwitch runs, so switches lists every switch the directory asked
    // for, even one whose script throws.
    void modeSwitch(unsigned char mode) override {
        switches.push_back(mode);
        if (onSwitch) onSwitch(mode);
    }
    // When possible is false, the directory refuses the image before any switch.
    // RefusedImageTouchesNothing checks that nothing else was called.
    bool isFirmwareUpgradePossible(const char*, bool) override { return possible; }
    // With openThrows set, opening fails with ERR_NO_DEVICE, standing for an interface that is
    // already leaving the bus. The bridge interface in the second-switch test uses this.
    void open() override {
        if (openThrows) throw devmgr_exception(devmgr_exception::ERR_NO_DEVICE, "the device has left");
        fake_device::open();
    }

    bool possible = true;
    bool openThrows = false;
    std::vector<std::string> upgrades;
    std::vector<unsigned> switches;
    // The callbacks run on the directory's calling thread, inside its call into the device. Most
    // of them start replugLater so that the bus changes while the directory waits.
    std::function<void()> onUpgrade;
    std::function<void(unsigned char)> onSwitch;
};

// A bus of scripted devices: a scan announces removals, then arrivals in list order.
class scripted_manager : public morvane::devices::hwdev_manager {
public:
    // start and lookForDeviceChange both just scan the scripted list, so a rescan from the
    // directory sees whatever setBus last stored.
    explicit scripted_manager(logmgr& log) : hwdev_manager(log, 0) {}
    void start() override { scan(); }
    void stop() override {}
    void lookForDeviceChange() override { scan(); }

    // The whole bus is replaced at once: a device left out of the new list is removed at the next
    // scan. Nothing is announced until that scan runs.
    void setBus(std::vector<std::shared_ptr<scripted_device>> devices) {
        std::lock_guard<std::mutex> lock(m_bus_mutex);
        m_bus = std::move(devices);
    }

private:
    // The list is copied under m_bus_mutex so a hot-plug thread calling setBus cannot change it
    // during the loops. Devices are compared as shared_ptr identities, so a new object with the
    // same hardware ID (again, back, bootAgain) counts as a fresh arrival.
    void scan() {
        std::vector<std::shared_ptr<scripted_device>> bus;
        {
            std::lock_guard<std::mutex> lock(m_bus_mutex);
            bus = m_bus;
        }
        for (const auto& dev : getProgrammingDevices()) {
            if (std::find(bus.begin(), bus.end(), dev) != bus.end()) continue;
            // The disconnect signal fires before removal, so its slots still find the device
            // listed.
            m_disconnected_signal(dev);
            std::lock_guard<std::recursive_mutex> lock(m_devices_mutex);
            m_programming_devices.remove(dev);
        }
        for (const auto& dev : bus) {
            bool known = false;
            for (const auto& d : getProgrammingDevices()) known |= d == dev;
            if (known) continue;
            // The device is listed before its connect signal fires, so a slot reacting to the
            // arrival can already look it up.
            addProgrammingDevice(dev);
            m_connected_signal(dev);
        }
    }
    std::mutex m_bus_mutex;
    std::vector<std::shared_ptr<scripted_device>> m_bus;
};

// Every message type goes to the capture sink, Debug included. The backend factory is swapped so
// the directory's only hardware manager is the scripted one and its detector is the fake one.
struct OrchestrationLogic : ::testing::Test {
    logmgr log;
    std::shared_ptr<pavix_test::capture_sink> sink = std::make_shared<pavix_test::capture_sink>();
    std::shared_ptr<scripted_manager> manager;
    std::shared_ptr<pavix_test::fake_detector> detector = std::make_shared<pavix_test::fake_detector>();
    std::shared_ptr<device_manager_dir> dir;
    std::vector<std::thread> plugThreads;

    void SetUp() override {
        for (T t : {T::Info, T::Warning, T::Error, T::Debug}) log.setSink(t, sink);
        log.setLevel(T::Debug, 1);
        manager = std::make_shared<scripted_manager>(log);
        backend_factory f;
        f.createManagers = [this](device_manager_dir& d, logmgr&, const auto&, std::recursive_mutex&) {
            d.connectHardwareManager("scripted", manager);
        };
        f.createDetector = [this](logmgr&) { return detector; };
        device_manager_dir::setBackendFactory(f);
        // The timing bounds asserted below, 600 ms in UpgradeReturn and 800 ms in
        // ArrivalBeforeTheWaitIsNotLost, are the first two of these durations.
        dir = orchestration_test::startDirectory(log, 600ms, 800ms, 5ms);
    }
    // The plug threads are joined before dir is reset, because they call dir->hardwareChange() and
    // would otherwise reach a null directory. The factory is restored so that later suites get the
    // default backends.
    void TearDown() override {
        for (auto& t : plugThreads) t.join();
        dir.reset();
        device_manager_dir::resetBackendFactory();
    }

    // What the hot-plug thread will do: after `delay`, the bus holds `next`, then one rescan
    // (or one rescan per step when `steps` are several).
    void replugLater(std::vector<std::vector<std::shared_ptr<scripted_device>>> steps,
                     std::chrono::milliseconds delay = 20ms) {
        // steps is captured by value, so it outlives the caller's temporaries. Each step first
        // sleeps delay, so steps land delay apart. For example, {{lookalikeBoot}, {lookalikeBoot,
        // boot}} with the default delay holds only lookalikeBoot after 20 ms and both after 40 ms.
        // Each step must list everything that stays present.
        plugThreads.emplace_back([this, steps, delay] {
            for (const auto& bus : steps) {
                std::this_thread::sleep_for(delay);
                manager->setBus(bus);
                dir->hardwareChange();
            }
        });
    }
    // Unlike replugLater, this runs on the caller's thread. Called from inside a switch script,
    // the arrival is therefore listed before the directory starts waiting.
    void plugNow(std::vector<std::shared_ptr<scripted_device>> bus) {
        manager->setBus(std::move(bus));
        dir->hardwareChange();
    }
    // The ID is name, "-", serial; dev("Tallvex Bootloader", "S-1") gives "Tallvex
    // Bootloader-S-1".
    static std::shared_ptr<scripted_device> dev(const std::string& name, const std::string& serial) {
        return std::make_shared<scripted_device>(name + "-" + serial, serial);
    }
    // Each captured line counts at most once, however often the text occurs in it.
    size_t linesWith(const std::string& text) const {
        size_t n = 0;
        for (const auto& l : sink->lines()) n += l.find(text) != std::string::npos;
        return n;
    }
};

// The returning probe is known by its ID ending in "-" and its serial, whatever the serial holds.
class UpgradeReturn : public OrchestrationLogic, public ::testing::WithParamInterface<const char*> {};

// "X" + serial ends with the same characters as serial, so a suffix match on the ID would take the
// lookalikes. The script runs probe upgrade, then lookalikeBoot alone, then lookalikeBoot plus
// boot; boot's upgrade then brings lookalike, then lookalike plus back. Only probe and boot may be
// upgraded, each once with the empty file, and well within the wait.
TEST_P(UpgradeReturn, ProbeWithThatSerialEndsTheWait) {
    const std::string serial = GetParam();
    auto probe = dev("Tallvex3 CMSIS-DAP HID", serial);
    auto boot = dev("Tallvex Bootloader", serial);
    // Another probe whose serial ends the same way is not the one, nor is its bootloader.
    auto lookalike = dev("Tallvex3 CMSIS-DAP HID", "X" + serial);
    auto lookalikeBoot = dev("Tallvex Bootloader", "X" + serial);
    auto back = dev("Tallvex3 CMSIS-DAP HID", serial);
    plugNow({probe});
    probe->onUpgrade = [&] { replugLater({{lookalikeBoot}, {lookalikeBoot, boot}}); };
    boot->onUpgrade = [&] { replugLater({{lookalike}, {lookalike, back}}); };

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(dir->upgradeFirmware(probe->getHardwareID(), ""));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(probe->upgrades, std::vector<std::string>{""});
    EXPECT_EQ(boot->upgrades, std::vector<std::string>{""});
    EXPECT_TRUE(lookalikeBoot->upgrades.empty());
    EXPECT_EQ(linesWith("Wait for upgraded device is timed out"), 0u);
    EXPECT_LT(took, 600ms) << "the wait ran to its end";
    EXPECT_FALSE(dir->params()->has("quick_start"));
}

// The serials have no "-", one "-" and two "-", so splitting the ID at a dash cannot find the
// serial.
INSTANTIATE_TEST_SUITE_P(Serials, UpgradeReturn, ::testing::Values("0001", "TL3-0001", "A-B-C"));

// After the bootloader's upgrade the bus empties and, 20 ms later, the same bootloader ID appears
// as a new object. The upgrade still returns true, and the missed return is logged exactly once.
TEST_F(OrchestrationLogic, ProbeThatComesBackInItsBootloaderIsOnlyLogged) {
    auto probe = dev("Tallvex3 CMSIS-DAP HID", "S-1");
    auto boot = dev("Tallvex Bootloader", "S-1");
    auto bootAgain = dev("Tallvex Bootloader", "S-1");
    plugNow({probe});
    probe->onUpgrade = [&] { replugLater({{boot}}); };
    boot->onUpgrade = [&] { replugLater({{}, {bootAgain}}); };
    EXPECT_TRUE(dir->upgradeFirmware(probe->getHardwareID(), "image.vxapp"));
    EXPECT_EQ(boot->upgrades, std::vector<std::string>{"image.vxapp"});
    EXPECT_EQ(linesWith("Wait for upgraded device is timed out"), 1u);
}

// The refusal returns false without opening the device or calling its upgrade. quickStartSeen
// stays false because onUpgrade never ran.
TEST_F(OrchestrationLogic, RefusedImageTouchesNothing) {
    auto probe = dev("Tallvex3 CMSIS-DAP HID", "S-2");
    probe->possible = false;
    bool quickStartSeen = false;
    probe->onUpgrade = [&] { quickStartSeen = true; };
    plugNow({probe});
    EXPECT_FALSE(dir->upgradeFirmware(probe->getHardwareID(), "x.vxapp"));
    EXPECT_TRUE(probe->upgrades.empty());
    EXPECT_FALSE(probe->isOpen());
    EXPECT_FALSE(quickStartSeen);
}

// Both APIs reject an unknown ID with an invalid-argument error whose text names the API.
TEST_F(OrchestrationLogic, UnknownDeviceIsAnInvalidArgument) {
    try {
        dir->upgradeFirmware("Tallvex3-none", "");
        FAIL();
    } catch (const devmgr_exception& e) {
        EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_INVALID_ARGUMENT);
        EXPECT_STREQ(e.what(), "Invalid device name passed to upgradeFirmware() API");
    }
    try {
        dir->modeSwitch("Tallvex3-none", 1);
        FAIL();
    } catch (const devmgr_exception& e) {
        EXPECT_STREQ(e.what(), "Invalid device name passed to modeSwitch() API");
    }
}

// quick_start is there exactly while the probe is sent away and its bootloader created.
TEST_F(OrchestrationLogic, QuickStartIsGoneAfterEveryEnding) {
    // No replug is scripted, so the wait for the bootloader runs out. onUpgrade samples
    // quick_start while the switch is under way.
    auto probe = dev("Tallvex3 CMSIS-DAP HID", "S-3");
    plugNow({probe});
    bool presentDuringSwitch = false;
    probe->onUpgrade = [&] { presentDuringSwitch = dir->params()->has("quick_start"); };
    // No bootloader comes.
    try {
        dir->upgradeFirmware(probe->getHardwareID(), "");
        FAIL();
    } catch (const devmgr_exception& e) {
        EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_TIMEOUT);
        EXPECT_STREQ(e.what(), "Wait for Bootloader connect is timed out");
    }
    EXPECT_TRUE(presentDuringSwitch);
    EXPECT_FALSE(dir->params()->has("quick_start"));

    // The switch itself fails.
    probe->onUpgrade = [] { throw devmgr_exception(devmgr_exception::ERR_IO, "write failed"); };
    EXPECT_THROW(dir->upgradeFirmware(probe->getHardwareID(), ""), devmgr_exception);
    EXPECT_FALSE(dir->params()->has("quick_start"));
}

// onUpgrade throws on every try. Because upgrades is pushed first, its size of 8 proves exactly
// eight attempts, numbered 1 to 8 in the log with no ninth.
TEST_F(OrchestrationLogic, BootloaderThatKeepsFailingGivesUpAfterEightAttempts) {
    auto boot = dev("Tallvex Bootloader", "S-4");
    boot->onUpgrade = [] { throw devmgr_exception(devmgr_exception::ERR_COMMAND_FAILED, "Bootloader Error: 'x'"); };
    plugNow({boot});
    EXPECT_FALSE(dir->upgradeFirmware(boot->getHardwareID(), ""));
    EXPECT_EQ(boot->upgrades.size(), 8u);
    for (int i = 1; i <= 8; ++i)
        EXPECT_EQ(linesWith("Bootloader attempt " + std::to_string(i) + " failed "), 1u) << i;
    EXPECT_EQ(linesWith("Bootloader attempt 9"), 0u);
    EXPECT_EQ(linesWith("Bootload without success for 8 attempts "), 1u);
    // A bootloader upgraded as it is: no final wait.
    EXPECT_EQ(linesWith("Wait for upgraded device"), 0u);
}

// Inside the attempt, the bus is emptied with a synchronous rescan, a new object with the same ID
// is scheduled 20 ms later, and the attempt throws. A retry that looks the ID up again finds the
// new object and upgrades it once. More than one failure line may appear, hence GE.
TEST_F(OrchestrationLogic, BootloaderBackWithinTheAttemptsIsUsed) {
    auto boot = dev("Tallvex Bootloader", "S-5");
    auto again = dev("Tallvex Bootloader", "S-5");
    // The first one leaves during its attempt; the same ID comes back a moment later.
    boot->onUpgrade = [&] {
        manager->setBus({});
        dir->hardwareChange();
        replugLater({{again}});
        throw devmgr_exception(devmgr_exception::ERR_NO_DEVICE, "gone");
    };
    plugNow({boot});
    EXPECT_TRUE(dir->upgradeFirmware(boot->getHardwareID(), ""));
    EXPECT_EQ(again->upgrades.size(), 1u);
    EXPECT_GE(linesWith("Bootloader attempt 1 failed "), 1u);
}

// The probe may be back before the wait begins (the switch runs a rescan itself here).
TEST_F(OrchestrationLogic, ArrivalBeforeTheWaitIsNotLost) {
    // plugNow inside onSwitch lists the bulk interface before modeSwitch begins waiting. Finishing
    // under 800 ms shows the early arrival was counted.
    auto hid = dev("Tallvex3 CMSIS-DAP HID", "S-6");
    auto bulk = dev("Tallvex3 CMSIS-DAP BULK", "S-6");
    plugNow({hid});
    hid->onSwitch = [&](unsigned char) { plugNow({bulk}); };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(dir->modeSwitch(hid->getHardwareID(), 1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 800ms);
    EXPECT_EQ(hid->switches, std::vector<unsigned>{1});
}

// A probe's two interfaces arrive in one rescan; the awaited one first.
TEST_F(OrchestrationLogic, TwoDevicesInOneRescanDoNotHideTheAwaitedOne) {
    // The awaited bulk interface comes first in the list, so it is announced first, followed by
    // the other interface in the same scan.
    auto hid = dev("Tallvex3 CMSIS-DAP HID", "S-7");
    plugNow({hid});
    hid->onSwitch = [&](unsigned char) {
        replugLater({{dev("Tallvex3 CMSIS-DAP BULK", "S-7"), dev("Tallvex3", "S-7")}});
    };
    EXPECT_TRUE(dir->modeSwitch(hid->getHardwareID(), 1));
}

struct ModeCase {
    const char* from;
    unsigned mode;
    const char* arrives;  // the device that comes back; "" none
    const char* error;    // expected exception text; "" none
};

class ModeSwitchTable : public OrchestrationLogic, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeSwitchTable, WaitsForTheTargetName) {
    const ModeCase c = GetParam();
    auto from = dev(c.from, "S-8");
    plugNow({from});
    // A switch script is installed only when a device is expected back. c and from are locals
    // captured by reference; replugLater copies the device list it is given.
    if (*c.arrives) from->onSwitch = [&](unsigned char) { replugLater({{dev(c.arrives, "S-8")}}); };
    try {
        // No exception is expected exactly when error is empty; otherwise the message must match
        // error.
        dir->modeSwitch(from->getHardwareID(), static_cast<uint8_t>(c.mode));
        EXPECT_STREQ(c.error, "") << "no exception";
    } catch (const devmgr_exception& e) {
        EXPECT_STREQ(e.what(), c.error);
    }
}

// Rows cover the following cases. A Nimbrel4 waiting for its bulk mode ignores a Tallvex3 bulk
// device with the same serial. Unsupported modes fail with an invalid-argument text instead of a
// timeout. From the bootloader, mode 3 brings a DAPLink and mode 2 the HID mode, and the last row
// shows that wait accepts either family.
INSTANTIATE_TEST_SUITE_P(
    Table, ModeSwitchTable,
    ::testing::Values(ModeCase{"Tallvex3 CMSIS-DAP HID", 1, "Tallvex3 CMSIS-DAP BULK", ""},
                      ModeCase{"Nimbrel4 CMSIS-DAP HID", 1, "Nimbrel4 CMSIS-DAP BULK", ""},
                      ModeCase{"Nimbrel4 CMSIS-DAP HID", 1, "Tallvex3 CMSIS-DAP BULK",
                               "Wait for device Nimbrel4 CMSIS-DAP BULK connect is timed out"},
                      ModeCase{"Tallvex3 CMSIS-DAP HID", 1, "",
                               "Wait for device Tallvex3 CMSIS-DAP BULK connect is timed out"},
                      ModeCase{"Tallvex3 CMSIS-DAP HID", 7, "", "Error: Invalid arguments. mode 7 is not supported"},
                      ModeCase{"Tallvex Bootloader", 4, "", "Error: Invalid arguments. mode 4 is not supported"},
                      ModeCase{"DAPLink CMSIS-DAP", 6, "", "Error: Invalid arguments. mode 6 is not supported"},
                      ModeCase{"Tallvex Bootloader", 3, "DAPLink CMSIS-DAP", ""},
                      ModeCase{"Tallvex Bootloader", 2, "Tallvex3 CMSIS-DAP HID", ""},
                      ModeCase{"Tallvex Bootloader", 2, "",
                               "Wait for device (Tallvex3|Nimbrel4) CMSIS-DAP HID connect is timed out"}));

// Each device is already in the requested mode: the HID device for 2 and the bootloader for 0.
// Both calls return true without sending a switch.
TEST_F(OrchestrationLogic, AlreadyInTheModeReturnsAtOnce) {
    auto hid = dev("Tallvex3 CMSIS-DAP HID", "S-9");
    auto boot = dev("Tallvex Bootloader", "S-9");
    plugNow({hid, boot});
    EXPECT_TRUE(dir->modeSwitch(hid->getHardwareID(), 2));
    EXPECT_TRUE(dir->modeSwitch(boot->getHardwareID(), 0));
    EXPECT_TRUE(hid->switches.empty());
    EXPECT_TRUE(boot->switches.empty());
}

// Out of the bootloader the probe first comes back in bulk mode, with two interfaces. The first
// is switched again; the second is already leaving and refuses: logged, and the wait goes on.
TEST_F(OrchestrationLogic, SecondSwitchOnceForEachArrivalAndALeavingDeviceIsTolerated) {
    // Leaving the bootloader brings bulk and bridge in one scan, and each gets a logged second
    // switch. Only bulk records one, because bridge's open throws. Its failure is tolerated, and
    // the HID interface arrives 60 ms after bulk's switch.
    auto boot = dev("Tallvex Bootloader", "S-10");
    auto bulk = dev("Tallvex3 CMSIS-DAP BULK", "S-10");
    auto bridge = dev("Tallvex3", "S-10");
    auto hid = dev("Tallvex3 CMSIS-DAP HID", "S-10");
    bridge->openThrows = true;
    plugNow({boot});
    boot->onSwitch = [&](unsigned char) { replugLater({{bulk, bridge}}); };
    bulk->onSwitch = [&](unsigned char) { replugLater({{hid}}, 60ms); };
    EXPECT_TRUE(dir->modeSwitch(boot->getHardwareID(), 2));
    EXPECT_EQ(boot->switches, std::vector<unsigned>{2});
    EXPECT_EQ(bulk->switches, std::vector<unsigned>{2});
    EXPECT_TRUE(bridge->switches.empty());
    EXPECT_EQ(linesWith("Performing second switch for a device Tallvex3 CMSIS-DAP BULK-S-10"), 1u);
    EXPECT_EQ(linesWith("Performing second switch for a device Tallvex3-S-10"), 1u);
    EXPECT_EQ(linesWith("Performing second switch"), 2u);
}

// Another probe arriving in the target mode is not the one switched: the wait goes on for
// the probe's own serial number.
TEST_F(OrchestrationLogic, AnotherProbeInTheModeDoesNotEndTheWait) {
    // The foreign serial "XS-11" ends in "S-11", but the wait still times out with the target name
    // in the message.
    auto hid = dev("Tallvex3 CMSIS-DAP HID", "S-11");
    auto foreign = dev("Tallvex3 CMSIS-DAP BULK", "XS-11");
    plugNow({hid});
    hid->onSwitch = [&](unsigned char) { replugLater({{foreign}}); };
    try {
        dir->modeSwitch(hid->getHardwareID(), 1);
        ADD_FAILURE() << "another probe ended the wait";
    } catch (const devmgr_exception& e) {
        EXPECT_STREQ(e.what(), "Wait for device Tallvex3 CMSIS-DAP BULK connect is timed out");
    }
}

// Out of the bootloader, another probe arriving meanwhile is neither taken for this one nor
// switched: only the probe's own arrivals get a second switch.
TEST_F(OrchestrationLogic, AnotherProbeIsNotSwitchedOutOfTheBootloader) {
    // The S-13 devices arrive in three growing steps before the S-12 HID device. Neither gets a
    // switch nor a second-switch log line. S-12's own HID device needs none either, being in the
    // target mode already.
    auto boot = dev("Tallvex Bootloader", "S-12");
    auto foreign = dev("Tallvex3 CMSIS-DAP BULK", "S-13");
    auto foreignHid = dev("Tallvex3 CMSIS-DAP HID", "S-13");
    auto hid = dev("Tallvex3 CMSIS-DAP HID", "S-12");
    plugNow({boot});
    boot->onSwitch = [&](unsigned char) { replugLater({{foreign}, {foreign, foreignHid}, {foreign, foreignHid, hid}}); };
    EXPECT_TRUE(dir->modeSwitch(boot->getHardwareID(), 2));
    EXPECT_TRUE(foreign->switches.empty());
    EXPECT_EQ(linesWith("Performing second switch"), 0u);
}

}  // namespace
