// An updater killed between a bootloader command and its answer leaves that answer waiting on
// the probe. The next updater must not take it for the answer to its own first command: the
// bootloader's frames carry no command code, so every later answer would be read as the one
// before it, each attempt would fail its verification, and the probe would stay in its
// bootloader. In process, on the bench's bootloader firmware.
#include "devices/boot_rig.h"

#include <gtest/gtest.h>

namespace {

using namespace boot_test;

// A command packet as a host sends it: start byte, code, length LSB first, data, checksum of
// all before it (0 - sum, LSB first), end byte; one 64-byte report.
pavix_bench::bytes frame(uint8_t code, const pavix_bench::bytes& data) {
    pavix_bench::bytes p{0x01, code, uint8_t(data.size() & 0xFF), uint8_t(data.size() >> 8)};
    p.insert(p.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (auto b : p) sum += b;
    const unsigned checksum = (0u - sum) & 0xFFFF;
    p.push_back(uint8_t(checksum & 0xFF));
    p.push_back(uint8_t(checksum >> 8));
    p.push_back(0x17);
    p.resize(64, 0);
    return p;
}

struct LeftBehind {
    const char* label;
    std::vector<pavix_bench::bytes> packets;  // what the killed updater sent last
    // Attempts the orchestration needs: a half-filled row buffer makes the first row of the
    // first attempt overflow (the bootloader then starts the row afresh), the second succeeds.
    int attempts = 1;
};

class StaleAnswer : public ::testing::TestWithParam<LeftBehind> {};

TEST_P(StaleAnswer, NextUpdaterProgramsAndVerifiesTheImage) {
    boot_rig rig;
    const auto img = pavix_test::vxapp::tallvexImage(pavix_test::vxapp::appWithRows(3));
    rig.fw.store(img);
    for (const auto& p : GetParam().packets) ASSERT_TRUE(rig.probe->hidWrite(0, p));

    for (int attempt = 1; attempt <= GetParam().attempts; ++attempt) {
        rig.openExpectingUpgradeRequired();
        try {
            rig.dev->upgradeFirmware("Upgarde");
            break;
        } catch (const std::exception& e) {
            if (attempt == GetParam().attempts) ADD_FAILURE() << "attempt " << attempt << ": " << e.what();
        }
    }
    std::string log;
    for (const auto& l : rig.sink->lines()) log += l;
    EXPECT_TRUE(rig.sink->contains("Upgrade completed ")) << log;
    EXPECT_TRUE(rig.model->stopped());
    expectFlashHolds(*rig.model, img);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StaleAnswer,
    ::testing::Values(LeftBehind{"Version", {frame(0x38, {})}},
                      LeftBehind{"ValidActive", {frame(0x33, {0x00})}},
                      // Half a row sent: the row buffer holds it, and two answers wait.
                      LeftBehind{"MidRow", {frame(0x37, pavix_bench::bytes(48, 0xA5)), frame(0x37, pavix_bench::bytes(48, 0x5A))}, 2}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
