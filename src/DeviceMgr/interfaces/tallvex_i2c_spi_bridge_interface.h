#pragma once

#include "DeviceMgr/api/interface_desc.h"
#include "DeviceMgr/interfaces/i2c_spi_bridge_interface.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace morvane::devices {

// What the second- and third-generation I2C/SPI bridges share: the descriptor, the enabled
// state and the way a transfer is cut into the probe's packets. Each generation keeps its
// own packets' layout and answers.
//
// Ownership: created and held by its device. Threads: the device's owner thread.
class tallvex_i2c_spi_bridge_interface : public devicemgrapi::i2c_spi_bridge_interface {
public:
    const devicemgrapi::interface_desc& getInterfaceDescriptor() override;
    // Enabling again is allowed.
    void enable() override;
    void disable() override;
    bool isEnabled() override;
    // Neither generation has a fixed SPI clock list.
    bool isSpiFreqPredefined() override;

protected:
    tallvex_i2c_spi_bridge_interface(devicemgrapi::hardware_device_api* parent, unsigned short index,
                                     const char* name);
    ~tallvex_i2c_spi_bridge_interface() override;

    // Prepares the probe's bridge; called by every enable(), which marks the interface
    // enabled only when this returns.
    virtual void attach() = 0;

    // ERR_UNSUPPORTED_VALUE for an I2C clock the probe does not offer, listing `offered`.
    [[noreturn]] static void unsupportedI2cFrequency(unsigned int hz, const std::vector<unsigned int>& offered);

    // Cuts a transfer of `total` bytes into packets. With `withStart` a first packet of at
    // most `startMax` bytes opens the transaction (it goes out even for 0 bytes); packets of
    // at most `moreMax` bytes follow while the transfer goes on, starting with `goOn`.
    // `packet(at, n, opening, last)` sends bytes [at, at + n), `last` for the packet that
    // ends the transfer, and answers whether the transfer goes on.
    template <typename Packet>
    static void inPackets(bool withStart, std::size_t total, std::size_t startMax, std::size_t moreMax, bool goOn,
                          Packet&& packet) {
        std::size_t done = 0;
        if (withStart) {
            const std::size_t n = std::min(total, startMax);
            goOn = packet(done, n, true, n == total);
            done = n;
        }
        while (done < total && goOn) {
            const std::size_t n = std::min(total - done, moreMax);
            goOn = packet(done, n, false, done + n == total);
            done += n;
        }
    }

private:
    devicemgrapi::interface_desc m_desc;
    bool m_enabled = false;
};

}  // namespace morvane::devices
