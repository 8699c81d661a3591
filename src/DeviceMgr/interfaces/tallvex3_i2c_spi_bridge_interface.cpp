/*
 * Drives a third-generation probe's I2C and SPI masters by sending command packets through the USB
 * transport of its tallvex_common device and checking each answer's status byte and length.
 * Capabilities are read once on attach and fix which protocols, I2C clocks, SPI frequencies and
 * slave-select lines the other calls accept. Direct transfers split data through inPackets; packet
 * data sizes depend on the kind and on whether the packet opens the transaction. A batch of I2C
 * commands can also be built in m_buffer with i2cInitExecuteBuffer and i2cAppendBufferData.
 * i2cSendBufferData then runs it in one exchange and splits the answer by m_lengths.
 */
#include "DeviceMgr/interfaces/tallvex3_i2c_spi_bridge_interface.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/devices/tallvex_common.h"
#include "DeviceMgr/interfaces/usb_transport.h"
#include "Logger/format.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace morvane::devices {

using devicemgrapi::devmgr_exception;
using devicemgrapi::i2c_no_start;
using devicemgrapi::i2c_start;
using devicemgrapi::i2c_stop;
using devicemgrapi::i2c_write;
using devicemgrapi::Mode_I2C;
using devicemgrapi::Mode_SPI;

namespace {

// Command codes sent in byte 0 of each request; answers carry their status in byte 1.
constexpr unsigned char kCapabilities = 0x90;
constexpr unsigned char kSpeed = 0x86;
constexpr unsigned char kRestart = 0x87;
constexpr unsigned char kI2c = 0x88;
constexpr unsigned char kSpi = 0x89;
constexpr unsigned char kBuffer = 0x7F;

// Size of a write or SPI request, which is zero-padded to it, and the limit on a command batch.
constexpr size_t kPacket = 64;
// Data bytes per packet. One under what a packet holds for the I2C reads; the probe's limits.
constexpr size_t kReadStart = 60;
constexpr size_t kReadMore = 61;
// Each size keeps a packet at 63 bytes. A write opens with 4 head bytes plus 59 data and continues
// with 3 plus 60. A read's answer has 3 plus 60, then 2 plus 61.
constexpr size_t kWriteStart = 59;
constexpr size_t kWriteMore = 60;
constexpr size_t kSpiChunk = 60;

// The index is both the bit in the capability answer's clock mask and the value setSpeed sends for
// I2C: 400000 is index 2 and bit 2.
constexpr unsigned int kI2cClocks[] = {50000, 100000, 400000, 1000000};

// Command names used only in error texts.
const char* const kCapsName = "Probe info/capabilities (0x90)";
const char* const kSetSpeedName = "Set Interface Speed (0x86)";
const char* const kGetSpeedName = "Get Interface Speed (0x86)";
const char* const kRestartName = "Restart I2C Master (0x87)";
const char* const kReadStartName = "I2C Read Transaction with Start / Restart (0x88)";
const char* const kReadMoreName = "I2C Read Transaction Continuation (no Start or Restart) (0x88)";
const char* const kWriteStartName = "I2C Write Transaction with Start / Restart (0x88)";
const char* const kWriteMoreName = "I2C Write Transaction Continuation (no Start or Restart) (0x88)";
const char* const kSpiName = "SPI Data Transfer (0x89)";

devmgr_exception badResponse(const std::string& text) {
    return devmgr_exception(devmgr_exception::ERR_BAD_RESPONSE, text);
}

// An answer shorter than the bytes it must carry: the probe's endpoint or firmware cut it.
void requireBytes(const std::vector<unsigned char>& resp, size_t n, const char* name) {
    if (resp.size() < n)
        throw badResponse(logger::fmt("Response to '{1}' command is too short. Received = {2} bytes, expected = {3}",
                                      name, resp.size(), n));
}

// Byte 1 of every answer; anything but 0 is a refusal.
void requireSuccess(const std::vector<unsigned char>& resp, const char* name) {
    // The status byte must exist before it is read, so an empty answer is reported as too short
    // rather than read out of range.
    requireBytes(resp, 2, name);
    if (resp[1] != 0)
        throw devmgr_exception(devmgr_exception::ERR_COMMAND_FAILED,
                               logger::fmt(std::string("No SUCCESS response to '") + name +
                                               "' command. Response = 0x{1,num=hex}",
                                           static_cast<unsigned int>(resp[1])));
}

// Optional capability bytes past the end of a short answer read as 0.
unsigned char byteAt(const std::vector<unsigned char>& v, size_t i) { return i < v.size() ? v[i] : 0; }

// Little-endian: bytes 0x40, 0x42, 0x0F, 0x00 give 1000000, and bytes past the end count as 0.
uint32_t le32(const std::vector<unsigned char>& v, size_t i) {
    return static_cast<uint32_t>(byteAt(v, i)) | static_cast<uint32_t>(byteAt(v, i + 1)) << 8 |
           static_cast<uint32_t>(byteAt(v, i + 2)) << 16 | static_cast<uint32_t>(byteAt(v, i + 3)) << 24;
}

std::string listText(const std::vector<unsigned char>& values) {
    std::string s;
    for (unsigned char v : values) s += std::to_string(static_cast<unsigned int>(v)) + " ";
    return s;
}

// Checks every acknowledge in [from, to) for non-zero; an empty range counts as acknowledged.
bool allAcknowledged(const std::vector<unsigned char>& acks, size_t from, size_t to) {
    return std::all_of(acks.begin() + static_cast<long>(from), acks.begin() + static_cast<long>(to),
                       [](unsigned char a) { return a != 0; });
}

}  // namespace

// m_device is null unless the parent is a tallvex_common; transport() turns that into
// ERR_MALFORMED_DEVICE on first use.
tallvex3_i2c_spi_bridge_interface::tallvex3_i2c_spi_bridge_interface(devicemgrapi::hardware_device_api* parent,
                                                                     unsigned short index)
    : tallvex_i2c_spi_bridge_interface(parent, index, "Tallvex 3 I2C Interface"),
      m_device(dynamic_cast<tallvex_common*>(parent)) {}

tallvex3_i2c_spi_bridge_interface::~tallvex3_i2c_spi_bridge_interface() = default;

void tallvex3_i2c_spi_bridge_interface::attach() {
    // m_caps_read is set only when getHwParams completes, so a failed capability read is tried
    // again on the next attach.
    if (!m_caps_read) getHwParams();
}

bool tallvex3_i2c_spi_bridge_interface::isI2cSupported() { return m_i2c_supported; }

bool tallvex3_i2c_spi_bridge_interface::isSpiSupported() { return m_spi_supported; }

std::vector<unsigned int>& tallvex3_i2c_spi_bridge_interface::getI2cFreqs() { return m_i2c_freqs; }

std::vector<unsigned int>& tallvex3_i2c_spi_bridge_interface::getSpiFreqs() {
    // The I2C list needs no such check: after a capability read without I2C it is empty.
    requireSpi();
    return m_spi_freqs;
}

usb_transport& tallvex3_i2c_spi_bridge_interface::transport() {
    if (!m_device || !m_device->getTransport())
        throw devmgr_exception(devmgr_exception::ERR_MALFORMED_DEVICE,
                               "Tallvex 3 I2C Interface: the device is not a Tallvex probe");
    return *m_device->getTransport();
}

void tallvex3_i2c_spi_bridge_interface::requireI2c() const {
    if (!m_i2c_supported)
        throw devmgr_exception(devmgr_exception::ERR_PROTOCOL_NOT_SUPPORTED, "I2C protocol is not supported");
}

void tallvex3_i2c_spi_bridge_interface::requireSpi() const {
    if (!m_spi_supported)
        throw devmgr_exception(devmgr_exception::ERR_PROTOCOL_NOT_SUPPORTED, "SPI protocol is not supported");
}

void tallvex3_i2c_spi_bridge_interface::getHwParams() {
    // Answer layout used below: byte 2 holds capability bits (bit 0 I2C, bit 1 SPI), byte 4 the
    // I2C clock mask, bytes 5 to 12 two little-endian SPI frequencies and byte 13 the slave-select
    // mask.
    std::vector<unsigned char> buf{kCapabilities};
    transport().transmitDataResponseCheck(buf, buf, false, true);
    requireSuccess(buf, kCapsName);

    // Missing bytes read as 0, so a short answer simply offers nothing in its absent fields.
    const unsigned char caps = byteAt(buf, 2);
    std::vector<unsigned int> i2cFreqs;
    bool i2c = false;
    if (caps & 0x01) {
        const unsigned char clocks = byteAt(buf, 4);
        // Example: a clock mask of 0x06 offers 100000 and 400000.
        for (unsigned int bit = 0; bit < 4; ++bit)
            if (clocks & (1u << bit)) i2cFreqs.push_back(kI2cClocks[bit]);
        if (i2cFreqs.empty())
            throw devmgr_exception(devmgr_exception::ERR_COMMAND_FAILED,
                                   "No I2C frequncies available in 'Probe info/capabilities (0x90)' command");
        i2c = true;
    }

    std::vector<unsigned char> lines;
    std::vector<unsigned int> spiFreqs;
    unsigned char ssByte = 0;
    bool spi = false;
    unsigned int major = 0, minor = 0, build = 0;
    // m_device is non-null here: transport() above throws otherwise.
    m_device->getFwVersion(major, minor, build);
    // Firmware 1.0 announces an SPI master it does not have.
    if (!(major == 1 && minor == 0) && (caps & 0x02)) {
        const unsigned char mask = byteAt(buf, 13);
        for (unsigned int n = 0; n < 8; ++n)
            if (mask & (1u << n)) lines.push_back(static_cast<unsigned char>(n));
        if (lines.empty())
            throw devmgr_exception(devmgr_exception::ERR_COMMAND_FAILED,
                                   "No SPI Slave Select available in 'Probe info/capabilities (0x90)' command");
        ssByte = static_cast<unsigned char>(1u << lines.front());
        spiFreqs = {le32(buf, 5), le32(buf, 9)};
        spi = true;
    }

    // Committed only after every check has passed, so a throw above leaves the previous
    // capabilities in place.
    m_i2c_freqs = std::move(i2cFreqs);
    m_i2c_supported = i2c;
    m_ss_lines = std::move(lines);
    m_spi_freqs = std::move(spiFreqs);
    m_ss_byte = ssByte;
    m_spi_supported = spi;
    m_caps_read = true;
}

void tallvex3_i2c_spi_bridge_interface::setSpeed(I2C_SPI_Mode mode, unsigned int value, unsigned char bitOrder,
                                                 unsigned char spiMode) {
    // SPI config byte: mode in bits 1 and 2, bit order in bit 0, so mode 3 with order 1 gives
    // 0x07; I2C sends 0.
    const unsigned char config =
        mode == Mode_SPI ? static_cast<unsigned char>(((spiMode * 2) & 0x06) | (bitOrder & 0x01)) : 0;
    // Byte 1 is 0 here and 1 in getSpeed. The value follows little-endian in bytes 3 to 6: the
    // kI2cClocks index for I2C, the frequency in Hz for SPI.
    std::vector<unsigned char> buf{kSpeed,
                                   0x00,
                                   static_cast<unsigned char>(mode),
                                   static_cast<unsigned char>(value),
                                   static_cast<unsigned char>(value >> 8),
                                   static_cast<unsigned char>(value >> 16),
                                   static_cast<unsigned char>(value >> 24),
                                   config};
    transport().transmitDataResponseCheck(buf, buf, false, true);
    requireSuccess(buf, kSetSpeedName);
}

void tallvex3_i2c_spi_bridge_interface::getSpeed(I2C_SPI_Mode mode, unsigned int& value, unsigned char& bitOrder,
                                                 unsigned char& spiMode) {
    std::vector<unsigned char> buf{kSpeed, 0x01, static_cast<unsigned char>(mode)};
    transport().transmitDataResponseCheck(buf, buf, false, true);
    requireSuccess(buf, kGetSpeedName);
    // The value sits in bytes 2 to 5 and the SPI config in byte 6, so seven bytes are needed even
    // for I2C.
    requireBytes(buf, 7, kGetSpeedName);
    value = le32(buf, 2);
    if (mode == Mode_SPI) {
        bitOrder = buf[6] & 0x01;
        spiMode = (buf[6] >> 1) & 0x03;
    }
}

void tallvex3_i2c_spi_bridge_interface::setI2cFreq(unsigned int hz) {
    requireI2c();
    if (std::find(m_i2c_freqs.begin(), m_i2c_freqs.end(), hz) == m_i2c_freqs.end())
        unsupportedI2cFrequency(hz, m_i2c_freqs);
    const auto* it = std::find(std::begin(kI2cClocks), std::end(kI2cClocks), hz);
    if (it == std::end(kI2cClocks))
        throw devmgr_exception(devmgr_exception::ERR_UNSUPPORTED_VALUE, "Requested Invalid frequency.");
    // Sends the index, not Hz: 1000000 goes out as 3.
    setSpeed(Mode_I2C, static_cast<unsigned int>(it - std::begin(kI2cClocks)), 0, 0);
}

unsigned int tallvex3_i2c_spi_bridge_interface::getCurrentI2cFreq() {
    requireI2c();
    unsigned int index = 0;
    unsigned char order = 0, mode = 0;
    getSpeed(Mode_I2C, index, order, mode);
    // The probe answers with an index, and anything past the four-entry table is a bad response.
    if (index >= 4) throw badResponse("Returned unsupported I2C frequency");
    return kI2cClocks[index];
}

unsigned int tallvex3_i2c_spi_bridge_interface::getCurrentSpiFreq() {
    requireSpi();
    unsigned int hz = 0;
    unsigned char order = 0, mode = 0;
    getSpeed(Mode_SPI, hz, order, mode);
    return hz;
}

unsigned char tallvex3_i2c_spi_bridge_interface::getSpiBitOrder() {
    requireSpi();
    unsigned int hz = 0;
    unsigned char order = 0, mode = 0;
    getSpeed(Mode_SPI, hz, order, mode);
    return order;
}

unsigned char tallvex3_i2c_spi_bridge_interface::getSpiMode() {
    requireSpi();
    unsigned int hz = 0;
    unsigned char order = 0, mode = 0;
    getSpeed(Mode_SPI, hz, order, mode);
    return mode;
}

void tallvex3_i2c_spi_bridge_interface::setSpiFreq(unsigned int hz) {
    requireSpi();
    unsigned int old = 0;
    unsigned char order = 0, mode = 0;
    // Read-modify-write: the current bit order and mode go back unchanged with the new frequency,
    // costing two exchanges per call.
    getSpeed(Mode_SPI, old, order, mode);
    setSpeed(Mode_SPI, hz, order, mode);
}

void tallvex3_i2c_spi_bridge_interface::setSpiBitOrder(unsigned char order) {
    requireSpi();
    if (order > 1)
        throw devmgr_exception(
            devmgr_exception::ERR_UNSUPPORTED_VALUE,
            logger::fmt("Requested SPI Bit Order '{1}' is not supported. (Supported values are '0' and '1'",
                        static_cast<unsigned int>(order)));
    unsigned int hz = 0;
    unsigned char oldOrder = 0, mode = 0;
    // The frequency and mode are resent as read; setSpiMode below does the same with frequency and
    // bit order.
    getSpeed(Mode_SPI, hz, oldOrder, mode);
    setSpeed(Mode_SPI, hz, order, mode);
}

void tallvex3_i2c_spi_bridge_interface::setSpiMode(unsigned char mode) {
    requireSpi();
    if (mode > 3)
        throw devmgr_exception(
            devmgr_exception::ERR_UNSUPPORTED_VALUE,
            logger::fmt("Requested SPI Mode '{1}' is not supported. (Supported modes are in the range '0 - 3'",
                        static_cast<unsigned int>(mode)));
    unsigned int hz = 0;
    unsigned char order = 0, oldMode = 0;
    getSpeed(Mode_SPI, hz, order, oldMode);
    setSpeed(Mode_SPI, hz, order, mode);
}

void tallvex3_i2c_spi_bridge_interface::setSpiSS(unsigned char line) {
    requireSpi();
    if (std::find(m_ss_lines.begin(), m_ss_lines.end(), line) == m_ss_lines.end())
        throw devmgr_exception(devmgr_exception::ERR_UNSUPPORTED_VALUE,
                               logger::fmt("Requested Slave Select '{1}' is not supported by this device. "
                                           "(Supported Slave Selects: {2})",
                                           static_cast<unsigned int>(line), listText(m_ss_lines)));
    // The probe takes a mask, as the first offered line is sent after enable().
    m_ss_byte = static_cast<unsigned char>(1u << line);
}

void tallvex3_i2c_spi_bridge_interface::restartI2cMaster() {
    requireI2c();
    std::vector<unsigned char> buf{kRestart};
    transport().transmitDataResponseCheck(buf, buf, false, true);
    requireSuccess(buf, kRestartName);
}

void tallvex3_i2c_spi_bridge_interface::i2cReadData(i2c_start_condition start, i2c_stop_condition stop,
                                                    unsigned char address, std::vector<unsigned char>& data,
                                                    bool& ack) {
    requireI2c();
    // Fetched once, so a device without a transport fails before any packet is built.
    usb_transport& t = transport();
    std::vector<unsigned char> buf;
    inPackets(start != i2c_no_start, data.size(), kReadStart, kReadMore, ack,
              [&](size_t at, size_t n, bool opening, bool last) {
                  if (opening) {
                      // 0x20 marks a read, as in i2cAppendBufferData. Bit 0 is set for any start
                      // but i2c_start, and bit 1 carries a stop on the last packet only.
                      unsigned char flags = 0x20;
                      if (start != i2c_start) flags |= 0x01;
                      if (stop == i2c_stop && last) flags |= 0x02;
                      buf = {kI2c, flags, static_cast<unsigned char>(n), static_cast<unsigned char>(address & 0x7F)};
                      t.transmitDataResponseCheck(buf, buf, true, false);
                      requireSuccess(buf, kReadStartName);
                      requireBytes(buf, 3, kReadStartName);
                      // Bit 0 of answer byte 2 is the address acknowledge. Data follow from byte 3
                      // only when it is set, so a refused address neither reads data nor throws.
                      const bool acked = (buf[2] & 0x01) != 0;
                      if (acked) {
                          requireBytes(buf, 3 + n, kReadStartName);
                          std::copy_n(buf.begin() + 3, n, data.begin());
                      }
                      ack = acked;
                      return ack;
                  }
                  // Continuations use 0x40 with the stop bit at 0x08, and their answer carries
                  // data from byte 2.
                  unsigned char flags = 0x40;
                  if (stop == i2c_stop && last) flags |= 0x08;
                  buf = {kI2c, flags, static_cast<unsigned char>(n)};
                  t.transmitDataResponseCheck(buf, buf, true, false);
                  requireSuccess(buf, kReadMoreName);
                  requireBytes(buf, 2 + n, kReadMoreName);
                  std::copy_n(buf.begin() + 2, n, data.begin() + static_cast<long>(at));
                  return true;
              });
}

void tallvex3_i2c_spi_bridge_interface::i2cSendData(i2c_start_condition start, i2c_stop_condition stop,
                                                    unsigned char address, std::vector<unsigned char>& data,
                                                    bool& ack, std::vector<unsigned char>& acks) {
    requireI2c();
    usb_transport& t = transport();
    // Earlier contents must not pass for acknowledges of bytes this call never wrote.
    acks.assign(data.size(), 0);
    std::vector<unsigned char> buf;
    // A refused byte ends the transaction on the probe's side: nothing more to send.
    inPackets(start != i2c_no_start, data.size(), kWriteStart, kWriteMore, ack,
              [&](size_t at, size_t n, bool opening, bool last) {
                  // The request is zero-padded to a full packet each time, so no data of an
                  // earlier packet remain.
                  buf.assign(kPacket, 0);
                  buf[0] = kI2c;
                  if (opening) {
                      unsigned char flags = 0x10;
                      if (start != i2c_start) flags |= 0x01;
                      if (stop == i2c_stop && last) flags |= 0x02;
                      buf[1] = flags;
                      buf[2] = static_cast<unsigned char>(n);
                      buf[3] = address & 0x7F;
                      std::copy_n(data.begin(), n, buf.begin() + 4);
                      t.transmitDataResponseCheck(buf, buf, true, false);
                      requireSuccess(buf, kWriteStartName);
                      requireBytes(buf, 3, kWriteStartName);
                      const bool acked = (buf[2] & 0x01) != 0;
                      if (acked) {
                          requireBytes(buf, 3 + n, kWriteStartName);
                          std::copy_n(buf.begin() + 3, n, acks.begin());
                      }
                      ack = acked;
                      // Unlike the second-generation bridge, every byte of the packet must be
                      // acknowledged for the write to go on.
                      return acked && allAcknowledged(acks, 0, n);
                  }
                  unsigned char flags = 0x30;
                  if (stop == i2c_stop && last) flags |= 0x08;
                  buf[1] = flags;
                  buf[2] = static_cast<unsigned char>(n);
                  std::copy_n(data.begin() + static_cast<long>(at), n, buf.begin() + 3);
                  t.transmitDataResponseCheck(buf, buf, true, false);
                  requireSuccess(buf, kWriteMoreName);
                  requireBytes(buf, 2 + n, kWriteMoreName);
                  // Per-byte acknowledges come back from byte 2 in a continuation and from byte 3
                  // in the opening answer.
                  std::copy_n(buf.begin() + 2, n, acks.begin() + static_cast<long>(at));
                  return allAcknowledged(acks, at, at + n);
              });
}

void tallvex3_i2c_spi_bridge_interface::spiTransferData(bool first, bool last, std::vector<unsigned char>& out,
                                                        std::vector<unsigned char>& in) {
    requireSpi();
    usb_transport& t = transport();
    // in matches out in length; each packet's answer lands at the same offset as its request data.
    in.resize(out.size());
    std::vector<unsigned char> buf;
    // Example: 130 bytes with first and last true go as 60, 60 and 10, with 0x02 on the first
    // packet and 0x08 on the third only.
    inPackets(false, out.size(), kSpiChunk, kSpiChunk, true, [&](size_t at, size_t n, bool, bool end) {
        unsigned char flags = 0;
        if (first && at == 0) flags |= 0x02;
        if (last && end) flags |= 0x08;
        buf.assign(kPacket, 0);
        buf[0] = kSpi;
        buf[1] = static_cast<unsigned char>(n);
        // The select mask chosen at the capability read or by setSpiSS.
        buf[2] = m_ss_byte;
        buf[3] = flags;
        std::copy_n(out.begin() + static_cast<long>(at), n, buf.begin() + 4);
        t.transmitDataResponseCheck(buf, buf, false, false);
        requireSuccess(buf, kSpiName);
        requireBytes(buf, 2 + n, kSpiName);
        std::copy_n(buf.begin() + 2, n, in.begin() + static_cast<long>(at));
        return true;
    });
}

void tallvex3_i2c_spi_bridge_interface::i2cInitExecuteBuffer() {
    // Batch layout: byte 0 is the batch code and byte 1 the command count. Each command then adds
    // its code, flags, length, address and data. m_lengths keeps each length for splitting the
    // answer.
    m_lengths.clear();
    m_buffer.clear();
    m_buffer.reserve(kPacket);
    m_buffer.push_back(kBuffer);
    m_buffer.push_back(0x00);
}

unsigned long tallvex3_i2c_spi_bridge_interface::i2cGetCurrentBufferSize() { return m_buffer.size(); }

// The count of appended commands, or 0 when the buffer was never started.
unsigned char tallvex3_i2c_spi_bridge_interface::getIndex() const { return m_buffer.size() > 1 ? m_buffer[1] : 0; }

void tallvex3_i2c_spi_bridge_interface::setIndex() {
    // Starts the buffer if needed, so byte 1 exists before it is counted up.
    if (m_buffer.size() < 2) i2cInitExecuteBuffer();
    ++m_buffer[1];
}

void tallvex3_i2c_spi_bridge_interface::i2cAppendBufferData(i2c_read_write_condition rw, i2c_start_condition start,
                                                            i2c_stop_condition stop, unsigned char address,
                                                            std::vector<unsigned char>& data) {
    requireI2c();
    // The size is checked before any change, so a refused append leaves the buffer as it was.
    // Example: an empty buffer takes 2 + 4 + 58 = 64 bytes, while 59 data bytes throw
    // ERR_BUFFER_SIZE.
    const bool fresh = m_buffer.size() < 2;
    if ((fresh ? 2 : m_buffer.size()) + 4 + data.size() > kPacket)
        throw devmgr_exception(devmgr_exception::ERR_BUFFER_SIZE,
                               "Data buffer is too big to fit into i2c transaction buffer");
    if (fresh) i2cInitExecuteBuffer();
    // 0x10 for a write and 0x20 for a read, with the same start bit as the direct opening packets;
    // the stop bit applies to this command as given.
    unsigned char flags = rw == i2c_write ? 0x10 : 0x20;
    if (start != i2c_start) flags |= 0x01;
    if (stop == i2c_stop) flags |= 0x02;
    setIndex();
    m_buffer.push_back(kI2c);
    m_buffer.push_back(flags);
    m_buffer.push_back(static_cast<unsigned char>(data.size()));
    m_buffer.push_back(address);
    m_buffer.insert(m_buffer.end(), data.begin(), data.end());
    // Recorded for reads and writes alike; i2cSendBufferData expects that many answer bytes for
    // each command.
    m_lengths.push_back(static_cast<unsigned char>(data.size()));
}

void tallvex3_i2c_spi_bridge_interface::i2cSendBufferData(std::vector<unsigned char>& out) {
    requireI2c();
    if (!m_buffer.empty() && m_buffer[0] != kBuffer)
        throw badResponse(logger::fmt(
            "ExecuteCommand buffer is not formed correctly. No 0x7F in request byte[0]. Request = 0x{1,num=hex}",
            static_cast<unsigned int>(m_buffer[0])));
    // An empty or never-started buffer has count 0 and is refused before anything is sent.
    if (getIndex() == 0)
        throw devmgr_exception(devmgr_exception::ERR_INVALID_REQUEST,
                               "ExecuteCommand buffer is empty. Append a command to Execute Buffer. ");
    const unsigned char count = getIndex();

    // Sent from a copy, so m_buffer stays as built and can be run again; only i2cInitExecuteBuffer
    // starts a new batch.
    std::vector<unsigned char> cmd(m_buffer);
    std::vector<unsigned char> answer(kPacket, 0);
    transport().transmitExecuteData(cmd, answer, false);

    if (byteAt(answer, 0) != kBuffer)
        throw badResponse(logger::fmt("ExecuteCommand Response buffer is not formed correctly. No 0x7F op code in "
                                      "Response byte[0]. Resp = 0x{1,num=hex}",
                                      static_cast<unsigned int>(byteAt(answer, 0))));
    // The probe must report that it executed exactly the number of commands sent.
    if (answer.size() < 2 || answer[1] != count)
        throw badResponse(
            logger::fmt("Number of commands executed does not match requested number. Requested = 0x{1,num=hex}.",
                        static_cast<unsigned int>(count)) +
            logger::fmt(" Executed = 0x{1,num=hex}.", static_cast<unsigned int>(byteAt(answer, 1))));

    // Answer layout: two head bytes, then per command its code, status 0, address acknowledge 1
    // and its data. Example: lengths 2 and 3 give blocks at 2 and 7, data at 5 to 6 and 10 to 12,
    // and a 5-byte out.
    size_t total = 0;
    for (unsigned char n : m_lengths) total += n;
    std::vector<unsigned char> result(total, 0);
    size_t pos = 2;
    size_t offset = 0;
    for (unsigned char n : m_lengths) {
        if (answer.size() < pos + 3)
            throw badResponse("ExecuteCommand Response buffer is too short for the executed commands");
        if (answer[pos] != kI2c)
            throw badResponse(logger::fmt("Wrong command code in response = 0x{1,num=hex}, must be 0x7F",
                                          static_cast<unsigned int>(answer[pos])));
        if (answer[pos + 1] != 0) throw badResponse("Status (ok) in response != 0x00");
        if (answer[pos + 2] != 1) throw badResponse("The address in response was not ACKed");
        if (answer.size() < pos + 3 + n)
            throw badResponse("ExecuteCommand Response buffer is too short for the executed commands");
        std::copy_n(answer.begin() + static_cast<long>(pos + 3), n, result.begin() + static_cast<long>(offset));
        offset += n;
        pos += 3 + n;
    }
    // out is replaced only once every block has passed; on a throw it keeps its earlier contents.
    out.swap(result);
}

void tallvex3_i2c_spi_bridge_interface::cancelTransfer() {
    // Without a device or transport the call simply returns.
    if (m_device && m_device->getTransport()) m_device->getTransport()->cancelTransfer();
}

}  // namespace morvane::devices
