#pragma once

#include "DeviceMgr/interfaces/tallvex_i2c_spi_bridge_interface.h"

#include <vector>

namespace morvane::devices {

class tallvex_common;
class usb_transport;

// The I2C and SPI masters of a third-generation probe, driven by its vendor commands over the
// device's transport. The probe's abilities are read once, at the first enable().
//
// Ownership: created and held by its tallvex_common, whose transport it borrows for every
// exchange. Threads: the device's owner thread, one operation at a time; cancelTransfer()
// from any thread.
class tallvex3_i2c_spi_bridge_interface : public tallvex_i2c_spi_bridge_interface {
public:
    using I2C_SPI_Mode = devicemgrapi::I2C_SPI_Mode;
    using i2c_start_condition = devicemgrapi::i2c_start_condition;
    using i2c_stop_condition = devicemgrapi::i2c_stop_condition;
    using i2c_read_write_condition = devicemgrapi::i2c_read_write_condition;

    // `parent` should be a tallvex_common; any other device leaves the interface without a
    // probe to talk to, and every exchange fails with ERR_MALFORMED_DEVICE.
    tallvex3_i2c_spi_bridge_interface(devicemgrapi::hardware_device_api* parent, unsigned short index);
    ~tallvex3_i2c_spi_bridge_interface() override;

    // enable() reads the probe's abilities the first time.

    bool isI2cSupported() override;
    bool isSpiSupported() override;
    std::vector<unsigned int>& getI2cFreqs() override;
    std::vector<unsigned int>& getSpiFreqs() override;
    void setI2cFreq(unsigned int hz) override;
    unsigned int getCurrentI2cFreq() override;
    unsigned int getCurrentSpiFreq() override;
    unsigned char getSpiBitOrder() override;
    unsigned char getSpiMode() override;
    void setSpiBitOrder(unsigned char order) override;
    void setSpiMode(unsigned char mode) override;
    void setSpiFreq(unsigned int hz) override;
    // Later SPI transfers select `line` (sent as the mask 1 << line).
    void setSpiSS(unsigned char line) override;
    void restartI2cMaster() override;
    void i2cReadData(i2c_start_condition start, i2c_stop_condition stop, unsigned char address,
                     std::vector<unsigned char>& data, bool& ack) override;
    // `acks` is resized to `data.size()`; bytes never written keep acknowledge 0. The write
    // goes on after a packet only while every byte so far was acknowledged; with i2c_no_start
    // the entry value of `ack` decides whether anything is written.
    void i2cSendData(i2c_start_condition start, i2c_stop_condition stop, unsigned char address,
                     std::vector<unsigned char>& data, bool& ack, std::vector<unsigned char>& acks) override;
    // `out` is resized to the sum of the buffered commands' lengths; it is filled only when
    // the whole answer is sound.
    void i2cSendBufferData(std::vector<unsigned char>& out) override;
    // Starts a fresh buffer when none was initialised.
    void i2cAppendBufferData(i2c_read_write_condition rw, i2c_start_condition start, i2c_stop_condition stop,
                             unsigned char address, std::vector<unsigned char>& data) override;
    void i2cInitExecuteBuffer() override;
    unsigned long i2cGetCurrentBufferSize() override;
    void spiTransferData(bool first, bool last, std::vector<unsigned char>& out,
                         std::vector<unsigned char>& in) override;
    // Any thread.
    void cancelTransfer() override;

    // The capabilities query.
    void getHwParams();
    void setSpeed(I2C_SPI_Mode mode, unsigned int value, unsigned char bitOrder, unsigned char spiMode);
    void getSpeed(I2C_SPI_Mode mode, unsigned int& value, unsigned char& bitOrder, unsigned char& spiMode);
    // The command count of the buffer.
    unsigned char getIndex() const;
    void setIndex();

    // The byte sent to select the SPI slave (a line mask).
    unsigned char getSlaveSelectByte() const { return m_ss_byte; }

private:
    void attach() override;
    usb_transport& transport();
    void requireI2c() const;
    void requireSpi() const;

    tallvex_common* m_device;
    std::vector<unsigned char> m_ss_lines;
    unsigned char m_ss_byte = 0;
    std::vector<unsigned int> m_i2c_freqs;
    std::vector<unsigned int> m_spi_freqs;
    std::vector<unsigned char> m_buffer;
    std::vector<unsigned char> m_lengths;
    bool m_i2c_supported = false;
    bool m_spi_supported = false;
    bool m_caps_read = false;
};

}  // namespace morvane::devices
