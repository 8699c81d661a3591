/*
 * Connects the probe's end of a pseudo-terminal to a virtual_probe. readPtyLine turns the master's
 * termios into line_settings, and pumpPty loops on poll, passing host bytes to serialWrite and
 * line changes to the model's onLineSettings. The line is re-read on every wake-up and again
 * before each read, so a change always reaches the model before the bytes sent after it.
 */
#include "model/pty_line.h"

#include "model/virtual_probe.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace pavix_bench {

namespace {

// Maps termios speed constants to their rates; a code not in the table gives 0.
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

}  // namespace

bool readPtyLine(int master, line_settings& out) {
    termios t{};
    if (tcgetattr(master, &t) != 0) return false;
    // The output speed stands for the line rate.
    out.baud = baudOf(cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
    case CS5: out.data_bits = 5; break;
    case CS6: out.data_bits = 6; break;
    case CS7: out.data_bits = 7; break;
    // CS8, and any other value, counts as 8 data bits.
    default: out.data_bits = 8; break;
    }
    out.parity = !(t.c_cflag & PARENB) ? 'N' : (t.c_cflag & PARODD) ? 'O' : 'E';
    out.stop_bits = (t.c_cflag & CSTOPB) ? 2 : 1;
    return true;
}

void pumpPty(int master, int wakeFd, virtual_probe& probe, int linePollMs) {
    // The first successful read is always reported; after that only reads that differ from `last`.
    bool known = false;
    line_settings last;
    auto reportLine = [&] {
        line_settings now;
        if (!readPtyLine(master, now) || (known && now == last)) return;
        known = true;
        last = now;
        probe.model().onLineSettings(now);
    };
    for (;;) {
        reportLine();
        pollfd fds[2] = {{master, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        // The timeout is what makes idle line changes visible, since a pty has no event for a
        // termios change.
        const int ready = poll(fds, 2, linePollMs);
        if (ready < 0) {
            // A signal interruption retries; any other poll error ends the pump.
            if (errno == EINTR) continue;
            return;
        }
        if (ready == 0) continue;
        // A readable wake descriptor ends the pump even when host bytes are still waiting.
        if (fds[1].revents) return;
        // A change made just before the bytes came counts for them.
        reportLine();
        if (fds[0].revents & POLLIN) {
            uint8_t buf[512];
            ssize_t n = ::read(master, buf, sizeof buf);
            // EIO, which a master returns while no host holds the slave open, keeps the loop
            // running along with EAGAIN and EINTR; any other error ends it.
            if (n > 0) probe.serialWrite(bytes(buf, buf + n));
            else if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) return;
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            // No host has the port open; wait a little rather than spin on the hang-up.
            poll(&fds[1], 1, 20);
            if (fds[1].revents) return;
        }
    }
}

}  // namespace pavix_bench
