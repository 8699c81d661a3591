/*
 * Emulates a Linux hidraw device node for one HID interface of a virtual probe under umockdev. The
 * node base class owns a umockdev ioctl handler whose ioctl, read, write and client-vanished
 * signals are forwarded through static trampolines to the subclass's handlers; attach() puts the
 * handler on the testbed's device node and listen() subscribes to the probe's ready notifications.
 * hidraw_node answers the report descriptor and raw info ioctls from the probe's interface
 * description, passes written reports to the probe and serves reads from its queue. A pty pair,
 * symlinked at the node's path, acts as a doorbell: each ready report writes one byte to the
 * master so a client polling the node wakes, and each report read or stalled away takes one byte
 * from the slave.
 */
#include "umockdev/nodes.h"

#include "umockdev/ioctl_handler.h"

#include <umockdev.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <linux/hidraw.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace pavix_bench {

// Each signal gets this node as user data, so the node must outlive its attachment; the destructor
// detaches the handler and disconnects the signals before the members go.
node::node(UMockdevTestbed* tb, std::shared_ptr<virtual_probe> probe, std::string devnode)
    : m_tb(tb), m_probe(std::move(probe)), m_devnode(std::move(devnode)) {
    m_handler = umockdev_ioctl_base_new();
    g_signal_connect(m_handler, "handle-ioctl", G_CALLBACK(cbIoctl), this);
    g_signal_connect(m_handler, "handle-read", G_CALLBACK(cbRead), this);
    g_signal_connect(m_handler, "handle-write", G_CALLBACK(cbWrite), this);
    g_signal_connect(m_handler, "client-vanished", G_CALLBACK(cbVanished), this);
}

node::~node() {
    if (m_listener) m_probe->removeListener(m_listener);
    detachIoctlHandler(m_tb, m_devnode, m_handler, this);
}

void node::attach() {
    GError* err = nullptr;
    // On failure the handler is not on the node, and the exception carries the testbed's message,
    // or "unknown error" when it gave none.
    if (!umockdev_testbed_attach_ioctl(m_tb, m_devnode.c_str(), m_handler, &err)) {
        std::string what = err ? err->message : "unknown error";
        if (err) g_error_free(err);
        throw std::runtime_error("cannot attach " + m_devnode + ": " + what);
    }
}

void node::listen() {
    // The listener id is kept so the destructors can remove the callback; the callback captures
    // this, so it must be removed before the node is destroyed.
    m_listener = m_probe->onReady([this](channel ch) { answerReady(ch); });
}

// umockdev hands the node back as the signal's user data, and the handler's bool result becomes
// the signal's int return.
int node::cbIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* c, void* self) {
    return static_cast<node*>(self)->onIoctl(c);
}
int node::cbRead(UMockdevIoctlBase*, UMockdevIoctlClient* c, void* self) {
    return static_cast<node*>(self)->onRead(c);
}
int node::cbWrite(UMockdevIoctlBase*, UMockdevIoctlClient* c, void* self) {
    return static_cast<node*>(self)->onWrite(c);
}
void node::cbVanished(UMockdevIoctlBase*, UMockdevIoctlClient* c, void* self) {
    static_cast<node*>(self)->onVanished(c);
}

hidraw_node::hidraw_node(UMockdevTestbed* tb, std::shared_ptr<virtual_probe> probe, uint8_t iface,
                         std::string devnode, const std::string& root)
    : node(tb, std::move(probe), std::move(devnode)), m_iface(iface) {
    if (openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error(std::string("openpty: ") + strerror(errno));
    // Raw mode keeps the line discipline from echoing or translating the doorbell bytes, and the
    // non-blocking slave lets onRead drain a byte without waiting when none is there.
    termios t{};
    tcgetattr(m_slave, &t);
    cfmakeraw(&t);
    tcsetattr(m_slave, TCSANOW, &t);
    fcntl(m_slave, F_SETFL, fcntl(m_slave, F_GETFL) | O_NONBLOCK);
    fcntl(m_master, F_SETFD, FD_CLOEXEC);
    fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    const char* name = ttyname(m_slave);
    if (!name || strncmp(name, "/dev/pts/", 9) != 0) throw std::runtime_error("pty without a /dev/pts name");
    // The pty number, e.g. 5 for /dev/pts/5.
    m_pts = atoi(name + 9);
    m_link = root + m_devnode;
    // A link left at the same path would otherwise make symlink fail with EEXIST.
    unlink(m_link.c_str());
    if (symlink(name, m_link.c_str()) != 0)
        throw std::runtime_error("cannot link " + m_link + ": " + strerror(errno));
    // Subscribing last means a ready callback can only ring once the pty is open.
    listen();
}

hidraw_node::~hidraw_node() {
    // Removing the listener first stops answerReady from writing while the descriptors close;
    // zeroing it keeps the base destructor from removing it again.
    if (m_listener) {
        m_probe->removeListener(m_listener);
        m_listener = 0;
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // unplug() sets both descriptors to -1, so nothing is closed twice.
    if (m_master >= 0) close(m_master);
    if (m_slave >= 0) close(m_slave);
}

void hidraw_node::unplug() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_gone) return;
    m_gone = true;
    // Closing the master hangs the line up: a poll on the node reports POLLHUP, as hidraw
    // does for a vanished device.
    if (m_master >= 0) close(m_master);
    m_master = -1;
    // Reads on the gone node fail before they drain the doorbell, so our end can go too (a
    // probe that re-enumerates many times keeps no ptys open).
    if (m_slave >= 0) close(m_slave);
    m_slave = -1;
    unlink(m_link.c_str());
}

void hidraw_node::answerReady(channel ch) {
    // Ready reports on other channels or interfaces of the same probe belong to other nodes.
    if (!(ch == channel::hid(m_iface))) return;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_master >= 0) {
        // One byte per ready report; onRead takes one back per report it serves, so the slave
        // stays readable while reports are queued. After unplug the master is -1 and no bell
        // rings.
        const char bell = 'r';
        (void)!write(m_master, &bell, 1);
    }
}

bool hidraw_node::onIoctl(UMockdevIoctlClient* client) {
    const unsigned long req = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const interface_desc* i = m_probe->desc().findInterface(m_iface);
    // An interface without a description yields an empty descriptor: size 0, and nothing is
    // copied.
    const bytes rdesc = i ? i->hid_report_descriptor : bytes{};
    GError* err = nullptr;
    if (req == HIDIOCGRDESCSIZE) {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), &err);
        if (!d) return false;
        *reinterpret_cast<int*>(d->data) = int(rdesc.size());
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(d);
        return true;
    }
    if (req == HIDIOCGRDESC) {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_report_descriptor), &err);
        if (!d) return false;
        auto* r = reinterpret_cast<hidraw_report_descriptor*>(d->data);
        // Copies no more than the caller's declared size and the hidraw limit allow: a 50-byte
        // descriptor into a request of size 4096 copies 50; with size 20 only 20 bytes.
        const size_t n = std::min<size_t>(rdesc.size(), std::min<size_t>(r->size, HID_MAX_DESCRIPTOR_SIZE));
        if (n) std::memcpy(r->value, rdesc.data(), n);
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(d);
        return true;
    }
    if (req == HIDIOCGRAWINFO) {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_devinfo), &err);
        if (!d) return false;
        auto* r = reinterpret_cast<hidraw_devinfo*>(d->data);
        r->bustype = 3;  // BUS_USB
        r->vendor = int16_t(m_probe->desc().vid);
        r->product = int16_t(m_probe->desc().pid);
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(d);
        return true;
    }
    // Every other request fails with ENOTTY, as an unsupported ioctl does.
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return true;
}

bool hidraw_node::onWrite(UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const size_t len = size_t(arg->data_len);
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // A write after unplug or while the probe is disconnected fails with ENODEV, as on a
        // removed device.
        if (m_gone || !m_probe->connected()) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return true;
        }
    }
    // Unnumbered reports arrive with a leading report ID 0, which the kernel strips.
    bytes report(arg->data, arg->data + len);
    // E.g. a 65-byte write starting with 0 reaches the probe as a 64-byte report, yet the client
    // is told 65 bytes were written.
    if (!report.empty() && report[0] == 0) report.erase(report.begin());
    if (!m_probe->hidWrite(m_iface, report)) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return true;
    }
    umockdev_ioctl_client_complete(client, long(len), 0);
    return true;
}

bool hidraw_node::onRead(UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // The lock is held across the take and the bell drain, so unplug cannot close the slave in
    // between.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_gone) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return true;
    }
    bytes report;
    auto r = m_probe->tryTake(channel::hid(m_iface), report);
    if (r == virtual_probe::result::gone) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return true;
    }
    if (r != virtual_probe::result::data) {
        // A stalled-away report still rang the bell once.
        if (r == virtual_probe::result::stall) {
            char b;
            (void)!read(m_slave, &b, 1);
        }
        // Any other result answers EAGAIN, as a non-blocking hidraw read with no report, and
        // drains no bell byte.
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return true;
    }
    char b;
    (void)!read(m_slave, &b, 1);
    // A report longer than the buffer is cut: 64 bytes into a 32-byte read returns 32 and the rest
    // is dropped.
    const size_t n = std::min<size_t>(report.size(), size_t(arg->data_len));
    if (n) std::memcpy(arg->data, report.data(), n);
    umockdev_ioctl_client_complete(client, long(n), 0);
    return true;
}

}  // namespace pavix_bench
