#pragma once

#include "DeviceMgr/interfaces/tallvex_i2c_spi_bridge_interface.h"

#include <vector>

namespace morvane::devices {

class tallvex2;

// The I2C and SPI masters of a second-generation probe, driven by I2C-shaped reports on the
// device's HID channel. The probe's bridge is in one mode at a time; a transfer of the other
// kind switches it first (one set-protocol exchange per switch).
//
// Ownership: created and held by its tallvex2, which outlives it. Threads: the device's owner
// thread, one operation at a time; nothing can be cancelled.
class tallvex2_i2c_spi_bridge_interface : public tallvex_i2c_spi_bridge_interface {
public:
    using I2C_SPI_Mode = devicemgrapi::I2C_SPI_Mode;
    using i2c_start_condition = devicemgrapi::i2c_start_condition;
    using i2c_stop_condition = devicemgrapi::i2c_stop_condition;
    using i2c_read_write_condition = devicemgrapi::i2c_read_write_condition;

    tallvex2_i2c_spi_bridge_interface(tallvex2* device, unsigned short index);
    ~tallvex2_i2c_spi_bridge_interface() override;

    // enable() switches the probe to I2C.

    bool isI2cSupported() override;
    bool isSpiSupported() override;
    std::vector<unsigned int>& getI2cFreqs() override;
    std::vector<unsigned int>& getSpiFreqs() override;
    void setI2cFreq(unsigned int hz) override;
    // The probe does not report these: 255.
    unsigned int getCurrentI2cFreq() override;
    unsigned int getCurrentSpiFreq() override;
    unsigned char getSpiBitOrder() override;
    unsigned char getSpiMode() override;
    // No effect.
    void setSpiBitOrder(unsigned char order) override;
    void setSpiMode(unsigned char mode) override;
    void setSpiFreq(unsigned int hz) override;
    void setSpiSS(unsigned char line) override;
    void restartI2cMaster() override;
    // The address goes out as its 7 bits: the probe takes 0x80 and up as its own commands.
    // With i2c_no_start the entry value of `ack` decides whether anything is read.
    void i2cReadData(i2c_start_condition start, i2c_stop_condition stop, unsigned char address,
                     std::vector<unsigned char>& data, bool& ack) override;
    // `acks` is resized to `data.size()`; bytes never written keep acknowledge 0. The write
    // goes on while the last byte of each packet was acknowledged; with i2c_no_start the
    // entry value of `ack` decides whether anything is written.
    void i2cSendData(i2c_start_condition start, i2c_stop_condition stop, unsigned char address,
                     std::vector<unsigned char>& data, bool& ack, std::vector<unsigned char>& acks) override;
    void i2cSendBufferData(std::vector<unsigned char>& out) override;
    void i2cAppendBufferData(i2c_read_write_condition rw, i2c_start_condition start, i2c_stop_condition stop,
                             unsigned char address, std::vector<unsigned char>& data) override;
    void i2cInitExecuteBuffer() override;
    unsigned long i2cGetCurrentBufferSize() override;
    // `in` gets as many bytes as `out` has; at most 60 bytes travel in one report.
    void spiTransferData(bool first, bool last, std::vector<unsigned char>& out,
                         std::vector<unsigned char>& in) override;
    void cancelTransfer() override;

    void setProtocol(I2C_SPI_Mode mode);

private:
    void attach() override;
    // Switches the probe's bridge unless it is known to be in `mode` already.
    void requireMode(I2C_SPI_Mode mode);

    // What this object last set; unknown until the first set-protocol succeeds (the probe may
    // be in either mode when the object is made) and again after one fails.
    bool m_mode_known = false;
    bool m_i2c_mode = false;
    tallvex2* m_device;
};

}  // namespace morvane::devices
