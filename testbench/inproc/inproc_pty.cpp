/*
 * Builds an in-process serial port from a pseudo-terminal. The constructor opens a pty pair in raw
 * mode, registers a probe listener that copies the probe's serial answers into the master side,
 * and starts a thread that runs pumpPty on the master together with the wake pipe's read end. The
 * listener and hangUp share m_mutex, so the master is never closed during a listener write. hangUp
 * removes the listener, stops the thread and only then closes the descriptors; the destructor
 * calls it and closes the pipe afterwards. pty_port_device is the identity-only object handed out
 * by portDevice.
 */
#include "inproc/inproc_pty.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "model/pty_line.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace pavix_bench {

namespace {

using morvane::devicemgrapi::devmgr_exception;

// A pty has no signal for a termios change: the pump looks this often while idle.
constexpr int LinePollMs = 2;

// The serial backend's object for a port: identity only.
class pty_port_device : public morvane::devices::usbdevice {
public:
    pty_port_device(const probe_desc& d, std::string name, std::string node)
        : usbdevice("serial"), m_vid(d.vid), m_pid(d.pid), m_name(std::move(name)), m_serial(d.serial),
          m_node(std::move(node)), m_product(d.product), m_manufacturer(d.manufacturer) {}
    uint16_t getVID() const override { return m_vid; }
    uint16_t getPID() const override { return m_pid; }
    int getCurrentInterface() override { refuse("this function not supposed to be called from this manager"); }
    std::string getSerial() const override { return m_serial; }
    std::string getLocation() const override { return m_node; }
    std::string getProductStr() const override { return m_product; }
    std::string getManufacturerStr() const override { return m_manufacturer; }
    void open() override {}
    void close() override {}
    // open and close keep no handle, so the object always reports open; the host reaches the port
    // through getLocation, the pty's slave path.
    bool isOpen() const override { return true; }
    void sendBulkPacket(uint8_t, const std::vector<unsigned char>&, unsigned int) override {
        refuse("sendBulkPacket is not supported by serial device manager");
    }
    void receiveBulkPacket(uint8_t, std::vector<unsigned char>&, unsigned int) override {
        refuse("receiveBulkPacket is not supported by serial device manager");
    }
    void controlPacket(uint8_t, uint8_t, uint16_t, uint16_t, std::vector<unsigned char>&, unsigned int) override {
        refuse("controlPacket is not supported by serial device manager");
    }
    void setConfiguration(uint8_t) override { refuse("setConfiguration is not supported by serial device manager"); }
    std::string getName() const override { return m_name; }
    std::string getDescription() const override { refuse("getDescription is not supported by serial device manager"); }
    bool hasEndpoint(uint8_t) override { refuse("hasEndpoint is not supported by serial device manager"); }
    uint16_t getEndpointMaxPacketSize(uint8_t) const override {
        refuse("getEndpointMaxPacketSize is not supported by serial device manager");
    }
    int getSpeed() const override { refuse("getSpeed is not supported by serial device manager"); }
    void resetEndpoint(uint8_t) override { refuse("resetEndpoint is not supported by serial device manager"); }
    std::shared_ptr<morvane::devices::hiddevice> getHIDDevice() override {
        refuse("getHIDDevice is not supported by serial device manager");
    }

private:
    // Marked [[noreturn]] so the non-void overrides above may end in this call without a return
    // statement.
    [[noreturn]] static void refuse(const char* text) { throw devmgr_exception(devmgr_exception::ERR_NOT_SUPPORTED, text); }
    uint16_t m_vid, m_pid;
    std::string m_name, m_serial, m_node, m_product, m_manufacturer;
};

}  // namespace

inproc_pty::inproc_pty(std::shared_ptr<virtual_probe> probe) : m_probe(std::move(probe)) {
    // Receives the slave's path from openpty; it becomes m_path.
    char name[128] = {};
    if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    // Raw from the start, so nothing is edited before the host sets the line up.
    termios t{};
    tcgetattr(m_slave, &t);
    cfmakeraw(&t);
    tcsetattr(m_slave, TCSANOW, &t);
    m_path = name;
    // A non-blocking master lets the listener's write return EAGAIN on a full line instead of
    // blocking while it holds m_mutex; the retry loop below depends on that.
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    fcntl(m_master, F_SETFD, FD_CLOEXEC);
    fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    // When the constructor throws, the destructor does not run, so both pty descriptors are closed
    // here; neither the listener nor the thread exists yet.
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(m_master);
        ::close(m_slave);
        throw std::runtime_error("pipe2 failed");
    }
    // Runs on whatever thread the probe notifies from, and ignores every channel but serial.
    // Holding m_mutex keeps hangUp from closing the master between the m_master check and the
    // write.
    m_listener = m_probe->onReady([this](channel ch) {
        if (!(ch == channel::serial())) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        bytes out;
        // After hangUp has set m_master to -1, queued serial data stays in the probe.
        while (m_master >= 0 && m_probe->tryTake(channel::serial(), out) == virtual_probe::result::data) {
            size_t done = 0;
            while (done < out.size()) {
                // Partial writes advance `done`: with 300 bytes, if the first write takes 256, the
                // next one sends the remaining 44. On EAGAIN it waits up to 100 ms for room and
                // then retries. A zero write, any other error or a timed-out poll drops the rest
                // of this chunk.
                ssize_t n = ::write(m_master, out.data() + done, out.size() - done);
                if (n > 0) {
                    done += size_t(n);
                    continue;
                }
                if (n < 0 && errno == EAGAIN) {
                    pollfd p{m_master, POLLOUT, 0};
                    if (poll(&p, 1, 100) > 0) continue;
                }
                break;  // nobody drains the line: the rest is lost, as on a wire
            }
        }
    });
    // Started last, so pump only ever sees descriptors that are already set up.
    m_thread = std::thread([this] { pump(); });
}

inproc_pty::~inproc_pty() {
    hangUp();
    for (int fd : m_wake)
        if (fd >= 0) ::close(fd);
}

std::shared_ptr<morvane::devices::usbdevice> inproc_pty::portDevice(std::string name) {
    // An empty name falls back to the probe description's tty name, or to "ttyUSB0" when there is
    // none.
    if (name.empty()) name = m_probe->desc().tty ? m_probe->desc().tty->name : std::string("ttyUSB0");
    return std::make_shared<pty_port_device>(m_probe->desc(), std::move(name), m_path);
}

// The order matters: removing the listener stops new writes, and the wake byte makes pump return
// so the join can finish. The close happens under m_mutex so that a listener call already running
// completes first. Everything is reset afterwards, so a second call, such as the destructor's
// after an explicit hangUp, does nothing.
void inproc_pty::hangUp() {
    if (m_listener) {
        m_probe->removeListener(m_listener);
        m_listener = 0;
    }
    if (m_thread.joinable()) {
        (void)!::write(m_wake[1], "q", 1);
        m_thread.join();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_slave >= 0) ::close(m_slave);
    if (m_master >= 0) ::close(m_master);
    m_slave = m_master = -1;
}

void inproc_pty::pump() { pumpPty(m_master, m_wake[0], *m_probe, LinePollMs); }

}  // namespace pavix_bench
