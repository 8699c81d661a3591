#pragma once

#include "DeviceMgr/api/device_manager_api.h"
#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/interfaces/i2c_spi_bridge_interface.h"
#include "DeviceMgr/interfaces/power_control_interface.h"
#include "DeviceMgr/interfaces/power_monitor_interface.h"
#include "DeviceMgr/interfaces/swd_jtag_bridge_interface.h"
#include "DeviceMgr/interfaces/uart_bridge_interface.h"
#include "DeviceMgr/interfaces/usb_bridge_interface.h"
#include "Logger/logmgr.h"
#include "Pavix/Pavix.h"

#include <boost/signals2/connection.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The library's full device record. The public records are its leading part; the texts
// they point at live in the strings behind them. Allocated by the library, freed only by
// releaseDeviceList()/releaseDeviceProps() (or right after a connect callback returns).
struct PavixDeviceDetails : PavixDeviceProps {
    std::string nameStr, shortHardwareIdStr, serialNumberStr, productStr, manufacturerStr, locationStr,
        familyNameStr, kitsStr, hostProtocolStr, interfacesStr, detectedKitsStr;
    unsigned int powerControlCount = 0, powerMonitorCount = 0, i2cCount = 0, spiCount = 0, swdCount = 0,
                 jtagCount = 0, uartCount = 0, usbCount = 0;
    PavixDeviceDetails* next = nullptr;

    PavixDeviceDetails();
    // Points the public text fields at the strings; call after every change of a string.
    void bind();
};

namespace morvane::pavix {

// The one implementation of Pavix.
//
// Threads: the client uses an object from one thread at a time (cancelTransfer excepted).
// connected()/disconnected() run on the scanning thread with the scan mutex held.
class PavixImpl : public Pavix {
public:
    PavixImpl();
    ~PavixImpl() override;

    int initialize(unsigned int devices, PavixProps* props) override;
    int exit() override;
    int getVersion(unsigned int& major, unsigned int& minor, unsigned int& patch,
                   unsigned int& build) override;
    const char* getErrorDescription(int code) override;
    void setConnectCallback(PavixConnectCallback callback, void* userData) override;
    void setLogCallback(PavixLogCallback callback, void* userData, PavixLogLevel level) override;
    int getDeviceList(PavixDevice*** list) override;
    int releaseDeviceList(PavixDevice** list) override;
    int openDevice(const char* name) override;
    void closeDevice() override;
    int getDeviceProps(PavixDeviceProps** props) override;
    int releaseDeviceProps(PavixDeviceProps* props) override;
    int getPavixParam(PavixGetParams param, char* buffer, unsigned int size) override;
    int getPowerMonitorParam(PavixPowerMonitorGetParams param, char* buffer, unsigned int size,
                             unsigned char iface) override;
    int getPowerControlParam(PavixPowerControlGetParams param, char* buffer, unsigned int size,
                             unsigned char iface) override;
    int getI2cParam(PavixI2cGetParams param, char* buffer, unsigned int size, unsigned char iface) override;
    int setI2cParam(PavixI2cSetParams param, unsigned int value, unsigned char iface) override;
    int getSpiParam(PavixSpiGetParams param, char* buffer, unsigned int size, unsigned char iface) override;
    int setSpiParam(PavixSpiSetParams param, unsigned int value, unsigned char iface) override;
    int getSwdParam(PavixSWDJtagGetParams param, char* buffer, unsigned int size, unsigned char iface) override;
    int getJtagParam(PavixSWDJtagGetParams param, char* buffer, unsigned int size, unsigned char iface) override;
    int getVoltage(int* millivolts, unsigned char iface) override;
    int setVoltage(unsigned int millivolts, unsigned char iface) override;
    int powerOn(bool on, unsigned char iface) override;
    int upgradeFw(const char* file) override;
    int i2cDataTransfer(unsigned char address, unsigned char flags, unsigned int readCount,
                        const unsigned char* writeData, unsigned int writeCount, unsigned char* out,
                        unsigned int outSize, unsigned char iface) override;
    int spiDataTransfer(unsigned char flags, const unsigned char* writeData, unsigned char* readData,
                        unsigned int size, unsigned char iface) override;
    int uartWrite(const unsigned char* data, unsigned int size) override;
    int uartRead(unsigned char* data, unsigned int size, unsigned int timeoutMs) override;
    int uartReadSinglePacket(unsigned char* data, unsigned int size, unsigned int timeoutMs) override;
    int uartReadAsync(PavixUartReceiveCallback callback, unsigned char* buffer, unsigned int size,
                      void* userData) override;
    int setUartParam(PavixUartSetParams param, unsigned int value) override;
    int usbWrite(const char* hex, unsigned int length) override;
    int modeSwitch(PavixTallvexModeSwitch mode) override;
    int i2cStartMultipleTransaction(unsigned char iface) override;
    int i2cStopMultipleTransaction() override;
    int i2cAppendCommand(unsigned char address, unsigned char flags, const unsigned char* data,
                         unsigned int size) override;
    int i2cExecuteCommands() override;
    int i2cGetCmdResponse(unsigned int index, unsigned char* buffer, unsigned int size) override;
    int cancelTransfer() override;

    // The supported-devices text handed to the device manager for a family mask, and whether
    // the mask asks for pairing probes with their USB-UARTs. Empty text: no known bit.
    static std::string supportedDevicesText(unsigned int devices, bool& pairing);
    // "0x" and eight lower-case hexadecimal digits.
    static std::string hexForm(unsigned int bit);

    // Arrival and removal of a device; slots of the device manager's signals, run on the
    // scanning thread with the device manager's lock held. Nothing is thrown out of them, and
    // nothing of this object is touched after the connect callback returns (the client may
    // delete the object inside it).
    void connected(std::shared_ptr<devicemgrapi::hardware_device_api> device);
    void disconnected(std::shared_ptr<devicemgrapi::hardware_device_api> device);

    enum DeviceType { SingleDevice = 0, BridgeWithUART = 1, BridgeOfPair = 2, UartOfPair = 3 };
    using device_ptr = std::shared_ptr<devicemgrapi::hardware_device_api>;
    using name_function = std::function<std::string(const std::string&)>;

    // "FW Version a.b.c" of the device with hardware ID `id`, or "" when nothing was read.
    std::string getFwVersion(const std::string& id);
    static std::string patchDAPLinkName(const std::string& name);
    std::string patchBootloaderName(const std::string& name);
    static bool is_tl3_bridge(const std::string& name);
    static bool is_tl3_uart(const device_ptr& device);
    // True when `device` completes a probe/USB-UART pair; `pairName` receives its name.
    bool detectBridgeWithUARTDevice(const device_ptr& device, std::string& pairName);
    // Builds the record of `device` under `name`; 0 or a status.
    int getBaseDeviceDetails(const device_ptr& device, const std::string& name, PavixDeviceDetails** out,
                             const name_function& nameFn);
    // The bridge name with " UART" inserted before its last "-" (appended when there is none).
    static std::string insertUart(const std::string& name);

private:
    using lock_type = std::unique_lock<std::recursive_mutex>;
    // The device manager's lock (the directory's scan mutex). Lock order everywhere: this
    // lock, then a device's own lock, then a backend's handle lock.
    lock_type lockManager();
    // The full public-name rule of lists, property records and arrivals.
    std::string publicName(const std::string& id);
    // openDevice() with the device manager's lock held; exceptions of the table are mapped,
    // others leave to openDevice().
    int openDeviceLocked(const char* name);
    // Takes the interfaces of the device (and the UART of a pair half) and enables them.
    void takeInterfaces();
    // True when `name` (a hardware ID or a pair name) or `hardwareId` is the opened device.
    bool isOpened(const std::string& name, const std::string& hardwareId) const;
    void releaseOwnLocks();
    // The opened flag, written under m_handles_mutex (the caller holds the manager's lock).
    void setOpened(bool opened);
    void freeRecord(PavixDeviceDetails* record);
    void logLine(logger::logmsg::msgtype type, int level, const std::string& text);
    void logDevmgr(logger::logmsg::msgtype type, int level, const std::string& text);
    // Calls the connect callback (if any) with `record`; the record is freed afterwards.
    // Must be the last thing a slot does with this object.
    void notify(std::unique_ptr<PavixDeviceDetails> record, bool arrived);

    // The connect callbacks upgradeFw() and modeSwitch() install: an arrival whose name
    // matches sets the arrival flag (under its mutex) and wakes the waiting client thread.
    static void upgradeWatcher(PavixDevice* device, bool arrived, void* self);
    static void modeWatcher(PavixDevice* device, bool arrived, void* self);
    // Waits until the arrival flag is set or `timeout` has passed (monotonic clock).
    void waitForArrival(std::chrono::milliseconds timeout);

    // Status of an operation whose work is not available in this build: not initialized,
    // no device manager (initialization failed), or not supported.
    int unavailable() const;
    void logError(const std::exception& e);

    // What a data or parameter operation works on: a copy of the opened device's handles,
    // taken under m_handles_mutex at the start of the operation, so that a removal on the
    // hot-plug thread can drop the members while the operation still uses its copy.
    struct opened_handles {
        bool opened = false;
        device_ptr device;
        std::shared_ptr<devicemgrapi::i2c_spi_bridge_interface> i2c_spi;
        std::shared_ptr<devicemgrapi::power_control_interface> power_control;
        std::shared_ptr<devicemgrapi::power_monitor_interface> power_monitor;
        std::shared_ptr<devicemgrapi::swd_jtag_bridge_interface> swd;
        std::shared_ptr<devicemgrapi::swd_jtag_bridge_interface> jtag;
        std::shared_ptr<devicemgrapi::uart_bridge_interface> uart;
        std::shared_ptr<devicemgrapi::usb_bridge_interface> usb;
        bool i2c_supported = false;
        bool spi_supported = false;
    };
    // -16 before initialize(), -2 without a device manager, else 0.
    int stateCheck() const;

    // What an operation needs of the opened device. `bridge` and `bridge_for_spi` ask only for
    // the I2C/SPI bridge; `i2c` and `spi` also for the protocol being supported.
    enum class needs { device, bridge, bridge_for_spi, i2c, spi, power_monitor, power_control, swd, jtag, uart, usb };
    // Copies into `h`, under m_handles_mutex, the opened flag and the handles `what` needs
    // (for the bridge also the device): -7 with no device opened, the status of the missing
    // interface when the device lacks it, else 0.
    int openedWith(needs what, opened_handles& h) const;

    // How guarded() turns an exception into a status.
    struct failure_map {
        // Status of a devmgr_exception (its text logged first); null: -2.
        int (*code)(const devicemgrapi::devmgr_exception&) = nullptr;
        // std::bad_alloc is -1 and not logged; otherwise it is logged and -2 like any other.
        bool no_memory = false;
        // Logged at Error before the exception's text.
        std::string prefix = "Error =  ";
    };
    // Runs `body`, which returns a status, and lets nothing escape: the status of what it
    // throws is mapped by `map`, anything unmapped is -2.
    template <typename Body>
    int guarded(Body&& body) {
        return guarded(std::forward<Body>(body), failure_map{});
    }
    template <typename Body>
    int guarded(Body&& body, const failure_map& map) {
        try {
            return body();
        } catch (const devicemgrapi::devmgr_exception& e) {
            logLine(logger::logmsg::msgtype::Error, 0, map.prefix + e.what());
            return map.code ? map.code(e) : PavixErrExecution;
        } catch (const std::bad_alloc& e) {
            if (map.no_memory) return PavixErrNoMemory;
            logLine(logger::logmsg::msgtype::Error, 0, map.prefix + e.what());
        } catch (const std::exception& e) {
            logLine(logger::logmsg::msgtype::Error, 0, map.prefix + e.what());
        } catch (...) {
            logLine(logger::logmsg::msgtype::Error, 0, map.prefix + "unknown exception");
        }
        return PavixErrExecution;
    }

    // The frame of the parameter getters: their checks in order (-16, -3 for no buffer, -6,
    // -2, the opened device with `what`, -3 when `known` is false), then the text `body`
    // makes of the handles as the answer (-14 when it does not fit), exceptions mapped.
    template <typename Body>
    int getParam(char* buffer, unsigned int size, unsigned char iface, needs what, bool known, Body&& body);
    // The frame of the parameter setters: the getters' checks without the buffer, then
    // `body` on the handles under guarded() with `map`.
    template <typename Body>
    int setParam(unsigned char iface, needs what, bool known, const failure_map& map, Body&& body);
    // The multi-command transaction of an earlier open is gone: back to state 0.
    void syncTransaction();
    // A failed append or execution drops the whole transaction: back to state 0 with the
    // probe's command buffer cleared (a failure to clear it changes nothing more).
    void abandonTransaction(devicemgrapi::i2c_spi_bridge_interface& bridge);
    // Log "Error =  " + text at Error (module "pavix").
    void logErrorText(const std::string& text);
    // uartRead() and uartReadSinglePacket(): their checks, then `read(uart, buffer)` into a
    // buffer of `size` bytes, of which at most `size` reach `data`; the count or a status.
    template <typename Read>
    int uartReadWith(unsigned char* data, unsigned int size, Read&& read);
    // Delivery of asynchronous UART data; runs on the UART's reception thread.
    void uartReceviced(std::vector<unsigned char>& data, unsigned int count);
    // Ends asynchronous reception, if it runs, and forgets the client pair. A delivery
    // waiting for the device manager's lock gives up. Never throws; false when the
    // interface failed to stop (logged). `stopped` tells whether reception was running.
    bool stopUartReception(bool* stopped = nullptr);

    std::shared_ptr<devicemgrapi::device_manager_api> m_api_p;
    // Shared with the device manager, which may finish after this object (see connected()).
    std::shared_ptr<logger::logmgr> m_log;
    boost::signals2::connection m_connected_connection;
    boost::signals2::connection m_disconnected_connection;
    std::atomic<bool> m_accepting_events{false};
    // The device manager's lock; set once by initialize() before any event can arrive.
    std::recursive_mutex* m_lock = nullptr;

    // The opened device and its interfaces: written under the device manager's lock. The
    // device manager owns the devices; holding them shared keeps a device valid while the
    // hot-plug thread drops it from its list.
    device_ptr m_device;
    device_ptr m_uart_device;
    std::shared_ptr<devicemgrapi::i2c_spi_bridge_interface> m_i2c_spi;
    std::shared_ptr<devicemgrapi::power_control_interface> m_power_control;
    std::shared_ptr<devicemgrapi::power_monitor_interface> m_power_monitor;
    std::shared_ptr<devicemgrapi::swd_jtag_bridge_interface> m_swd;
    std::shared_ptr<devicemgrapi::swd_jtag_bridge_interface> m_jtag;
    std::shared_ptr<devicemgrapi::uart_bridge_interface> m_uart;
    std::shared_ptr<devicemgrapi::usb_bridge_interface> m_usb;
    bool m_i2c_supported = false;
    bool m_spi_supported = false;
    // A leaf: guards the reads of the handles above, m_device and the opened flag by the
    // data operations, which never take the device manager's lock. Writers hold the device
    // manager's lock and this one; nothing is called while it is held.
    mutable std::mutex m_handles_mutex;
    // Incremented by every closeDevice(); the transaction below belongs to one value of it.
    std::atomic<unsigned int> m_open_generation{0};
    // Host-wide lock keys this object took; closeDevice() releases exactly these.
    std::vector<std::string> m_held_keys;

    bool m_device_opened = false;
    bool m_initialized = false;
    // The callback pair is read on the scanning thread: written and read under its mutex
    // (a leaf: never held while anything else is called).
    std::mutex m_callback_mutex;
    PavixConnectCallback m_connect_callback = nullptr;
    void* m_connect_user_data = nullptr;
    std::string m_opened_name;
    bool m_pair_uart = false;

    // Pairing and naming state; guarded by the device manager's lock.
    std::map<std::string, DeviceType> m_device_types;
    std::map<std::string, std::pair<std::string, std::string>> m_pairs;  // name -> (bridge, UART)
    std::set<std::string> m_hidden;
    std::string m_last_bootloader_name;

    // Multi-command I2C transaction; touched only by the client's thread (a close on the
    // hot-plug thread shows through m_open_generation).
    PavixI2cMultipleTransactionState m_i2c_state = PavixI2cTransactionNotStarted;
    std::vector<unsigned char> m_i2c_lengths;
    std::vector<unsigned char> m_i2c_responses;
    unsigned int m_i2c_generation = 0;

    // Asynchronous UART reception. The buffer handed to the interface lives here while
    // reception runs. The client pair is read on the reception thread: both under
    // m_uart_callback_mutex (a leaf). m_uart_stopping tells a waiting delivery to give up.
    std::mutex m_uart_callback_mutex;
    PavixUartReceiveCallback m_uart_callback = nullptr;
    void* m_uart_user_data = nullptr;
    std::vector<unsigned char> m_uart_buffer;
    std::atomic<bool> m_uart_stopping{false};
    std::shared_ptr<devicemgrapi::uart_bridge_interface> m_uart_receiving;

    // The wait for a probe's return after upgradeFw()/modeSwitch(): the flag is set on the
    // scanning thread and read on the client thread, both under m_wait_mutex (a leaf).
    std::mutex m_wait_mutex;
    std::condition_variable m_wait_cv;
    bool m_wait_arrived = false;
    std::string m_mode_pattern;

    static constexpr unsigned short m_tl3_vid = 0x04B4;
    static const std::set<unsigned short> m_tl3_pids;
    static constexpr const char* m_tl3_name = "Tallvex3-";
    static constexpr const char* m_nb4_name = "Nimbrel4-";
};

}  // namespace morvane::pavix
