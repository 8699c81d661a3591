// Parameter getters and setters of the opened device's interfaces. Like the data
// operations they work on a copy of the handles and never take the device manager's lock.
#include "Pavix/pavix.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "Platform/version_helper.h"

#include <cstdint>
#include <cstring>

namespace morvane::pavix {

using devicemgrapi::devmgr_exception;
using T = logger::logmsg::msgtype;

namespace {

// Appended with a slash to the firmware directory reported by the device manager to find the
// version file read by getPavixParam.
const char* const m_tl3_ver_file = "tallvex3.version";

// Booleans are answered as the words "true" or "false", with no terminator; answer adds that.
std::string truth(bool b) { return b ? "true" : "false"; }

// Joins the values with commas and no spaces, each converted through unsigned long long. For
// example, {100, 400} gives "100,400". An empty container gives an empty string, which answer
// writes as the terminator alone.
template <typename V>
std::string listText(const V& values) {
    std::string s;
    for (const auto& v : values) {
        if (!s.empty()) s += ",";
        s += std::to_string(static_cast<unsigned long long>(v));
    }
    return s;
}

// The answer and its terminating zero, or -14 and nothing written.
int answer(const std::string& text, char* buffer, unsigned int size) {
    // The sum is taken in 64 bits, so a text one short of the unsigned range cannot wrap before
    // the comparison. For example, "true" needs 5 bytes: a size of 4 returns the error, and a size
    // of 5 returns 5.
    const uint64_t needed = static_cast<uint64_t>(text.size()) + 1;
    if (needed > size) return PavixErrBufferTooSmall;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<int>(needed);
}

// Failure mapping for the I2C setters: an unsupported value keeps its own status, and every other
// device manager error code becomes an execution error.
int unsupportedValue(const devmgr_exception& e) {
    return e.getErrorCode() == devmgr_exception::ERR_UNSUPPORTED_VALUE ? PavixErrUnsupportedValue
                                                                       : PavixErrExecution;
}

// Like unsupportedValue, but a bridge whose protocol has no SPI reports PavixErrNoSpi.
int spiSetterStatus(const devmgr_exception& e) {
    switch (e.getErrorCode()) {
    case devmgr_exception::ERR_UNSUPPORTED_VALUE: return PavixErrUnsupportedValue;
    case devmgr_exception::ERR_PROTOCOL_NOT_SUPPORTED: return PavixErrNoSpi;
    default: return PavixErrExecution;
    }
}

}  // namespace

// The checks run in a fixed order: initialization, buffer, interface, device manager, then the
// opened device. An unknown parameter is therefore reported only once a device with the needed
// interface is open. The body runs inside guarded, and its text reaches the caller's buffer only
// through answer.
template <typename Body>
int PavixImpl::getParam(char* buffer, unsigned int size, unsigned char iface, needs what, bool known,
                        Body&& body) {
    if (!m_initialized) return PavixErrNotInitialized;
    if (!buffer || size == 0) return PavixErrInvalidArgument;
    if (iface != 0) return PavixErrUnsupportedInterfaceNumber;
    if (!m_api_p) return PavixErrExecution;
    // openedWith fills this local copy of the handles, and any nonzero status it returns is passed
    // back unchanged.
    opened_handles h;
    if (int rc = openedWith(what, h)) return rc;
    if (!known) return PavixErrInvalidArgument;
    return guarded([&] { return answer(body(h), buffer, size); });
}

// Follows the same order as getParam but has no buffer to check. The map turns device manager
// exceptions from the body into statuses, and PavixOk is returned only when the body returns
// normally.
template <typename Body>
int PavixImpl::setParam(unsigned char iface, needs what, bool known, const failure_map& map, Body&& body) {
    if (!m_initialized) return PavixErrNotInitialized;
    if (iface != 0) return PavixErrUnsupportedInterfaceNumber;
    if (!m_api_p) return PavixErrExecution;
    opened_handles h;
    if (int rc = openedWith(what, h)) return rc;
    if (!known) return PavixErrInvalidArgument;
    return guarded(
        [&] {
            body(h);
            return PavixOk;
        },
        map);
}

// This needs no opened device or interface number, only the device manager's firmware directory.
// PavixParamTl3FwVersion is the only parameter accepted.
int PavixImpl::getPavixParam(PavixGetParams param, char* buffer, unsigned int size) {
    if (!m_initialized) return PavixErrNotInitialized;
    if (!buffer || size == 0) return PavixErrInvalidArgument;
    if (!m_api_p) return PavixErrExecution;
    if (param != PavixParamTl3FwVersion) return PavixErrInvalidArgument;
    return guarded([&] {
        const std::string path = m_api_p->getFWDirectory() + "/" + m_tl3_ver_file;
        std::string version, error;
        util::version_helper::readVersionFromFile(path, version, error);
        // A non-empty error text means the read failed. It is logged, and the buffer is left
        // untouched.
        if (!error.empty()) {
            logErrorText(error);
            return static_cast<int>(PavixErrExecution);
        }
        return answer(version, buffer, size);
    });
}

int PavixImpl::getPowerMonitorParam(PavixPowerMonitorGetParams param, char* buffer, unsigned int size,
                                    unsigned char iface) {
    // Only PavixPowMonCanMeasureVoltage is known, and it is asked of channel 0.
    return getParam(buffer, size, iface, needs::power_monitor, param == PavixPowMonCanMeasureVoltage,
                    [](const opened_handles& h) { return truth(h.power_monitor->canMeasureVoltage(0)); });
}

int PavixImpl::getPowerControlParam(PavixPowerControlGetParams param, char* buffer, unsigned int size,
                                    unsigned char iface) {
    // The range test relies on the enumerators from IsOnOffSupported to IsPoweredByThisInterface
    // being contiguous. Every query below uses channel 0.
    const bool known = param >= PavixPowCtrlIsOnOffSupported && param <= PavixPowCtrlIsPoweredByThisInterface;
    return getParam(buffer, size, iface, needs::power_control, known, [&](const opened_handles& h) {
        auto& pc = *h.power_control;
        std::string text;
        switch (param) {
        case PavixPowCtrlIsOnOffSupported: text = truth(pc.isOnOffSupported(0)); break;
        case PavixPowCtrlIsVoltControlSupported: text = truth(pc.isVoltControlSupported(0)); break;
        case PavixPowCtrlIsContinuous: text = truth(pc.isContinous(0)); break;
        case PavixPowCtrlMinimumVoltage: text = std::to_string(pc.getMinimumVoltage(0)); break;
        case PavixPowCtrlMaximumVoltage: text = std::to_string(pc.getMaximumVoltage(0)); break;
        case PavixPowCtrlLastSetVoltage: text = std::to_string(pc.getLastSetVoltage(0)); break;
        case PavixPowCtrlVoltages:
            // With continuous control no list is produced, so the answer is the terminator alone
            // and the call returns 1.
            if (!pc.isContinous(0)) text = listText(pc.getVoltages(0));
            break;
        case PavixPowCtrlIsPoweredByThisInterface: text = truth(pc.isPoweredByThisInterface(0)); break;
        }
        return text;
    });
}

int PavixImpl::getI2cParam(PavixI2cGetParams param, char* buffer, unsigned int size, unsigned char iface) {
    const bool known = param >= PavixI2cFreqs && param <= PavixI2cCanAppendCommand;
    return getParam(buffer, size, iface, needs::i2c, known, [&](const opened_handles& h) {
        auto& bridge = *h.i2c_spi;
        std::string text;
        switch (param) {
        case PavixI2cFreqs: text = listText(bridge.getI2cFreqs()); break;
        case PavixI2cCurrentFreq: text = std::to_string(bridge.getCurrentI2cFreq()); break;
        case PavixI2cMultipleTransactionSupported: {
            unsigned int major = 0, minor = 0;
            // Without a device handle the major version stays 0, so the answer is "false".
            // Protocol major version 2 or later counts as supporting it.
            if (h.device) h.device->getProtVersion(major, minor);
            text = truth(major >= 2);
            break;
        }
        case PavixI2cMaxCommandSize: {
            const unsigned long used = bridge.i2cGetCurrentBufferSize();
            // The room left out of 60 bytes, clamped at 0. For example, 45 bytes used gives "15",
            // and 70 used gives "0", not a wrapped unsigned value.
            text = std::to_string(used > 60 ? 0 : 60 - used);
            break;
        }
        case PavixI2cTransactionState:
            // syncTransaction runs first, so the state read below is current.
            syncTransaction();
            text = std::to_string(static_cast<int>(m_i2c_state));
            break;
        case PavixI2cHasAppendedCommands:
            syncTransaction();
            // True only for a started transaction that has recorded at least one command length.
            text = truth(m_i2c_state == PavixI2cTransactionStarted && !m_i2c_lengths.empty());
            break;
        case PavixI2cCanAppendCommand: {
            syncTransaction();
            const unsigned long used = bridge.i2cGetCurrentBufferSize();
            // At least 5 of 64 bytes must be free. The used <= 64 test comes first so the
            // subtraction cannot wrap. For example, 59 used leaves 5 and gives "true", while 60
            // used gives "false".
            text = truth(m_i2c_state == PavixI2cTransactionStarted && used <= 64 && 64 - used >= 5);
            break;
        }
        }
        return text;
    });
}

int PavixImpl::setI2cParam(PavixI2cSetParams param, unsigned int value, unsigned char iface) {
    const bool known = param == PavixI2cSetFreq || param == PavixI2cRestartMaster;
    // The value is used only for the frequency. Restarting the master ignores it.
    return setParam(iface, needs::i2c, known, {unsupportedValue}, [&](const opened_handles& h) {
        if (param == PavixI2cSetFreq)
            h.i2c_spi->setI2cFreq(value);
        else
            h.i2c_spi->restartI2cMaster();
    });
}

int PavixImpl::getSpiParam(PavixSpiGetParams param, char* buffer, unsigned int size, unsigned char iface) {
    // This also assumes the enumerators from PavixSpiFreqs to PavixSpiIsFreqPredefined are
    // contiguous.
    const bool known = param >= PavixSpiFreqs && param <= PavixSpiIsFreqPredefined;
    return getParam(buffer, size, iface, needs::spi, known, [&](const opened_handles& h) {
        auto& bridge = *h.i2c_spi;
        std::string text;
        switch (param) {
        case PavixSpiFreqs: text = listText(bridge.getSpiFreqs()); break;
        case PavixSpiCurrentFreq: text = std::to_string(bridge.getCurrentSpiFreq()); break;
        // The cast makes the mode print as a number rather than as a character.
        case PavixSpiMode: text = std::to_string(static_cast<unsigned int>(bridge.getSpiMode())); break;
        case PavixSpiBitOrder: text = std::to_string(static_cast<unsigned int>(bridge.getSpiBitOrder())); break;
        case PavixSpiIsFreqPredefined: text = truth(bridge.isSpiFreqPredefined()); break;
        }
        return text;
    });
}

int PavixImpl::setSpiParam(PavixSpiSetParams param, unsigned int value, unsigned char iface) {
    // Mode, bit order and select line are bytes: 257 must not pass for 1.
    const bool known =
        param >= PavixSpiSetFreq && param <= PavixSpiSetSS && (param == PavixSpiSetFreq || value <= 0xFF);
    return setParam(iface, needs::spi, known, {spiSetterStatus}, [&](const opened_handles& h) {
        auto& bridge = *h.i2c_spi;
        // The value is narrowed to a byte here. The known check has already rejected values above
        // 0xFF for every parameter except the frequency, which is passed whole.
        const auto byte = static_cast<unsigned char>(value);
        switch (param) {
        case PavixSpiSetFreq: bridge.setSpiFreq(value); break;
        case PavixSpiSetMode: bridge.setSpiMode(byte); break;
        case PavixSpiSetBitOrder: bridge.setSpiBitOrder(byte); break;
        case PavixSpiSetSS: bridge.setSpiSS(byte); break;
        }
    });
}

namespace {

// SWD and JTAG share this check, and only these two parameters are accepted.
bool knownSwdJtagParam(PavixSWDJtagGetParams param) {
    return param == PavixSwdJtagFreqs || param == PavixSwdJtagModes;
}

std::string swdJtagText(devicemgrapi::swd_jtag_bridge_interface& bridge, PavixSWDJtagGetParams param) {
    // Any known parameter other than the frequency list yields the fixed text "software,hardware",
    // whichever bridge is given.
    return param == PavixSwdJtagFreqs ? listText(bridge.getFrequencies()) : "software,hardware";
}

}  // namespace

// Identical to getJtagParam except for the needs flag and the handle passed to swdJtagText.
int PavixImpl::getSwdParam(PavixSWDJtagGetParams param, char* buffer, unsigned int size, unsigned char iface) {
    return getParam(buffer, size, iface, needs::swd, knownSwdJtagParam(param),
                    [&](const opened_handles& h) { return swdJtagText(*h.swd, param); });
}

int PavixImpl::getJtagParam(PavixSWDJtagGetParams param, char* buffer, unsigned int size, unsigned char iface) {
    return getParam(buffer, size, iface, needs::jtag, knownSwdJtagParam(param),
                    [&](const opened_handles& h) { return swdJtagText(*h.jtag, param); });
}

}  // namespace morvane::pavix
