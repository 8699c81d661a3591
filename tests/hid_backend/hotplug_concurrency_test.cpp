// Destroying the device manager while the hot-plug thread is rescanning (ThreadSanitizer).
#include "Pavix/pavix.h"
#include "hid_env.h"

#include <atomic>

using namespace hid_env;

namespace {

class HidHotplugRace : public pavix_bench::bench_fixture {
protected:
    morvane::logger::logmgr m_log;
};

// A removal slot that holds the hot-plug thread's rescan until the test has begun to destroy
// what it delivers for, then lets it finish a moment later.
struct held_removal {
    std::atomic<int> removals{0};
    std::atomic<bool> running{false};
    std::atomic<bool> destroying{false};
    std::chrono::milliseconds linger{20};

    void run() {
        running = true;
        eventually([&] { return destroying.load(); }, std::chrono::seconds(10));
        std::this_thread::sleep_for(linger);  // the destruction is under way meanwhile
        ++removals;
        running = false;
    }
};

TEST_F(HidHotplugRace, DestroyWhileTheDetectorRescans) {
    pavix_test::scoped_backends backends(hidOnly(true));
    auto probe = plugFamily("Tallvex Bootloader");
    for (int round = 0; round < 3; ++round) {
        auto dir = makeDir(m_log);
        std::atomic<int> connects{0};
        held_removal removal;
        removal.linger = std::chrono::milliseconds(20 + 20 * round);
        dir->getHardwareConnectedSignal().connect([&](device_ptr) { ++connects; });
        dir->getHardwareDisconnectedSignal().connect([&](device_ptr) { removal.run(); });
        dir->initialize();
        EXPECT_EQ(connects.load(), 1);
        // Keep the bus moving so a rescan is running (and another one due) when the directory goes.
        bench().unplug(*probe);
        EXPECT_TRUE(eventually([&] { return removal.running.load(); }, std::chrono::seconds(10)));
        probe = plugFamily("Tallvex Bootloader");
        removal.destroying = true;
        dir.reset();
        // The destruction waited for the rescan it met: nothing runs for the directory any more.
        EXPECT_FALSE(removal.running.load());
        EXPECT_EQ(removal.removals.load(), 1);
    }
}

// The same through the library object a client holds, with every real backend and the
// client's connect callback installed.
TEST_F(HidHotplugRace, DeleteTheLibraryWhileTheDetectorRescans) {
    struct client_state {
        std::atomic<int> arrivals{0};
        held_removal removal;
    };
    auto probe = plugFamily("Tallvex Bootloader");
    for (int round = 0; round < 3; ++round) {
        client_state client;
        client.removal.linger = std::chrono::milliseconds(20 + 30 * round);
        Pavix* api = createPavix();
        api->setConnectCallback(
            [](PavixDevice*, bool arrived, void* user) {
                auto* c = static_cast<client_state*>(user);
                if (arrived) ++c->arrivals;
                else c->removal.run();
            },
            &client);
        ASSERT_EQ(api->initialize(0, nullptr), PavixOk);
        EXPECT_EQ(client.arrivals.load(), 1);
        bench().unplug(*probe);
        EXPECT_TRUE(eventually([&] { return client.removal.running.load(); }, std::chrono::seconds(10)));
        probe = plugFamily("Tallvex Bootloader");
        client.removal.destroying = true;
        api->exit();
        // No callback may still run once exit() has returned: the client frees what it passed.
        EXPECT_FALSE(client.removal.running.load());
        EXPECT_EQ(client.removal.removals.load(), 1);
    }
}

}  // namespace
