// The hold an update keeps on its probe's keys: it gives back exactly what it was handed or
// took, and never a key another owner of this process holds.
#include "Platform/interprocess_hold.h"
#include "Platform/interprocess_manager.h"
#include "support/own_host_names.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using morvane::util::interprocess_hold;
using morvane::util::interprocess_manager;
namespace fs = std::filesystem;

// A lock directory and a semaphore of this test alone.
struct HoldFixture : ::testing::Test, pavix_test::own_host_names {
    HoldFixture() : own_host_names("hold-test") {}
    void SetUp() override { ASSERT_TRUE(ok()); }
};

TEST_F(HoldFixture, ReleasesWhatItTookAndWhatItWasHandedOnly) {
    ASSERT_TRUE(ipm.lockDevice("opened"));       // the opened device's key, handed over
    ASSERT_TRUE(ipm.lockDevice("elsewhere"));    // a key another owner of this process holds
    {
        interprocess_hold hold;
        hold.adopt("opened");
        EXPECT_TRUE(hold.take("bootloader"));
        EXPECT_TRUE(hold.take("elsewhere"));     // held by us already: fine, but not ours to give back
        EXPECT_TRUE(ipm.holdsLock("bootloader"));
    }
    EXPECT_FALSE(ipm.holdsLock("opened"));
    EXPECT_FALSE(ipm.holdsLock("bootloader"));
    EXPECT_TRUE(ipm.holdsLock("elsewhere"));
}

TEST_F(HoldFixture, AKeyHeldElsewhereIsRefusedAndStaysWithItsHolder) {
    // Another holder: a second descriptor's flock on the same lock file.
    const fs::path file = dir / (interprocess_manager::lockName("busy") + ".lock");
    const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    {
        interprocess_hold hold;
        EXPECT_FALSE(hold.take("busy"));
        EXPECT_TRUE(hold.keys().empty());
    }
    EXPECT_TRUE(fs::exists(file));
    const int probe = ::open(file.c_str(), O_RDONLY);
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
    ::close(probe);
    ::close(fd);
}

}  // namespace
