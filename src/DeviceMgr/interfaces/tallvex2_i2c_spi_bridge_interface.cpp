/*
 * Drives a second-generation probe's I2C and SPI masters by exchanging command reports with the
 * tallvex2 device, which answers in the same vector. Every transfer first calls requireMode, which
 * sends a set-protocol command only when the cached mode is unknown or differs; alternating I2C
 * and SPI calls therefore cost one extra exchange per switch. I2C reads, I2C writes and SPI
 * transfers split their data through inPackets. Each supplies a lambda that builds one packet,
 * exchanges it, copies the answer bytes out and returns whether to go on. The command-buffer calls
 * and cancelTransfer always throw ERR_NOT_SUPPORTED.
 */
#include "DeviceMgr/interfaces/tallvex2_i2c_spi_bridge_interface.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/devices/tallvex2.h"
#include "Logger/format.h"

#include <algorithm>
#include <string>

namespace morvane::devices {

using devicemgrapi::devmgr_exception;
using devicemgrapi::i2c_no_start;
using devicemgrapi::i2c_start;
using devicemgrapi::i2c_stop;
using devicemgrapi::Mode_I2C;
using devicemgrapi::Mode_SPI;

namespace {

// Size of one report: writes and SPI transfers fill a zeroed report of this size before each
// exchange.
constexpr std::size_t Report = 64;
// Data bytes per I2C packet, first and later alike: a 130-byte read goes out as packets of 61, 61
// and 8 bytes at offsets 0, 61 and 122.
constexpr std::size_t I2cChunk = 61;
// A 4-byte head leaves 60 data bytes in a report.
constexpr std::size_t SpiChunk = 60;

// Bits of byte 0 of an I2C report. Read marks reads; startBit picks start or restart; stop goes
// only on the last packet of a call that asks for one.
constexpr unsigned char FlagRead = 0x01, FlagStart = 0x02, FlagRestart = 0x04, FlagStop = 0x08;
// Bits of the SPI report's byte 3: first marks the opening packet of a call passed first=true,
// last the closing packet of a call passed last=true.
constexpr unsigned char SpiFirst = 0x02, SpiLast = 0x08;
constexpr unsigned char CmdRestart = 0x10;
constexpr unsigned char CmdSpi = 0x83, CmdSetProtocol = 0x8F;

struct speed {
    unsigned int hz;
    unsigned char code;
};
// Maps Hz to the probe's speed code, and setI2cFreq sends that code alone as a one-byte command:
// 400000 goes out as {0x24}.
constexpr speed Speeds[] = {{100000, 0x20}, {400000, 0x24}, {50000, 0x28}, {1000000, 0x2C}};

// i2c_start gives the start bit, i2c_no_start none, and any other condition the restart bit.
unsigned char startBit(devicemgrapi::i2c_start_condition start) {
    return start == i2c_start ? FlagStart : start == i2c_no_start ? 0 : FlagRestart;
}

// Answer bytes 1.. into `to`; bytes past the answer read as 0.
void copyAnswer(const std::vector<unsigned char>& answer, std::size_t n, std::vector<unsigned char>& to,
                std::size_t at) {
    for (std::size_t i = 0; i < n; ++i) to[at + i] = tallvex2::answerByte(answer, 1 + i);
}

devmgr_exception notSupported(const char* text) {
    return devmgr_exception(devmgr_exception::ERR_NOT_SUPPORTED, text);
}

// Shared by all four command-buffer calls, none of which the probe offers.
const char* const NoBuffer = "Executing multiple I2C commands is not supported by tallvex2 device";

}  // namespace

tallvex2_i2c_spi_bridge_interface::tallvex2_i2c_spi_bridge_interface(tallvex2* device, unsigned short index)
    : tallvex_i2c_spi_bridge_interface(device, index, "Tallvex 2 I2C Interface"), m_device(device) {}

tallvex2_i2c_spi_bridge_interface::~tallvex2_i2c_spi_bridge_interface() = default;

// Puts the probe in I2C mode on attach, so the cached mode is known before the first transfer.
void tallvex2_i2c_spi_bridge_interface::attach() { setProtocol(Mode_I2C); }

bool tallvex2_i2c_spi_bridge_interface::isI2cSupported() { return true; }

bool tallvex2_i2c_spi_bridge_interface::isSpiSupported() { return true; }

// The list belongs to the device; setI2cFreq checks each request against it.
std::vector<unsigned int>& tallvex2_i2c_spi_bridge_interface::getI2cFreqs() { return m_device->getI2cFreqs(); }

std::vector<unsigned int>& tallvex2_i2c_spi_bridge_interface::getSpiFreqs() { return m_device->getSpiFreqs(); }

void tallvex2_i2c_spi_bridge_interface::setProtocol(I2C_SPI_Mode mode) {
    // Cleared first: if the exchange throws or the probe refuses, the mode stays unknown and the
    // next requireMode sends set-protocol again instead of trusting a stale value.
    m_mode_known = false;
    std::vector<unsigned char> cmd{0x02, 0x00, CmdSetProtocol, static_cast<unsigned char>(mode), 0x80, 0x00, 0x00};
    m_device->exchange(cmd);
    if (!tallvex2::acknowledged(cmd))
        throw devmgr_exception(devmgr_exception::ERR_COMMAND_FAILED,
                               "No ACK response from Tallvex2 firmware in set protocol");
    // The probe echoes the mode it took in answer byte 1; any other value counts as a failure.
    if (tallvex2::answerByte(cmd, 1) != static_cast<unsigned char>(mode))
        throw devmgr_exception(devmgr_exception::ERR_COMMAND_FAILED, "Cannot set protocol");
    m_i2c_mode = mode == Mode_I2C;
    m_mode_known = true;
}

void tallvex2_i2c_spi_bridge_interface::requireMode(I2C_SPI_Mode mode) {
    // Example: after an SPI transfer an I2C read finds m_i2c_mode false and switches, while a
    // second I2C read sends nothing extra.
    if (!m_mode_known || m_i2c_mode != (mode == Mode_I2C)) setProtocol(mode);
}

void tallvex2_i2c_spi_bridge_interface::setI2cFreq(unsigned int hz) {
    // A frequency must be both offered by the device and present in Speeds;
    // unsupportedI2cFrequency reports the offered list.
    const std::vector<unsigned int>& offered = getI2cFreqs();
    const auto* s = std::find_if(std::begin(Speeds), std::end(Speeds), [hz](const speed& x) { return x.hz == hz; });
    if (std::find(offered.begin(), offered.end(), hz) == offered.end() || s == std::end(Speeds))
        unsupportedI2cFrequency(hz, offered);
    std::vector<unsigned char> cmd{s->code};
    m_device->exchange(cmd);
    if (!tallvex2::acknowledged(cmd))
        throw devmgr_exception(devmgr_exception::ERR_COMMAND_FAILED,
                               "No ACK response from firmware in I2C SetSpeed command");
}

unsigned int tallvex2_i2c_spi_bridge_interface::getCurrentI2cFreq() { return 255; }

unsigned int tallvex2_i2c_spi_bridge_interface::getCurrentSpiFreq() { return 255; }

unsigned char tallvex2_i2c_spi_bridge_interface::getSpiBitOrder() { return 255; }

unsigned char tallvex2_i2c_spi_bridge_interface::getSpiMode() { return 255; }

void tallvex2_i2c_spi_bridge_interface::setSpiBitOrder(unsigned char) {}

void tallvex2_i2c_spi_bridge_interface::setSpiMode(unsigned char) {}

void tallvex2_i2c_spi_bridge_interface::setSpiSS(unsigned char) {}

void tallvex2_i2c_spi_bridge_interface::setSpiFreq(unsigned int) {
    throw devmgr_exception(devmgr_exception::ERR_INVALID_ARGUMENT, "setSpiFreq is not implemented for TL2");
}

void tallvex2_i2c_spi_bridge_interface::restartI2cMaster() {
    // Restart is an I2C command, so the bridge is switched to I2C first.
    requireMode(Mode_I2C);
    std::vector<unsigned char> cmd{CmdRestart};
    m_device->exchange(cmd);
    if (!tallvex2::acknowledged(cmd))
        throw devmgr_exception(devmgr_exception::ERR_COMMAND_FAILED,
                               "No ACK response from firmware in Restart I2C master command");
}

void tallvex2_i2c_spi_bridge_interface::i2cReadData(i2c_start_condition start, i2c_stop_condition stop,
                                                    unsigned char address, std::vector<unsigned char>& data,
                                                    bool& ack) {
    requireMode(Mode_I2C);
    // Worked out once, but applied only to the last packet's flags.
    const unsigned char stopBit = stop == i2c_stop ? FlagStop : 0;
    std::vector<unsigned char> buf;
    inPackets(start != i2c_no_start, data.size(), I2cChunk, I2cChunk, ack,
              [&](std::size_t at, std::size_t n, bool opening, bool last) {
                  const auto flags = static_cast<unsigned char>(FlagRead | (last ? stopBit : 0));
                  // Only the opening packet carries the address. A refused address sets ack false
                  // and ends the read without an error, and data stays untouched.
                  if (opening) {
                      buf = {static_cast<unsigned char>(flags | startBit(start)), static_cast<unsigned char>(n),
                             static_cast<unsigned char>(address & 0x7F)};
                      m_device->exchange(buf);
                      ack = tallvex2::acknowledged(buf);
                      if (ack) copyAnswer(buf, n, data, 0);
                      return ack;
                  }
                  // A continuation carries only flags and count. The address was acknowledged
                  // already, so a refusal here throws instead of returning a NACK.
                  buf = {flags, static_cast<unsigned char>(n)};
                  m_device->exchange(buf);
                  if (!tallvex2::acknowledged(buf))
                      throw devmgr_exception(devmgr_exception::ERR_COMMAND_FAILED,
                                             logger::fmt("No ACK response from Tallvex2 firmware in I2C read of {1} "
                                                         "bytes after {2} bytes",
                                                         n, at));
                  copyAnswer(buf, n, data, at);
                  return true;
              });
}

void tallvex2_i2c_spi_bridge_interface::i2cSendData(i2c_start_condition start, i2c_stop_condition stop,
                                                    unsigned char address, std::vector<unsigned char>& data,
                                                    bool& ack, std::vector<unsigned char>& acks) {
    requireMode(Mode_I2C);
    const unsigned char stopBit = stop == i2c_stop ? FlagStop : 0;
    // Earlier contents must not pass for acknowledges of bytes this call never wrote.
    acks.assign(data.size(), 0);
    std::vector<unsigned char> buf;
    // A write without a start continues an earlier one: as far as that one got. The write
    // goes on while the last byte of each packet was acknowledged.
    inPackets(start != i2c_no_start, data.size(), I2cChunk, I2cChunk, ack,
              [&](std::size_t at, std::size_t n, bool opening, bool last) {
                  // A zeroed full report each time, so bytes past the data never carry leftovers
                  // of the previous packet.
                  buf.assign(Report, 0);
                  buf[0] = last ? stopBit : 0;
                  buf[1] = static_cast<unsigned char>(n);
                  if (opening) {
                      buf[0] = static_cast<unsigned char>(buf[0] | startBit(start));
                      buf[2] = static_cast<unsigned char>(address & 0x7F);
                      // Opening layout: flags, count, address, then data from byte 3;
                      // continuations drop the address and put data from byte 2.
                      std::copy_n(data.begin(), n, buf.begin() + 3);
                      m_device->exchange(buf);
                      ack = tallvex2::acknowledged(buf);
                      if (ack) copyAnswer(buf, n, acks, 0);
                      // The n == 0 test keeps the index in range: an empty opening write returns
                      // the address acknowledge alone.
                      return ack && (n == 0 || acks[n - 1] != 0);
                  }
                  std::copy_n(data.begin() + static_cast<long>(at), n, buf.begin() + 2);
                  m_device->exchange(buf);
                  // A refused packet wrote nothing: its bytes keep acknowledge 0 and the write ends.
                  if (tallvex2::acknowledged(buf)) copyAnswer(buf, n, acks, at);
                  return acks[at + n - 1] != 0;
              });
}

void tallvex2_i2c_spi_bridge_interface::spiTransferData(bool first, bool last, std::vector<unsigned char>& out,
                                                        std::vector<unsigned char>& in) {
    requireMode(Mode_SPI);
    // Zeroed to the size of out; each packet's answer fills in its share at the same offset as its
    // request data.
    in.assign(out.size(), 0);
    std::vector<unsigned char> buf;
    // No opening packet and a constant go flag of true, so no packet is held back. Example: 130
    // bytes with first and last true go as 60, 60 and 10, the first flagged SpiFirst and the third
    // SpiLast.
    inPackets(false, out.size(), SpiChunk, SpiChunk, true, [&](std::size_t at, std::size_t n, bool, bool end) {
        buf.assign(Report, 0);
        // The head is fixed byte 0, count, SPI command and the first/last flags; data start at
        // byte 4, which is why a report holds 60.
        buf[0] = 0x02;
        buf[1] = static_cast<unsigned char>(n);
        buf[2] = CmdSpi;
        buf[3] = static_cast<unsigned char>((first && at == 0 ? SpiFirst : 0) | (last && end ? SpiLast : 0));
        std::copy_n(out.begin() + static_cast<long>(at), n, buf.begin() + 4);
        m_device->exchange(buf);
        copyAnswer(buf, n, in, at);
        return true;
    });
}

void tallvex2_i2c_spi_bridge_interface::i2cSendBufferData(std::vector<unsigned char>&) { throw notSupported(NoBuffer); }

void tallvex2_i2c_spi_bridge_interface::i2cAppendBufferData(i2c_read_write_condition, i2c_start_condition,
                                                            i2c_stop_condition, unsigned char,
                                                            std::vector<unsigned char>&) {
    throw notSupported(NoBuffer);
}

void tallvex2_i2c_spi_bridge_interface::i2cInitExecuteBuffer() { throw notSupported(NoBuffer); }

unsigned long tallvex2_i2c_spi_bridge_interface::i2cGetCurrentBufferSize() { throw notSupported(NoBuffer); }

void tallvex2_i2c_spi_bridge_interface::cancelTransfer() {
    throw notSupported("Cancellation of I2C/SPI data transfer is not supported by tallvex2 device");
}

}  // namespace morvane::devices
