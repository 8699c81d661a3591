/*
 * Implements the backend object for one serial port. The constructor copies the port's identity
 * from the udev listing into fields and logs it, and the destructor logs its removal. Every USB
 * transfer and query defined here throws devmgr_exception with ERR_NOT_SUPPORTED, so a caller that
 * treats the port as a USB device gets an immediate, uniform failure.
 */
#include "DeviceMgr/backends/serial_deviceobj.h"

#include "DeviceMgr/api/devmgr_exception.h"

namespace morvane::devices {

using devicemgrapi::devmgr_exception;
using logger::logmgr;
using logger::logmsg;

namespace {

// Marked noreturn so the value-returning methods below, such as getSpeed or hasEndpoint, can end
// in this call without a return statement. The message embeds the operation, e.g. "getSpeed is not
// supported by serial device manager".
[[noreturn]] void unsupported(const char* operation) {
    throw devmgr_exception(devmgr_exception::ERR_NOT_SUPPORTED,
                           std::string(operation) + " is not supported by serial device manager");
}

}  // namespace

// The base gets "serial" as its database-record name, so getDbName() reports "serial" for every
// port this backend wraps.
serial_deviceobj::serial_deviceobj(logmgr& log, const devicemgrapi::serial_port& port)
    : usbdevice("serial"), m_log(log), m_vid(port.getVid()), m_pid(port.getPid()), m_name(port.getName()),
      m_serial(port.getSerial()), m_location(port.getLocation()), m_product(port.getProductString()),
      m_manufacturer(port.getManufacturer()) {
    m_log << logmsg("devmgr", logmsg::msgtype::Debug, 1) << logmgr::hex << "serial_deviceobj: create: "
          << "Name = '" << m_name << "' VID = " << static_cast<int>(m_vid) << "' PID = '" << static_cast<int>(m_pid)
          << "' serialNumber = '" << m_serial << "'" << logmgr::end;
}

serial_deviceobj::~serial_deviceobj() {
    // Any exception from logging is swallowed, because an exception leaving a destructor
    // (implicitly noexcept) would call std::terminate.
    try {
        m_log << logmsg("devmgr", logmsg::msgtype::Debug, 1) << logmgr::hex << "serial_deviceobj: destroy: "
              << static_cast<int>(m_vid) << " " << static_cast<int>(m_pid) << logmgr::end;
    } catch (...) {
    }
}

int serial_deviceobj::getCurrentInterface() {
    // Same error code as the other unsupported operations, but with its own message text.
    throw devmgr_exception(devmgr_exception::ERR_NOT_SUPPORTED,
                           "this function not supposed to be called from this manager");
}

void serial_deviceobj::sendBulkPacket(uint8_t, const std::vector<unsigned char>&, unsigned int) {
    unsupported("sendBulkPacket");
}

void serial_deviceobj::receiveBulkPacket(uint8_t, std::vector<unsigned char>&, unsigned int) {
    unsupported("receiveBulkPacket");
}

void serial_deviceobj::controlPacket(uint8_t, uint8_t, uint16_t, uint16_t, std::vector<unsigned char>&,
                                     unsigned int) {
    unsupported("controlPacket");
}

void serial_deviceobj::setConfiguration(uint8_t) { unsupported("setConfiguration"); }

std::string serial_deviceobj::getDescription() const { unsupported("getDescription"); }

bool serial_deviceobj::hasEndpoint(uint8_t) { unsupported("hasEndpoint"); }

uint16_t serial_deviceobj::getEndpointMaxPacketSize(uint8_t) const { unsupported("getEndpointMaxPacketSize"); }

int serial_deviceobj::getSpeed() const { unsupported("getSpeed"); }

void serial_deviceobj::resetEndpoint(uint8_t) { unsupported("resetEndpoint"); }

std::shared_ptr<hiddevice> serial_deviceobj::getHIDDevice() { unsupported("getHIDDevice"); }

}  // namespace morvane::devices
