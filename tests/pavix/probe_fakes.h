#pragma once

// Fake probes for the Bridge API's device bookkeeping: identity, versions, interfaces and a
// scriptable open(), plugged into the directory through its backend seam.

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/device_manager_dir.h"
#include "DeviceMgr/devices/hwdevice.h"
#include "DeviceMgr/interfaces/i2c_spi_bridge_interface.h"
#include "DeviceMgr/interfaces/power_control_interface.h"
#include "DeviceMgr/interfaces/power_monitor_interface.h"
#include "DeviceMgr/interfaces/swd_jtag_bridge_interface.h"
#include "DeviceMgr/interfaces/uart_bridge_interface.h"
#include "DeviceMgr/interfaces/usb_bridge_interface.h"
#include "support/fake_hardware.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pavix_fakes {

namespace api = morvane::devicemgrapi;
using IT = api::interface_desc::InterfaceType;

// What every fake interface shares: a descriptor and an enabled flag.
template <typename Base>
class fake_iface : public Base {
public:
    // Every fake interface gets index 0 and name "fake"; the probe builds an identical descriptor
    // for its own interface list.
    fake_iface(api::hardware_device_api* parent, IT type) : Base(parent), m_desc(type, 0, "fake") {}
    const api::interface_desc& getInterfaceDescriptor() override { return m_desc; }
    void enable() override { enabled = true; }
    // The flag is cleared before the optional throw, so a failed disable still reports the
    // interface as disabled.
    void disable() override {
        enabled = false;
        if (throwOnDisable) throw api::devmgr_exception(api::devmgr_exception::ERR_IO, "disable failed");
    }
    bool isEnabled() override { return enabled; }
    // Starts false; public so a test can read or set it directly.
    bool enabled = false;
    bool throwOnDisable = false;

private:
    api::interface_desc m_desc;
};

// One supply, index 0, named "target", with fixed 1800, 3300 and 5000 mV steps. The setters ignore
// their input, so getLastSetVoltage stays 0.
class fake_power_control : public fake_iface<api::power_control_interface> {
public:
    using fake_iface::fake_iface;
    unsigned long getNumberSupplies() const override { return 1; }
    unsigned long getTargetSupplyIndex() const override { return 0; }
    std::string getSupplyName(unsigned long) const override { return "target"; }
    bool isContinous(unsigned long) const override { return false; }
    unsigned int getMinimumVoltage(unsigned long) override { return 1800; }
    unsigned int getMaximumVoltage(unsigned long) override { return 5000; }
    // Returns a reference to the member, so a caller that edits the vector changes later answers.
    std::vector<unsigned int>& getVoltages(unsigned long) override { return m_v; }
    unsigned int getLastSetVoltage(unsigned long) override { return 0; }
    bool isPoweredByThisInterface(unsigned long) override { return false; }
    void setVoltage(unsigned long, unsigned int) override {}
    bool isOnOffGlobal() const override { return true; }
    bool isOnOffSupported(unsigned long) const override { return true; }
    bool isVoltControlSupported(unsigned long) const override { return true; }
    void onOff(unsigned long, bool) override {}

private:
    std::vector<unsigned int> m_v{1800, 3300, 5000};
};

// Always measures 3300 mV on its one supply and reports current as unsupported.
class fake_power_monitor : public fake_iface<api::power_monitor_interface> {
public:
    using fake_iface::fake_iface;
    unsigned long getNumberSupplies() const override { return 1; }
    unsigned long getTargetSupplyIndex() const override { return 0; }
    std::string getSupplyName(unsigned long) const override { return "target"; }
    bool canMeasureVoltage(unsigned long) override { return true; }
    unsigned int getVoltage(unsigned long) override { return 3300; }
    bool canMeasureCurrent(unsigned long) override { return false; }
    unsigned int getCurrent(unsigned long) override { return 0; }
};

// A single fixed 1 MHz clock that cannot be changed.
class fake_swd_jtag : public fake_iface<api::swd_jtag_bridge_interface> {
public:
    using fake_iface::fake_iface;
    bool isFreqConfigurable() override { return false; }
    const std::vector<unsigned int>& getFrequencies() override { return m_f; }
    void setFrequency(unsigned int) override {}
    unsigned int getCurrentFrequency() override { return 1000000; }

private:
    std::vector<unsigned int> m_f{1000000};
};

// Writes and settings are dropped, reads return 0 bytes, and readAsync never calls its callback.
class fake_uart : public fake_iface<api::uart_bridge_interface> {
public:
    using fake_iface::fake_iface;
    void setBaudRate(unsigned int) override {}
    void setDataBits(unsigned char) override {}
    void setStopBits(StopBits) override {}
    void setParity(ParityType) override {}
    void write(const std::vector<unsigned char>&) override {}
    void readAsync(std::vector<unsigned char>&, std::function<void(std::vector<unsigned char>&, unsigned int)>) override {}
    void stopAsyncRead() override {}
    unsigned int read(std::vector<unsigned char>&, unsigned int) override { return 0; }
    unsigned int readSinglePacket(std::vector<unsigned char>&, unsigned int) override { return 0; }
};

class fake_usb : public fake_iface<api::usb_bridge_interface> {
public:
    using fake_iface::fake_iface;
    void sendData(const std::vector<unsigned char>&) override {}
};

class fake_i2c_spi : public fake_iface<api::i2c_spi_bridge_interface> {
public:
    // The type is always IF_I2C_SPI; the two flags come from the spec and only count while the
    // interface is enabled.
    fake_i2c_spi(api::hardware_device_api* parent, bool i2c, bool spi)
        : fake_iface(parent, api::interface_desc::IF_I2C_SPI), m_i2c(i2c), m_spi(spi) {}
    // Like the real bridge, the answers are known once the interface is enabled.
    bool isI2cSupported() override { return enabled && m_i2c; }
    bool isSpiSupported() override { return enabled && m_spi; }
    // Both frequency getters return the same one-entry list, 100 kHz.
    std::vector<unsigned int>& getI2cFreqs() override { return m_f; }
    std::vector<unsigned int>& getSpiFreqs() override { return m_f; }
    bool isSpiFreqPredefined() override { return true; }
    void setI2cFreq(unsigned int) override {}
    unsigned int getCurrentI2cFreq() override { return 0; }
    unsigned int getCurrentSpiFreq() override { return 0; }
    unsigned char getSpiBitOrder() override { return 0; }
    unsigned char getSpiMode() override { return 0; }
    void setSpiBitOrder(unsigned char) override {}
    void setSpiMode(unsigned char) override {}
    void setSpiFreq(unsigned int) override {}
    void setSpiSS(unsigned char) override {}
    void restartI2cMaster() override {}
    void i2cReadData(api::i2c_start_condition, api::i2c_stop_condition, unsigned char, std::vector<unsigned char>&,
                     bool&) override {}
    void i2cSendData(api::i2c_start_condition, api::i2c_stop_condition, unsigned char, std::vector<unsigned char>&,
                     bool&, std::vector<unsigned char>&) override {}
    void i2cSendBufferData(std::vector<unsigned char>&) override {}
    void i2cAppendBufferData(api::i2c_read_write_condition, api::i2c_start_condition, api::i2c_stop_condition,
                             unsigned char, std::vector<unsigned char>&) override {}
    void i2cInitExecuteBuffer() override {}
    unsigned long i2cGetCurrentBufferSize() override { return 0; }
    void spiTransferData(bool, bool, std::vector<unsigned char>&, std::vector<unsigned char>&) override {}
    void cancelTransfer() override {}

private:
    bool m_i2c, m_spi;
    std::vector<unsigned int> m_f{100000};
};

// With default values a probe has no interfaces, firmware 2.1.7 (major, minor, build), hardware 3
// and protocol 2.0. upgradeRecommended drives both isFirmwareUpgradePossible and
// isFirmwareUpgradeRequired.
struct probe_spec {
    std::string id;
    std::string shortId;
    std::string serial;
    unsigned short vid = 0x04B4;
    unsigned short pid = 0xF155;
    std::string product = "Probe";
    std::string manufacturer = "Maker";
    std::string location = "1:2";
    std::string family = "Family";
    std::string kits = "KIT-1";
    std::string detectedKits;
    std::string protocol = "hid";
    unsigned int speed = 12;
    unsigned int fw[3] = {2, 1, 7};
    unsigned int hw = 3;
    unsigned int prot[2] = {2, 0};
    std::vector<IT> ifaces;
    bool i2c = true, spi = true;
    bool upgradeRecommended = false;
};

// A probe whose open() runs a script: the script may throw before or after the probe counts
// as open (a bootloader opens, then asks for an upgrade).
class probe : public morvane::devices::hwdevice {
public:
    // Interfaces are registered in spec order. A type not handled in the switch still gets a
    // descriptor and is added with a null object.
    probe(const probe_spec& s, morvane::logger::logmgr& log) : hwdevice("fake probe", log), spec(s) {
        setHardwareID(s.id);
        setShortHardwareID(s.shortId);
        setSerialNum(s.serial);
        setProductStr(s.product);
        setManufacturerStr(s.manufacturer);
        setLocation(s.location);
        setOperationSpeed(s.speed);
        m_vid = s.vid;
        m_pid = s.pid;
        m_type_name = s.family;
        m_kits = s.kits;
        m_detected_kits = s.detectedKits;
        m_host_protocol = s.protocol;
        m_fw_major = s.fw[0];
        m_fw_minor = s.fw[1];
        m_fw_build = s.fw[2];
        m_hw_version = s.hw;
        m_prot_major = s.prot[0];
        m_prot_minor = s.prot[1];
        for (IT t : s.ifaces) {
            api::interface_desc d(t, 0, "fake");
            m_interface_list.push_back(d);
            std::shared_ptr<api::interface_base> obj;
            switch (t) {
            case api::interface_desc::IF_POWER_CONTROL: obj = std::make_shared<fake_power_control>(this, t); break;
            case api::interface_desc::IF_POWER_MONITOR: obj = std::make_shared<fake_power_monitor>(this, t); break;
            case api::interface_desc::IF_SWD:
            case api::interface_desc::IF_JTAG: obj = std::make_shared<fake_swd_jtag>(this, t); break;
            case api::interface_desc::IF_UART: obj = std::make_shared<fake_uart>(this, t); break;
            case api::interface_desc::IF_USB: obj = std::make_shared<fake_usb>(this, t); break;
            // fake_i2c_spi sets its own type, so t is not passed on here.
            case api::interface_desc::IF_I2C_SPI: obj = std::make_shared<fake_i2c_spi>(this, s.i2c, s.spi); break;
            default: break;
            }
            addInterface(d, obj);
        }
    }

    // Every attempt is counted, failed ones included. The script runs before the probe counts as
    // open, so a throw from it leaves the probe closed unless openThenThrow set the flag first.
    void open() override {
        ++opens;
        if (openScript) openScript(*this);
        m_open = true;
    }
    void close() override {
        ++closes;
        m_open = false;
    }
    bool isOpen() override { return m_open; }
    // Firmware upgrade always reports failure and mode switches are ignored.
    bool upgradeFirmware(const char*) override { return false; }
    void modeSwitch(unsigned char) override {}
    bool isFirmwareUpgradePossible(const char*, bool) override { return spec.upgradeRecommended; }
    // Records the kind of the last query, with null kept as "", so a test can check what was
    // asked.
    bool isFirmwareUpgradeRequired(const char* kind, bool) override {
        upgradeKind = kind ? kind : "";
        return spec.upgradeRecommended;
    }
    // Opens and then throws, as a bootloader does.
    void openThenThrow(api::devmgr_exception::ErrorCode code, const std::string& text) {
        m_open = true;
        throw api::devmgr_exception(code, text);
    }
    // Lets a test change the reported version after construction, for example from openScript.
    void setFw(unsigned a, unsigned b, unsigned c) {
        m_fw_major = a;
        m_fw_minor = b;
        m_fw_build = c;
    }
    template <typename T>
    std::shared_ptr<T> iface(IT t) {
        return getInterfaceByType<T>(t, 0);
    }

    probe_spec spec;
    std::function<void(probe&)> openScript;
    // Atomic, so the test thread can read the counters while the API opens or closes on another
    // thread without a data race.
    std::atomic<int> opens{0}, closes{0};
    std::string upgradeKind;

private:
    std::atomic<bool> m_open{false};
};

// A hardware manager whose bus is a list of probes the test plugs and unplugs.
class probe_manager : public morvane::devices::hwdev_manager {
public:
    using device_ptr = morvane::devices::hwdev_manager::device_ptr;
    // id is passed unchanged to hwdev_manager; 3 unless the test chooses another.
    explicit probe_manager(morvane::logger::logmgr& log, uint8_t id = 3) : hwdev_manager(log, id) {}

    std::vector<device_ptr> bus;  // edit only with the directory's scan mutex held or no scan running
    // Runs only before scans from lookForDeviceChange, not the first one from start(), so a test
    // can change bus at exactly that moment.
    std::function<void()> onScan;

    // The first scan publishes every probe already on bus.
    void start() override { scan(); }
    void stop() override {}
    void lookForDeviceChange() override {
        if (onScan) onScan();
        scan();
    }

private:
    // Works on a copy of bus: removals first, then additions. Example: known {A, B} and bus {B, C}
    // gives a disconnect signal for A and its removal, then the addition of C and its connect
    // signal; B is untouched. Devices are compared as pointers, so a new probe object with the
    // same serial counts as an unplug plus a plug.
    void scan() {
        const std::vector<device_ptr> current = bus;
        for (const auto& dev : getProgrammingDevices()) {
            if (std::find(current.begin(), current.end(), dev) != current.end()) continue;
            m_disconnected_signal(dev);
            std::lock_guard<std::recursive_mutex> lock(m_devices_mutex);
            m_programming_devices.remove(dev);
        }
        for (const auto& dev : current) {
            // Re-read on each pass, so a device listed twice on bus is added and signalled only
            // once.
            auto known = getProgrammingDevices();
            if (std::find(known.begin(), known.end(), dev) != known.end()) continue;
            addProgrammingDevice(dev);
            m_connected_signal(dev);
        }
    }
};

}  // namespace pavix_fakes
