#pragma once

#include "DeviceMgr/api/serial_port.h"
#include "DeviceMgr/backends/usbdevice.h"
#include "Logger/logmgr.h"

#include <cstdint>
#include <string>

namespace morvane::devices {

// The backend object of one serial port: its identity as udev listed it. The port's data
// lines are driven by the UART bridge through the device node (getLocation()); this object
// opens nothing, counts as always open, and refuses every USB transfer.
//
// Immutable after construction; any thread may read it. It keeps no link to its manager, so
// it may outlive it.
class serial_deviceobj : public usbdevice {
public:
    serial_deviceobj(logger::logmgr& log, const devicemgrapi::serial_port& port);
    ~serial_deviceobj() override;
    serial_deviceobj(const serial_deviceobj&) = delete;
    serial_deviceobj& operator=(const serial_deviceobj&) = delete;

    uint16_t getVID() const override { return m_vid; }
    uint16_t getPID() const override { return m_pid; }
    int getCurrentInterface() override;
    std::string getSerial() const override { return m_serial; }
    std::string getLocation() const override { return m_location; }
    std::string getProductStr() const override { return m_product; }
    std::string getManufacturerStr() const override { return m_manufacturer; }
    void open() override {}
    void close() override {}
    bool isOpen() const override { return true; }
    void sendBulkPacket(uint8_t endpoint, const std::vector<unsigned char>& data, unsigned int timeoutMs) override;
    void receiveBulkPacket(uint8_t endpoint, std::vector<unsigned char>& data, unsigned int timeoutMs) override;
    void controlPacket(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                       std::vector<unsigned char>& data, unsigned int timeoutMs) override;
    void setConfiguration(uint8_t configuration) override;
    // The port's kernel name (ttyACM0).
    std::string getName() const override { return m_name; }
    std::string getDescription() const override;
    bool hasEndpoint(uint8_t endpoint) override;
    uint16_t getEndpointMaxPacketSize(uint8_t endpoint) const override;
    int getSpeed() const override;
    void resetEndpoint(uint8_t endpoint) override;
    std::shared_ptr<hiddevice> getHIDDevice() override;

private:
    logger::logmgr& m_log;
    uint16_t m_vid;
    uint16_t m_pid;
    std::string m_name;
    std::string m_serial;
    std::string m_location;
    std::string m_product;
    std::string m_manufacturer;
};

}  // namespace morvane::devices
