/*
 * Stands in for the libusb and hidapi device objects on top of a virtual_probe, copying their
 * error codes and texts so that code above cannot tell the difference. An inproc_usbdevice wraps
 * one interface of the probe. For a HID interface it builds an inproc_hiddevice, forwards open,
 * close and isOpen to it, and refuses the bulk and control calls. Bulk and control calls need a
 * selected configuration, not an open device; open or setConfiguration sets it, and close keeps
 * it. Reads wait on the probe's channel queues until a deadline scaled by the library's pause
 * scale.
 */
#include "inproc/inproc_device.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "Platform/pause_scale.h"

#include <thread>

namespace pavix_bench {

using morvane::devicemgrapi::devmgr_exception;
using clock = std::chrono::steady_clock;

namespace {
// fail never returns, so the switch cases that call it need no break.
[[noreturn]] void fail(devmgr_exception::ErrorCode code, const std::string& text) { throw devmgr_exception(code, text); }

// Read windows follow the library's pause scale, so a silent model costs a fuzz run or a
// fault soak microseconds instead of seconds.
std::chrono::nanoseconds window(unsigned int ms) {
    return morvane::platform::scaledPause(std::chrono::milliseconds(ms));
}

// At scale 1000 a 1000 ms time-out ends one second from now; at scale 10 it ends after 10 ms.
clock::time_point deadlineAfter(unsigned int ms) {
    return clock::now() + std::chrono::duration_cast<clock::duration>(window(ms));
}
}  // namespace

std::string inprocHidLocation(const probe_desc& d, uint8_t interface_number) {
    return "/dev/hidraw-virtual-" + d.sysName() + ":1." + std::to_string(interface_number);
}

inproc_usbdevice::inproc_usbdevice(std::shared_ptr<virtual_probe> probe, uint8_t interface_number, std::string db_name)
    : usbdevice(std::move(db_name)), m_probe(std::move(probe)) {
    const interface_desc* i = m_probe->desc().findInterface(interface_number);
    if (!i) fail(devmgr_exception::ERR_NO_INTERFACE, "Error opening LibUSB device");
    m_iface = *i;
    // Only HID interfaces get a hid object; getHIDDevice hands out this same shared instance.
    if (isHid()) m_hid = std::make_shared<inproc_hiddevice>(m_probe, interface_number);
}

inproc_usbdevice::~inproc_usbdevice() = default;

uint16_t inproc_usbdevice::getVID() const { return m_probe->desc().vid; }
uint16_t inproc_usbdevice::getPID() const { return m_probe->desc().pid; }

int inproc_usbdevice::getCurrentInterface() {
    if (isHid()) fail(devmgr_exception::ERR_NOT_SUPPORTED, "this function not supposed to be called from this manager");
    return m_iface.number;
}

std::string inproc_usbdevice::getSerial() const { return m_probe->desc().serial; }

std::string inproc_usbdevice::getLocation() const {
    // HID interface 2 of a probe reads as "/dev/hidraw-virtual-" + sysName + ":1.2". A bulk
    // interface reports the probe's bus location.
    return isHid() ? inprocHidLocation(m_probe->desc(), m_iface.number) : m_probe->desc().busLocation();
}

std::string inproc_usbdevice::getProductStr() const {
    // The libusb object names a bulk interface by its interface string, when it has one.
    if (!isHid() && !m_iface.name.empty()) return m_iface.name;
    return m_probe->desc().product;
}

std::string inproc_usbdevice::getManufacturerStr() const { return m_probe->desc().manufacturer; }

void inproc_usbdevice::open() {
    // The HID path leaves m_open untouched; the hid object keeps its own open state.
    if (isHid()) return m_hid->open();
    if (m_open) fail(devmgr_exception::ERR_OPEN_STATE, "usb device already open");
    if (!m_probe->connected()) fail(devmgr_exception::ERR_NO_DEVICE, "Device is no longer connected");
    m_open = true;
    // As the libusb object: opening selects the first configuration when none is, and a
    // selected one is kept over close and open.
    m_configured = true;
}

// Closing a bulk interface never fails, even when it is already closed, unlike the HID close.
void inproc_usbdevice::close() {
    if (isHid()) return m_hid->close();
    m_open = false;
}

bool inproc_usbdevice::isOpen() const { return isHid() ? m_hid->isOpen() : m_open; }

void inproc_usbdevice::requireBulkPath(const char* hidText) const {
    if (isHid()) fail(devmgr_exception::ERR_IO, hidText);
}

void inproc_usbdevice::sendBulkPacket(uint8_t endpoint, const std::vector<unsigned char>& data, unsigned int) {
    requireBulkPath("Send Bulk packet is not supported for LibUSB HID devices");
    // Checked in turn: a configuration is selected, the endpoint is known, and the data fits in
    // its max_packet. Only then is the probe asked, and its gone and stall results become
    // ERR_NO_DEVICE and ERR_PIPE.
    if (!m_configured) fail(devmgr_exception::ERR_NO_CONFIGURATION, "no current configuration set");
    const endpoint_desc* e = m_probe->desc().findEndpoint(endpoint);
    if (!e) fail(devmgr_exception::ERR_COMMAND_FAILED, "Out Endpoint is not found");
    if (data.size() > e->max_packet)
        fail(devmgr_exception::ERR_BUFFER_SIZE,
             "Data size when sending bulk packet exceeds maximum endpoint packet size");
    switch (m_probe->bulkOut(endpoint, data)) {
    case virtual_probe::result::gone: fail(devmgr_exception::ERR_NO_DEVICE, "Device is no longer connected");
    case virtual_probe::result::stall: fail(devmgr_exception::ERR_PIPE, "Endpoint has halted");
    default: break;
    }
}

void inproc_usbdevice::receiveBulkPacket(uint8_t endpoint, std::vector<unsigned char>& data, unsigned int timeoutMs) {
    requireBulkPath("Receive Bulk packet is not supported for LibUSB HID devices");
    if (!m_configured) fail(devmgr_exception::ERR_NO_CONFIGURATION, "no current configuration set");
    const endpoint_desc* e = m_probe->desc().findEndpoint(endpoint);
    // An endpoint unknown to the descriptor still reads, with 64 bytes as the overflow limit.
    uint16_t size = e ? e->max_packet : 64;
    bytes got;
    auto r = m_probe->take(channel::bulk(endpoint), got, deadlineAfter(timeoutMs));
    switch (r) {
    case virtual_probe::result::gone: fail(devmgr_exception::ERR_NO_DEVICE, "Device is no longer connected");
    case virtual_probe::result::stall: fail(devmgr_exception::ERR_PIPE, "Endpoint has halted");
    case virtual_probe::result::empty: fail(devmgr_exception::ERR_TIMEOUT, "Timeout in receiveBuildPacket()");
    case virtual_probe::result::data: break;
    }
    // A 70-byte packet on a 64-byte endpoint fails with ERR_OVERFLOW and leaves data as it was.
    if (got.size() > size) fail(devmgr_exception::ERR_OVERFLOW, "Endpoint data overflowed");
    // As the libusb object: only the bytes that arrived.
    data = std::move(got);
}

void inproc_usbdevice::controlPacket(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                     std::vector<unsigned char>& data, unsigned int timeoutMs) {
    requireBulkPath("Control Packet is not supported for LibUSB HID devices");
    if (!m_configured) fail(devmgr_exception::ERR_NO_CONFIGURATION, "No current configuration set");
    // The length is 64 for an empty buffer, otherwise the buffer size capped at 64: a 10-byte
    // buffer gives 10, a 100-byte buffer gives 64. For an OUT request the first length bytes are
    // sent.
    setup_packet s{requestType, request, value, index, uint16_t(data.empty() ? 64 : std::min<size_t>(data.size(), 64))};
    bytes out = s.in() ? bytes{} : bytes(data.begin(), data.begin() + s.length);
    control_result r = m_probe->control(s, out);
    auto waited = std::chrono::milliseconds(timeoutMs);
    // A missing answer, or a delay longer than the time-out, costs the scaled time-out and then
    // fails. A shorter delay is slept in full, unscaled: a 50 ms delay with a 20 ms time-out
    // fails, while a 10 ms delay waits 10 ms.
    if (r.no_answer || r.delay > waited) {
        std::this_thread::sleep_for(window(timeoutMs));
        fail(devmgr_exception::ERR_TIMEOUT, "Timeout sending control packet");
    }
    if (r.delay.count()) std::this_thread::sleep_for(r.delay);
    if (r.disconnect)
        fail(devmgr_exception::ERR_NO_DEVICE, "Device is no longer connected - cannot send control packet");
    if (r.stall) fail(devmgr_exception::ERR_PIPE, "Endpoint has halted - cannot send control packet");
    // An IN request returns the reply as it came. An OUT request cuts the buffer to the sent
    // length, so a 100-byte buffer comes back with 64 bytes.
    if (s.in()) data = r.data;
    else data.resize(s.length);
}

void inproc_usbdevice::setConfiguration(uint8_t configuration) {
    requireBulkPath("Set Configuration is not supported for LibUSB HID devices");
    // Only configuration 1 is valid. A disconnected probe then fails as a claim error naming the
    // interface.
    if (configuration != 1)
        fail(devmgr_exception::ERR_INVALID_VALUE, "Configuration requested in setConfiguration call is not valid");
    if (!m_probe->connected())
        fail(devmgr_exception::ERR_CLAIM, "libusb_deviceobj: Could not claim interface: " + std::to_string(m_iface.number));
    m_configured = true;
}

std::string inproc_usbdevice::getName() const { return isHid() ? "hidapi" : ""; }

std::string inproc_usbdevice::getDescription() const {
    if (isHid()) return {};
    // HID interfaces give an empty description; bulk ones always throw.
    fail(devmgr_exception::ERR_NOT_SUPPORTED, "getDescription is not supported by libusb device manager");
}

bool inproc_usbdevice::hasEndpoint(uint8_t endpoint) { return m_probe->desc().findEndpoint(endpoint) != nullptr; }

uint16_t inproc_usbdevice::getEndpointMaxPacketSize(uint8_t endpoint) const {
    // HID endpoints always report 64 bytes; an unknown bulk endpoint reports 0.
    if (isHid()) return 64;
    const endpoint_desc* e = m_probe->desc().findEndpoint(endpoint);
    return e ? e->max_packet : 0;
}

int inproc_usbdevice::getSpeed() const {
    if (isHid()) return 0;
    fail(devmgr_exception::ERR_NOT_SUPPORTED, "getSpeed is not supported by libusb device manager");
}

void inproc_usbdevice::resetEndpoint(uint8_t endpoint) {
    requireBulkPath("Reset Endpoint is not supported for LibUSB HID devices");
    if (!m_probe->connected())
        fail(devmgr_exception::ERR_NO_DEVICE, "Device is no longer connected - cannot send control packet");
    // The halt is cleared on the probe itself, so a stalled endpoint can transfer again.
    m_probe->clearHalt(endpoint);
}

std::shared_ptr<morvane::devices::hiddevice> inproc_usbdevice::getHIDDevice() {
    if (!isHid()) fail(devmgr_exception::ERR_NOT_SUPPORTED, "getHIDDevice is not supported by libusb device manager");
    return m_hid;
}

inproc_hiddevice::inproc_hiddevice(std::shared_ptr<virtual_probe> probe, uint8_t interface_number)
    : m_probe(std::move(probe)), m_iface(interface_number) {}

void inproc_hiddevice::open() {
    // A second open fails, and so does opening a probe that has left, with the text hidapi gives
    // for a missing path.
    if (m_open) fail(devmgr_exception::ERR_OPEN_STATE, "hid usb device already open");
    if (!m_probe->connected())
        fail(devmgr_exception::ERR_COMMAND_FAILED, "Cannot open Hid device with the path: " +
                                                       inprocHidLocation(m_probe->desc(), m_iface) +
                                                       " Err = 2, No such file or directory");
    m_open = true;
}

void inproc_hiddevice::close() {
    // Closing twice is an error here, unlike the bulk close.
    if (!m_open) fail(devmgr_exception::ERR_OPEN_STATE, "hid usb device already closed");
    m_open = false;
}

bool inproc_hiddevice::isOpen() const { return m_open; }

void inproc_hiddevice::writeReport(const std::vector<unsigned char>& data, unsigned int) {
    if (!m_open) fail(devmgr_exception::ERR_NOT_OPEN, "Hid device is not open");
    // Writes are padded to 64 bytes: a 3-byte report goes out as those 3 bytes and 61 zeros. More
    // than 64 bytes fails, and so does a write the probe refuses.
    if (data.size() > 64) fail(devmgr_exception::ERR_NOT_OPEN, "writeReport > 64 bytes");
    bytes report(64, 0);
    std::copy(data.begin(), data.end(), report.begin());
    if (!m_probe->hidWrite(m_iface, report)) fail(devmgr_exception::ERR_NOT_OPEN, "Hid write error");
}

bool inproc_hiddevice::readReport(std::vector<unsigned char>& data, unsigned int timeoutMs) {
    if (!m_open) fail(devmgr_exception::ERR_NOT_OPEN, "Hid device is not open");
    bytes got;
    auto r = m_probe->take(channel::hid(m_iface), got, deadlineAfter(timeoutMs));
    // Only a departed probe throws. A stall or time-out returns false after data is set to 64
    // zeros.
    if (r == virtual_probe::result::gone) fail(devmgr_exception::ERR_NOT_OPEN, "Hid read error");
    data.assign(64, 0);
    // A time-out (or a report stalled away) reads as 64 zero bytes and no report, as from hidraw.
    if (r != virtual_probe::result::data) return false;
    // A report longer than 64 bytes is cut to 64; a shorter one stays zero-padded.
    std::copy(got.begin(), got.begin() + std::min<size_t>(got.size(), 64), data.begin());
    return true;
}

bool inproc_hiddevice::readReportNonBlocking(std::vector<unsigned char>& data) {
    if (!m_open) fail(devmgr_exception::ERR_NOT_OPEN, "Hid device is not open");
    bytes got;
    // No waiting. Unlike readReport, a report comes back at its own length without padding, and
    // data is left untouched when none is queued.
    auto r = m_probe->tryTake(channel::hid(m_iface), got);
    if (r == virtual_probe::result::gone) fail(devmgr_exception::ERR_NOT_OPEN, "Hid read error");
    if (r != virtual_probe::result::data) return false;
    data = got;
    return true;
}

}  // namespace pavix_bench
