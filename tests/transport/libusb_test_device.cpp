/*
 * Wraps one libusb device handle as a usbdevice for bench tests. open() finds the first device
 * with the stored VID and PID and, if the constructor asked for it, claims the interface at once;
 * otherwise setConfiguration() claims it later. The bulk calls refuse to run until the interface
 * is claimed. Every libusb return code goes through check(), which turns a negative code into a
 * devmgr_exception. close() and the destructor release the interface only when it was claimed,
 * then close the handle.
 */
#include "libusb_test_device.h"

#include "DeviceMgr/api/devmgr_exception.h"

#include <string>

using morvane::devicemgrapi::devmgr_exception;

namespace transport_test {

libusb_test_device::libusb_test_device(libusb_context* ctx, uint16_t vid, uint16_t pid, int iface, bool claimOnOpen)
    : m_ctx(ctx), m_vid(vid), m_pid(pid), m_iface(iface), m_claim_on_open(claimOnOpen) {}

// Releasing needs the handle, so it comes before libusb_close; a handle that was never claimed is
// only closed.
libusb_test_device::~libusb_test_device() {
    if (m_handle) {
        if (m_claimed) libusb_release_interface(m_handle, m_iface);
        libusb_close(m_handle);
    }
}

// Non-negative codes, such as success or a byte count, return at once, and every negative one
// throws. Four libusb errors map to their own codes and all others become ERR_IO. The text is
// `what` plus libusb's error name, so a timed-out read gives "bulk in: " followed by that name.
void libusb_test_device::check(int rc, const char* what) const {
    if (rc >= 0) return;
    devmgr_exception::ErrorCode code = devmgr_exception::ERR_IO;
    switch (rc) {
    case LIBUSB_ERROR_TIMEOUT: code = devmgr_exception::ERR_TIMEOUT; break;
    case LIBUSB_ERROR_PIPE: code = devmgr_exception::ERR_PIPE; break;
    case LIBUSB_ERROR_NO_DEVICE: code = devmgr_exception::ERR_NO_DEVICE; break;
    case LIBUSB_ERROR_OVERFLOW: code = devmgr_exception::ERR_OVERFLOW; break;
    default: break;
    }
    throw devmgr_exception(code, std::string(what) + ": " + libusb_error_name(rc));
}

void libusb_test_device::open() {
    // A second open() throws and leaves the first handle in place.
    if (m_handle) throw devmgr_exception(devmgr_exception::ERR_OPEN_STATE, "usb device already open");
    m_handle = libusb_open_device_with_vid_pid(m_ctx, m_vid, m_pid);
    if (!m_handle) throw devmgr_exception(devmgr_exception::ERR_NO_DEVICE, "device not found");
    if (!m_claim_on_open) return;
    const int rc = libusb_claim_interface(m_handle, m_iface);
    // The handle is closed and nulled before check() throws, so isOpen() reports false and
    // m_claimed stays false.
    if (rc < 0) {
        libusb_close(m_handle);
        m_handle = nullptr;
        check(rc, "claim");
    }
    m_claimed = true;
}

void libusb_test_device::close() {
    if (!m_handle) throw devmgr_exception(devmgr_exception::ERR_OPEN_STATE, "usb device already closed");
    if (m_claimed) libusb_release_interface(m_handle, m_iface);
    m_claimed = false;
    libusb_close(m_handle);
    m_handle = nullptr;
}

// The configuration number is ignored; claiming the interface is what the bulk calls need.
void libusb_test_device::setConfiguration(uint8_t) {
    if (!m_handle) throw devmgr_exception(devmgr_exception::ERR_NOT_OPEN, "not open");
    check(libusb_claim_interface(m_handle, m_iface), "claim");
    m_claimed = true;
}

void libusb_test_device::sendBulkPacket(uint8_t endpoint, const std::vector<unsigned char>& data,
                                        unsigned int timeoutMs) {
    if (!m_claimed) throw devmgr_exception(devmgr_exception::ERR_NO_CONFIGURATION, "no current configuration set");
    // libusb_bulk_transfer takes a non-const buffer, so the const input is copied first.
    std::vector<unsigned char> copy(data);
    int done = 0;
    check(libusb_bulk_transfer(m_handle, endpoint, copy.data(), int(copy.size()), &done, timeoutMs), "bulk out");
}

void libusb_test_device::receiveBulkPacket(uint8_t endpoint, std::vector<unsigned char>& data,
                                           unsigned int timeoutMs) {
    if (!m_claimed) throw devmgr_exception(devmgr_exception::ERR_NO_CONFIGURATION, "no current configuration set");
    // The buffer is sized to 64 bytes, the packet size getEndpointMaxPacketSize() reports, before
    // libusb fills it.
    data.assign(64, 0);
    int done = 0;
    check(libusb_bulk_transfer(m_handle, endpoint, data.data(), int(data.size()), &done, timeoutMs), "bulk in");
}

void libusb_test_device::controlPacket(uint8_t, uint8_t, uint16_t, uint16_t, std::vector<unsigned char>&,
                                       unsigned int) {
    throw devmgr_exception(devmgr_exception::ERR_NOT_SUPPORTED, "not in this test device");
}

void libusb_test_device::resetEndpoint(uint8_t endpoint) { check(libusb_clear_halt(m_handle, endpoint), "clear halt"); }

std::shared_ptr<morvane::devices::hiddevice> libusb_test_device::getHIDDevice() {
    throw devmgr_exception(devmgr_exception::ERR_NOT_SUPPORTED, "getHIDDevice is not supported by libusb device manager");
}

}  // namespace transport_test
