#pragma once

#include <cstdint>
#include <string>

namespace morvane::devicemgrapi {

// One serial port of the host as udev lists it. A plain value, copied freely.
class serial_port {
public:
    serial_port() = default;
    serial_port(std::string name, std::string location, std::string product, std::string manufacturer,
                std::string serial, uint16_t vid, uint16_t pid)
        : m_name(std::move(name)), m_location(std::move(location)), m_product(std::move(product)),
          m_manufacturer(std::move(manufacturer)), m_serial(std::move(serial)), m_vid(vid), m_pid(pid) {}
    virtual ~serial_port() = default;
    serial_port(const serial_port&) = default;
    serial_port& operator=(const serial_port&) = default;
    serial_port(serial_port&&) = default;
    serial_port& operator=(serial_port&&) = default;

    // Kernel name, e.g. ttyACM0.
    virtual std::string getName() const { return m_name; }
    // Device node path, e.g. /dev/ttyACM0.
    virtual std::string getLocation() const { return m_location; }
    // 0 when udev gives none (on-board, Bluetooth and virtual ports; a USB port udev has not
    // finished with yet).
    virtual uint16_t getVid() const { return m_vid; }
    virtual uint16_t getPid() const { return m_pid; }
    virtual std::string getProductString() const { return m_product; }
    virtual std::string getManufacturer() const { return m_manufacturer; }
    virtual std::string getSerial() const { return m_serial; }

private:
    std::string m_name;
    std::string m_location;
    std::string m_product;
    std::string m_manufacturer;
    std::string m_serial;
    uint16_t m_vid = 0;
    uint16_t m_pid = 0;
};

}  // namespace morvane::devicemgrapi
