// Opens a probe, switches target power on at 3.3 V, reads the first bytes of the I2C EEPROM
// at address 0x50 and switches the power off again.
//
//   eeprom_power [device-name]     (else the first listed probe with an I2C interface)
#include <pavix/Pavix.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#ifndef PAVIX_FIRMWARE_DIR
#error "build with -DPAVIX_FIRMWARE_DIR=\"<the installed firmware folder>\""
#endif

namespace {

constexpr unsigned char EepromAddress = 0x50;
constexpr unsigned int ReadCount = 8;
// I2C flags of i2cDataTransfer.
constexpr unsigned char Read = 0x1, Start = 0x2, RepeatedStart = 0x4, Stop = 0x8;

bool check(Pavix& pavix, const char* what, int rc) {
    if (rc >= 0) return true;
    std::fprintf(stderr, "%s: %d %s\n", what, rc, pavix.getErrorDescription(rc));
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // exit() shuts the library down and deletes the object.
    struct Exit {
        void operator()(Pavix* p) const { p->exit(); }
    };
    std::unique_ptr<Pavix, Exit> pavix(createPavix());
    if (!pavix) return 1;
    PavixProps props{PAVIX_FIRMWARE_DIR, false};
    if (!check(*pavix, "initialize", pavix->initialize(PavixDevAll, &props))) return 1;

    // The named probe, or the first listed one that has an I2C interface.
    std::string name;
    PavixDevice** list = nullptr;
    const int count = pavix->getDeviceList(&list);
    if (!check(*pavix, "getDeviceList", count)) return 1;
    for (int i = 0; i < count && name.empty(); ++i) {
        if (argc > 1 && std::strcmp(argv[1], list[i]->name) != 0) continue;
        if (pavix->openDevice(list[i]->name) < 0) continue;
        PavixDeviceProps* props = nullptr;
        if (pavix->getDeviceProps(&props) == 0) {
            if (props->interfaces && std::strstr(props->interfaces, PavixIfaceI2CName)) name = list[i]->name;
            pavix->releaseDeviceProps(props);
        }
        if (name.empty()) pavix->closeDevice();
    }
    pavix->releaseDeviceList(list);
    if (name.empty()) {
        std::fprintf(stderr, "no probe with I2C connected\n");
        return 1;
    }
    std::printf("opened %s\n", name.c_str());

    int status = 1;
    if (check(*pavix, "setVoltage", pavix->setVoltage(3300, 0)) &&
        check(*pavix, "powerOn", pavix->powerOn(true, 0))) {
        std::printf("target power on at 3300 mV\n");
        // Set the EEPROM's address pointer to 0, then read with a repeated start.
        const unsigned char offset = 0x00;
        unsigned char acks[2] = {};
        unsigned char data[ReadCount + 1] = {};  // byte 0: the address acknowledge
        if (check(*pavix, "i2c write",
                  pavix->i2cDataTransfer(EepromAddress, Start, 0, &offset, 1, acks, sizeof acks, 0)) &&
            check(*pavix, "i2c read",
                  pavix->i2cDataTransfer(EepromAddress, Read | RepeatedStart | Stop, ReadCount, nullptr, 0,
                                         data, sizeof data, 0))) {
            if (acks[0] && data[0]) {
                std::printf("EEPROM 0x%02x:", EepromAddress);
                for (unsigned int i = 1; i <= ReadCount; ++i) std::printf(" %02x", data[i]);
                std::printf("\n");
                status = 0;
            } else {
                std::printf("EEPROM 0x%02x did not acknowledge\n", EepromAddress);
            }
        }
        if (check(*pavix, "powerOn", pavix->powerOn(false, 0))) std::printf("target power off\n");
    }
    pavix->closeDevice();
    return status;
}
