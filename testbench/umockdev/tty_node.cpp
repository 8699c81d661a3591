#include "umockdev/nodes.h"

#include "model/pty_line.h"
#include "umockdev/ioctl_handler.h"

#include <umockdev.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace pavix_bench {

namespace {

// A pty has no interrupt for a termios change: the pump looks this often while idle.
constexpr int LinePollMs = 5;

}  // namespace

tty_node::tty_node(UMockdevTestbed* tb, std::shared_ptr<virtual_probe> probe, std::string devnode)
    : m_probe(std::move(probe)), m_devnode(std::move(devnode)), m_tb(tb) {
    m_master = umockdev_testbed_get_dev_fd(tb, m_devnode.c_str());
    if (m_master < 0) throw std::runtime_error("no pty behind " + m_devnode);
    m_handler = attachIoctlHandler(m_tb, m_devnode, cbIoctl, this);
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
    // Answers wait for room by poll (below), never inside a write the node could not leave.
    const int flags = fcntl(m_master, F_GETFL);
    if (flags >= 0) fcntl(m_master, F_SETFL, flags | O_NONBLOCK);
    m_listener = m_probe->onReady([this](channel ch) {
        if (!(ch == channel::serial())) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        bytes out;
        while (m_master >= 0 && m_probe->tryTake(channel::serial(), out) == virtual_probe::result::data) {
            if (m_unplugging.load()) continue;
            size_t done = 0;
            while (done < out.size()) {
                // A line the host no longer reads fills up: wait for room in short steps, so
                // the node can still go away (as a real port drops what overruns it).
                pollfd room{m_master, POLLOUT, 0};
                const int ready = poll(&room, 1, 50);
                if (ready < 0 && errno == EINTR) continue;
                if (ready == 0) {
                    if (m_unplugging.load()) break;
                    continue;
                }
                if (ready < 0 || !(room.revents & POLLOUT)) break;
                ssize_t n = write(m_master, out.data() + done, out.size() - done);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (n <= 0) break;
                done += size_t(n);
            }
        }
    });
    m_thread = std::thread([this] { pump(); });
}

tty_node::~tty_node() {
    unplug();
    if (m_wake[0] >= 0) close(m_wake[0]);
    if (m_wake[1] >= 0) close(m_wake[1]);
    if (m_handler) detachIoctlHandler(m_tb, m_devnode, m_handler, this);
}

int tty_node::cbIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void*) {
    int error = 0;
    GError* err = nullptr;
    const int res = umockdev_ioctl_client_execute(client, &error, &err);
    if (err) g_error_free(err);
    umockdev_ioctl_client_complete(client, res, error);
    return 1;
}

void tty_node::unplug() {
    m_unplugging = true;
    if (m_listener) {
        m_probe->removeListener(m_listener);
        m_listener = 0;
    }
    if (m_thread.joinable()) {
        (void)!write(m_wake[1], "q", 1);
        m_thread.join();
    }
    // Nothing pumps any more: a probe that re-enumerates many times keeps no pipes open.
    for (int& fd : m_wake) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    // Hang the line up by closing the master. The testbed owns that fd number and closes it
    // again when it goes, so the number is left pointing at /dev/null rather than freed.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_master >= 0) {
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, m_master);
            close(null);
        }
    }
    m_master = -1;
}

void tty_node::pump() { pumpPty(m_master, m_wake[0], *m_probe, LinePollMs); }

}  // namespace pavix_bench
