// Two users of one host contend for a probe's lock. Lock files live in a world-writable sticky
// directory and belong to whoever made them; with fs.protected_regular the kernel refuses an
// O_CREAT open of such a file by anyone else, even when the file exists.
#include "Platform/interprocess_manager.h"
#include "platform/helper_process.h"

#include <gtest/gtest.h>

#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using morvane::util::interprocess_manager;
using pavix_test::helper_process;

namespace {

constexpr const char* kProtectedRegular = "/proc/sys/fs/protected_regular";
constexpr const char* kOtherUser = "65534";

std::string readSetting(const char* path) {
    std::ifstream in(path);
    std::string v;
    in >> v;
    return v;
}

bool writeSetting(const char* path, const std::string& v) {
    std::ofstream out(path);
    out << v << '\n';
    out.flush();
    return static_cast<bool>(out);
}

struct TwoUsersLock : ::testing::Test {
    interprocess_manager& ipm = interprocess_manager::instance();
    interprocess_manager::host_names saved;
    interprocess_manager::host_names names;
    fs::path dir;
    std::string protectedRegular;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
        ::signal(SIGPIPE, SIG_IGN);
        // The rule is what makes the other user's file refuse O_CREAT; switch it on where the
        // host lets us, so the test shows the fault and not only the contention.
        protectedRegular = readSetting(kProtectedRegular);
        if (!protectedRegular.empty() && protectedRegular != "1" && protectedRegular != "2" &&
            !writeSetting(kProtectedRegular, "1"))
            protectedRegular.clear();
        char tmpl[] = "/tmp/pavix_lock_users_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(::chmod(tmpl, 01777), 0);
        saved = ipm.hostNames();
        names.lockDirectory = dir.string();
        names.semaphoreName = "pavix-ipc-users-test-" + std::to_string(::getpid());
        names.semaphoreWait = std::chrono::milliseconds(2000);
        ipm.setHostNames(names);
        // Create the semaphore as this user first (it is made open to every user).
        ASSERT_TRUE(ipm.lockDevice("warm-up"));
        ipm.releaseDeviceLock("warm-up");
    }

    void TearDown() override {
        if (::geteuid() != 0) return;
        ipm.releaseDeviceLock();
        ipm.setHostNames(saved);
        ::sem_unlink(("/" + names.semaphoreName).c_str());
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (protectedRegular == "0") writeSetting(kProtectedRegular, "0");
    }

    // The lock helper running as another, unprivileged user.
    std::unique_ptr<helper_process> otherUser() {
        return std::make_unique<helper_process>(std::vector<std::string>{
            "/usr/bin/setpriv", std::string("--reuid=") + kOtherUser,
            std::string("--regid=") + kOtherUser, "--clear-groups", LOCK_HELPER,
            names.lockDirectory, names.semaphoreName,
            std::to_string(names.semaphoreWait.count())});
    }

    uid_t lockFileOwner(const std::string& key) {
        struct stat st {};
        const fs::path p = dir / (interprocess_manager::lockName(key) + ".lock");
        if (::stat(p.c_str(), &st) != 0) return static_cast<uid_t>(-1);
        return st.st_uid;
    }
};

TEST_F(TwoUsersLock, HeldByAnotherUserIsBusyThenFreeAfterRelease) {
    auto other = otherUser();
    ASSERT_EQ(other->ask("lock probe"), "1");
    ASSERT_EQ(lockFileOwner("probe"), static_cast<uid_t>(std::stoul(kOtherUser)));
    bool taken = true;
    ASSERT_NO_THROW(taken = ipm.lockDevice("probe"));
    EXPECT_FALSE(taken) << "another user's lock must read as busy";
    EXPECT_EQ(other->ask("release"), "ok");
    EXPECT_TRUE(ipm.lockDevice("probe"));
    EXPECT_EQ(other->ask("lock probe"), "0");
}

TEST_F(TwoUsersLock, FileLeftByAnotherUsersCrashDoesNotBlock) {
    {
        auto other = otherUser();
        ASSERT_EQ(other->ask("lock probe"), "1");
    }  // the helper is killed with its lock held: the file stays behind
    ASSERT_EQ(lockFileOwner("probe"), static_cast<uid_t>(std::stoul(kOtherUser)));
    bool taken = false;
    ASSERT_NO_THROW(taken = ipm.lockDevice("probe"));
    EXPECT_TRUE(taken);
}

}  // namespace
