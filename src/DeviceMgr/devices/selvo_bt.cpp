/*
 * Recognises a Bluetooth HCI controller on a serial port while the object is built. The
 * constructor opens the device and enables its UART bridge, then tries is_hci_device at 115200 and
 * then at 3000000 baud. It disables the bridge and closes the device again, and throws if neither
 * rate answered. The platform id from the answer selects a database configuration, which supplies
 * kits, type name and a JTAG placeholder.
 */
#include "DeviceMgr/devices/selvo_bt.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/interfaces/dummy_swd_jtag_bridge_interface.h"
#include "DeviceMgr/interfaces/serial_uart_bridge_interface.h"

#include <algorithm>
#include <sstream>
#include <utility>

namespace morvane::devices {

using devicemgrapi::devmgr_exception;
using devicemgrapi::interface_desc;

// Empty, so the JTAG placeholder offers no frequencies.
const std::vector<unsigned int> selvo_bt::m_freqtable = {};
const std::vector<unsigned char> selvo_bt::m_hci_reset_cmd = {0x01, 0x03, 0x0C, 0x00};
const std::vector<unsigned char> selvo_bt::m_hci_reset_responce = {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
const std::vector<unsigned char> selvo_bt::m_hci_get_id_cmd = {0x01, 0x4D, 0xFC, 0x05, 0x1C,
                                                               0xD2, 0x00, 0x00, 0x01};
const std::vector<unsigned char> selvo_bt::m_hci_get_id_responce = {0x04, 0x0E, 0x05, 0x01, 0x4D, 0xFC, 0x00};

namespace {
constexpr unsigned int FirstRate = 115200;
constexpr unsigned int SecondRate = 3000000;
constexpr unsigned int ResetAnswerTimeoutMs = 550;
constexpr unsigned int IdAnswerTimeoutMs = 100;
}  // namespace

selvo_bt::selvo_bt(std::shared_ptr<usbdevice> dev, logger::logmgr& log, std::shared_ptr<devicedb> db)
    : serial_device(std::move(dev), log) {
    logOper("selvo_bt::selvo_bt called");
    // Only marks the device open; the port itself opens with uart->enable() below.
    serial_device::open();
    auto uart = getInterfaceByType<serial_uart_bridge_interface>(interface_desc::IF_UART, 0);
    if (!uart) throw devmgr_exception(devmgr_exception::ERR_NO_INTERFACE, "selvo_bt: no UART bridge");
    // An enable failure propagates; the base destructor marks the device closed again.
    uart->enable();

    // id and rate stay 0 unless one attempt succeeds; a rate of 0 means no controller answered.
    unsigned char id = 0;
    unsigned int rate = 0;
    if (is_hci_device(uart, FirstRate, id)) rate = FirstRate;
    else if (is_hci_device(uart, SecondRate, id)) rate = SecondRate;

    // The port is closed whatever the answer was: the client opens it again when it enables
    // the bridge.
    try {
        uart->disable();
    } catch (const std::exception& e) {
        logError(std::string("Error =  ") + e.what());
    }
    serial_device::close();

    // Thrown only after the bridge is disabled and the device closed, so a refused port is not
    // left open.
    if (rate == 0)
        throw devmgr_exception(devmgr_exception::ERR_COMMAND_FAILED, getHardwareID() + " is not HCI device ");

    // Without a database, or with no entry for this VID, PID and id, the device is kept but gets
    // no speed, kits, type name or JTAG placeholder.
    auto config = db ? db->getSerialConfigWithPlatfId(m_usbdevice->getVID(), m_usbdevice->getPID(), id) : nullptr;
    if (!config) return;
    m_operation_speed = rate;
    m_kits = config->getKits();
    m_type_name = config->getDeviceName();
    m_interface_list.emplace_back(interface_desc::IF_JTAG, 0, "JTAG bridge interface");
    addInterface(interface_desc(interface_desc::IF_JTAG, 0, "JTAG Bridge interface"),
                 std::make_shared<dummy_swd_jtag_bridge_interface>(this, 0, m_freqtable, true));
}

selvo_bt::~selvo_bt() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    logOper("selvo_bt::~selvo_bt " + getHardwareID());
}

bool selvo_bt::is_hci_device(std::shared_ptr<serial_uart_bridge_interface> uart, unsigned int baud,
                             unsigned char& id) {
    try {
        if (!uart) throw devmgr_exception(devmgr_exception::ERR_INVALID_ARGUMENT, "no UART bridge");
        // Sized to the expected reset answer so that one read can return exactly that many bytes.
        std::vector<unsigned char> buffer(m_hci_reset_responce.size(), 0);
        uart->setBaudRate(baud);
        uart->write(m_hci_reset_cmd);
        unsigned int n = uart->read(buffer, ResetAnswerTimeoutMs);
        if (n == m_hci_reset_responce.size() && buffer == m_hci_reset_responce) {
            // One byte more than the expected id answer: with its 7 bytes the buffer holds 8, and
            // buffer[7] is the platform id once the first 7 match.
            buffer.assign(m_hci_get_id_responce.size() + 1, 0);
            uart->write(m_hci_get_id_cmd);
            n = uart->read(buffer, IdAnswerTimeoutMs);
            if (n == buffer.size() &&
                std::equal(m_hci_get_id_responce.begin(), m_hci_get_id_responce.end(), buffer.begin())) {
                id = buffer.back();
                std::ostringstream text;
                text << "hci detected at " << baud << " platform id = 0x" << std::hex << unsigned(id);
                logOper(text.str());
                return true;
            }
        }
    } catch (const devmgr_exception& e) {
        logOper(std::string("hci detect error: ") + e.what());
    } catch (const std::exception& e) {
        logOper(std::string("Error: ") + e.what());
    }
    // Reached on a wrong or short answer and after any caught error; the constructor then tries
    // the next rate or gives up.
    logOper("hci detect failed at " + std::to_string(baud));
    return false;
}

}  // namespace morvane::devices
