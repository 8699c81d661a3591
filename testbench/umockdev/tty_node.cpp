#include "umockdev/nodes.h"

#include <umockdev.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace pavix_bench {

namespace {

unsigned baudOf(speed_t code) {
    static const struct {
        speed_t code;
        unsigned baud;
    } table[] = {{B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
                 {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
                 {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
                 {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
                 {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
                 {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
                 {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
                 {B3500000, 3500000}, {B4000000, 4000000}};
    for (const auto& e : table)
        if (e.code == code) return e.baud;
    return 0;
}

// The line as the host's side of the pty has it set; false once the pty is gone.
bool readLine(int master, line_settings& out) {
    termios t{};
    if (tcgetattr(master, &t) != 0) return false;
    out.baud = baudOf(cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
    case CS5: out.data_bits = 5; break;
    case CS6: out.data_bits = 6; break;
    case CS7: out.data_bits = 7; break;
    default: out.data_bits = 8; break;
    }
    out.parity = !(t.c_cflag & PARENB) ? 'N' : (t.c_cflag & PARODD) ? 'O' : 'E';
    out.stop_bits = (t.c_cflag & CSTOPB) ? 2 : 1;
    return true;
}

// A pty has no interrupt for a termios change: the pump looks this often while idle.
constexpr int LinePollMs = 5;

}  // namespace

tty_node::tty_node(UMockdevTestbed* tb, std::shared_ptr<virtual_probe> probe, std::string devnode)
    : m_probe(std::move(probe)), m_devnode(std::move(devnode)), m_tb(tb) {
    m_master = umockdev_testbed_get_dev_fd(tb, m_devnode.c_str());
    if (m_master < 0) throw std::runtime_error("no pty behind " + m_devnode);
    m_handler = umockdev_ioctl_base_new();
    g_signal_connect(m_handler, "handle-ioctl", G_CALLBACK(cbIoctl), this);
    GError* err = nullptr;
    if (!umockdev_testbed_attach_ioctl(m_tb, m_devnode.c_str(), m_handler, &err)) {
        std::string what = err ? err->message : "unknown error";
        if (err) g_error_free(err);
        g_signal_handlers_disconnect_by_data(m_handler, this);
        g_object_unref(m_handler);
        throw std::runtime_error("cannot attach " + m_devnode + ": " + what);
    }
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
    if (m_handler) {
        GError* err = nullptr;
        umockdev_testbed_detach_ioctl(m_tb, m_devnode.c_str(), &err);
        if (err) g_error_free(err);
        g_signal_handlers_disconnect_by_data(m_handler, this);
        g_object_unref(m_handler);
    }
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

void tty_node::pump() {
    // The model hears of every change of the line before the bytes sent after it.
    bool known = false;
    line_settings last;
    auto reportLine = [&] {
        line_settings now;
        if (!readLine(m_master, now) || (known && now == last)) return;
        known = true;
        last = now;
        m_probe->model().onLineSettings(now);
    };
    for (;;) {
        reportLine();
        pollfd fds[2] = {{m_master, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        const int ready = poll(fds, 2, LinePollMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (ready == 0) continue;
        if (fds[1].revents) return;
        reportLine();
        if (fds[0].revents & POLLIN) {
            uint8_t buf[512];
            ssize_t n = read(m_master, buf, sizeof buf);
            if (n > 0) m_probe->serialWrite(bytes(buf, buf + n));
            else if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) return;
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            // No host has the port open; wait a little rather than spin on the hang-up.
            poll(&fds[1], 1, 20);
            if (fds[1].revents) return;
        }
    }
}

}  // namespace pavix_bench
