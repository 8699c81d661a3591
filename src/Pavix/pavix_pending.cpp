// Operations whose device work is not built yet. Each answers honestly: -16 before
// initialize(), -2 when the device manager could not be created, -13 otherwise.
#include "Pavix/pavix.h"

namespace morvane::pavix {

// The arguments are unnamed and never read. Null buffers, zero sizes and out-of-range enumerators
// all get the same code from unavailable().
int PavixImpl::getPavixParam(PavixGetParams, char*, unsigned int) { return unavailable(); }
int PavixImpl::getPowerMonitorParam(PavixPowerMonitorGetParams, char*, unsigned int, unsigned char) {
    return unavailable();
}
int PavixImpl::getPowerControlParam(PavixPowerControlGetParams, char*, unsigned int, unsigned char) {
    return unavailable();
}
int PavixImpl::getI2cParam(PavixI2cGetParams, char*, unsigned int, unsigned char) { return unavailable(); }
// No handles are opened and the value is ignored, so no bridge setting changes.
int PavixImpl::setI2cParam(PavixI2cSetParams, unsigned int, unsigned char) { return unavailable(); }
int PavixImpl::getSpiParam(PavixSpiGetParams, char*, unsigned int, unsigned char) { return unavailable(); }
int PavixImpl::setSpiParam(PavixSpiSetParams, unsigned int, unsigned char) { return unavailable(); }
int PavixImpl::getSwdParam(PavixSWDJtagGetParams, char*, unsigned int, unsigned char) { return unavailable(); }
int PavixImpl::getJtagParam(PavixSWDJtagGetParams, char*, unsigned int, unsigned char) { return unavailable(); }
// The output pointer is never written, so the caller's integer keeps whatever it held.
int PavixImpl::getVoltage(int*, unsigned char) { return unavailable(); }
int PavixImpl::setVoltage(unsigned int, unsigned char) { return unavailable(); }
int PavixImpl::powerOn(bool, unsigned char) { return unavailable(); }
// Neither the addresses nor the lengths are looked at, and the read buffer stays as it was.
int PavixImpl::i2cDataTransfer(unsigned char, unsigned char, unsigned int, const unsigned char*, unsigned int,
                               unsigned char*, unsigned int, unsigned char) {
    return unavailable();
}
int PavixImpl::spiDataTransfer(unsigned char, const unsigned char*, unsigned char*, unsigned int, unsigned char) {
    return unavailable();
}
// The UART calls send and receive nothing and only return the status of unavailable().
int PavixImpl::uartWrite(const unsigned char*, unsigned int) { return unavailable(); }
int PavixImpl::uartRead(unsigned char*, unsigned int, unsigned int) { return unavailable(); }
int PavixImpl::uartReadSinglePacket(unsigned char*, unsigned int, unsigned int) { return unavailable(); }
// The callback is never stored or called, and the user pointer is not kept.
int PavixImpl::uartReadAsync(PavixUartReceiveCallback, unsigned char*, unsigned int, void*) {
    return unavailable();
}
int PavixImpl::setUartParam(PavixUartSetParams, unsigned int) { return unavailable(); }
int PavixImpl::usbWrite(const char*, unsigned int) { return unavailable(); }
// Multiple-transaction calls here leave m_i2c_state and the recorded command lengths unchanged.
int PavixImpl::i2cStartMultipleTransaction(unsigned char) { return unavailable(); }
int PavixImpl::i2cStopMultipleTransaction() { return unavailable(); }
int PavixImpl::i2cAppendCommand(unsigned char, unsigned char, const unsigned char*, unsigned int) {
    return unavailable();
}
int PavixImpl::i2cExecuteCommands() { return unavailable(); }
int PavixImpl::i2cGetCmdResponse(unsigned int, unsigned char*, unsigned int) { return unavailable(); }
// No transfer is running here to cancel, so this returns the same code as the rest.
int PavixImpl::cancelTransfer() { return unavailable(); }

}  // namespace morvane::pavix
