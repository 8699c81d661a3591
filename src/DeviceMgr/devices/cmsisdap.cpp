/*
 * Implements the general CMSIS-DAP commands on a shared USB transport. Each command method builds
 * a small command buffer, and `exchange` sends it and leaves the probe's answer in the same
 * buffer. The method then checks the answer's bytes and reports any mismatch through
 * `commandFailed` as ERR_COMMAND_FAILED.
 */
#include "DeviceMgr/devices/cmsisdap.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "Logger/format.h"
#include "Logger/modules.h"

namespace morvane::devices {

using devicemgrapi::devmgr_exception;
using logger::logmgr;
using logger::logmsg;

namespace {

constexpr unsigned char DAP_Info = 0x00;
constexpr unsigned char DAP_HostStatus = 0x01;
constexpr unsigned char DAP_Connect = 0x02;
constexpr unsigned char DAP_Disconnect = 0x03;
constexpr unsigned char DAP_OK = 0x00;

logmsg operMsg() { return logmsg(modules::Oper, logmsg::msgtype::Debug, 1); }

[[noreturn]] void commandFailed(const std::string& text) {
    throw devmgr_exception(devmgr_exception::ERR_COMMAND_FAILED, text);
}

[[noreturn]] void invalidLength(unsigned int len, unsigned char id) {
    commandFailed(logger::fmt("Invalid response length '{1,num=hex}' for DAP_Info command for command id '{2,num=hex}'",
                              len, static_cast<unsigned int>(id)));
}

bool isTextId(unsigned char id) { return id >= 0x01 && id <= 0x06; }
bool isNumberId(unsigned char id) { return id == 0xF0 || id >= 0xFD; }

// Byte 1 of an answer, when the answer has one.
bool statusIs(const std::vector<unsigned char>& answer, unsigned char expected) {
    // A one-byte answer has no status byte, so it counts as a failure rather than being read past
    // its end.
    return answer.size() > 1 && answer[1] == expected;
}

}  // namespace

cmsisdap::cmsisdap(const std::shared_ptr<usb_transport>& transport, logmgr& log) : m_log(log), m_transport(transport) {
    m_log << operMsg() << "cmsisdap() called" << logmgr::end;
    // The "called" line is logged before the check, so a failed construction still appears in the
    // log.
    if (!m_transport) throw devmgr_exception(devmgr_exception::ERR_INVALID_ARGUMENT, "cmsisdap: no transport");
}

cmsisdap::~cmsisdap() {
    // Logging can throw, and a destructor must not, so any exception is swallowed here.
    try {
        m_log << operMsg() << "~cmsisdap() called" << logmgr::end;
    } catch (...) {
    }
}

// The same vector is both the command sent and the buffer that receives the answer, so callers
// read the answer from what they passed in.
void cmsisdap::exchange(std::vector<unsigned char>& cmd) {
    m_transport->transmitDataResponseCheck(cmd, cmd, false, true);
}

void cmsisdap::info(unsigned char id, std::string& text, unsigned int& number) {
    text.clear();
    number = 0;
    const bool textId = isTextId(id);
    if (!textId && !isNumberId(id))
        commandFailed(logger::fmt("Passed unsupported command id '{1,num=hex}' to DAP_Info command",
                                  static_cast<unsigned int>(id)));

    std::vector<unsigned char> buf{DAP_Info, id};
    exchange(buf);
    // As with the backends' zero padding, a length byte the answer lacks reads as 0.
    const unsigned int len = buf.size() > 1 ? buf[1] : 0;
    // The length covers the data from byte 2 on, a text's NUL included; it may not claim
    // more than arrived.
    if (2u + len > buf.size()) invalidLength(len, id);

    if (textId) {
        // The last counted byte is the NUL and is dropped: with len 5 and data "abcd\0", the text
        // is "abcd".
        if (len != 0) text.assign(buf.begin() + 2, buf.begin() + 2 + (len - 1));
        return;
    }
    if (len != 1 && len != 2 && len != 4) invalidLength(len, id);
    // Bytes are folded from the highest index down, which makes the value little-endian: with len
    // 2 and data [0x34, 0x12], the result is 0x12 and then 0x1234.
    for (unsigned int i = len; i-- > 0;) number = (number << 8) | buf[2 + i];
}

void cmsisdap::hostStatus(CMSIS_DAP_Status_Type type, CMSIS_DAP_Status_Status status) {
    std::vector<unsigned char> buf{DAP_HostStatus, static_cast<unsigned char>(type), static_cast<unsigned char>(status)};
    exchange(buf);
    if (!statusIs(buf, DAP_OK)) commandFailed("Invalid response to DAP_HostStatus command");
}

void cmsisdap::connect(CMSIS_DAP_Protocol port) {
    std::vector<unsigned char> buf{DAP_Connect, static_cast<unsigned char>(port)};
    exchange(buf);
    // The answer names the port the probe initialised; 0 means it initialised none.
    const unsigned int initialised = buf.size() > 1 ? buf[1] : 0;
    // With the default port, an answer of 1 or 2 passes. With port SWD (1), an answer of 2 fails.
    const bool ok = initialised != 0 && (port == CMSIS_DAP_DEFAULT_PORT
                                             ? (initialised == CMSIS_DAP_SWD || initialised == CMSIS_DAP_JTAG)
                                             : initialised == static_cast<unsigned int>(static_cast<unsigned char>(port)));
    if (!ok) commandFailed("Invalid response to DAP_Connect command");
}

void cmsisdap::disconnect() {
    std::vector<unsigned char> buf{DAP_Disconnect};
    exchange(buf);
    if (!statusIs(buf, DAP_OK)) commandFailed("Invalid response to DAP_Disconnect command");
}

}  // namespace morvane::devices
