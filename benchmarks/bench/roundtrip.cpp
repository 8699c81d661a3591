// Round-trip time of one command and its answer through each attachment of the bench.
// Run it plainly: it puts itself under the umockdev preload.
#include "inproc/inproc_device.h"
#include "model/bootloader_model.h"
#include "model/families.h"
#include "model/generic_probes.h"
#include "umockdev/mock_env.h"
#include "umockdev/testbed.h"

#include <benchmark/benchmark.h>
#include <hidapi/hidapi.h>
#include <libusb.h>

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

using namespace pavix_bench;

namespace {

testbed* g_bench = nullptr;
// These four probes are created and plugged in main before any benchmark runs; the hidraw and tty
// benchmarks look up their nodes through g_bench.
std::shared_ptr<virtual_probe> g_hid, g_bulk, g_serial, g_boot;

// The seven exchanges one 288-byte row of an upgrade costs: five send-data packets, the
// program command with the last 48 bytes, the row checksum. `exchange` sends a packet and
// returns the answer's status (and byte 4 for the checksum).
template <class Exchange>
bool bootloaderRow(Exchange&& exchange, uint16_t row) {
    // Built once on the first call and reused for every row. Byte i is i*13+1 truncated to eight
    // bits; for example, i = 20 gives 261, which stores as 5.
    static const bytes data = [] {
        bytes d(boot::RowSize);
        for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(i * 13 + 1);
        return d;
    }();
    // The eight-bit sum of all 288 bytes; the checksum answer is expected to be its negation
    // modulo 256.
    unsigned char sum = 0;
    for (auto b : data) sum = uint8_t(sum + b);
    std::vector<unsigned char> in;
    // Parts 0 to 4 carry bytes 0 to 239 in 48-byte slices; for example, part 2 carries bytes 96 to
    // 143.
    for (size_t part = 0; part < 5; ++part) {
        in = exchange(boot::packet(boot::SendData, bytes(data.begin() + long(part * 48), data.begin() + long(part * 48 + 48))));
        // Byte 1 is read as the status. A short answer or a nonzero status abandons the row
        // immediately, so the remaining exchanges are not sent.
        if (in.size() < 5 || in[1] != 0) return false;
    }
    // Only the low byte of row is sent. Callers mask row to 0xFF, so nothing is lost. The payload
    // is three header bytes plus bytes 240 to 287.
    bytes last{1, uint8_t(row), 0};
    last.insert(last.end(), data.begin() + 240, data.end());
    in = exchange(boot::packet(boot::ProgramRow, last));
    if (in.size() < 5 || in[1] != 0) return false;
    in = exchange(boot::packet(boot::RowChecksum, {1, uint8_t(row), 0}));
    // The row passes when byte 4 equals 0 - sum in eight bits; for example, a sum of 0x30 expects
    // 0xD0.
    return in.size() >= 5 && in[4] == uint8_t(0 - sum);
}

void BM_InprocBootloaderRow(benchmark::State& state) {
    auto probe = makeFamilyProbe("Tallvex Bootloader");
    // The model is switched to active app 1 before the HID interface opens; the hidraw variant
    // does the same on the shared bootloader probe.
    probe->modelAs<bootloader_model>().setActiveApp(1);
    inproc_usbdevice dev(probe, 0);
    auto hid = dev.getHIDDevice();
    hid->open();
    auto exchange = [&](const bytes& p) {
        std::vector<unsigned char> in;
        // Results of the write and read are not checked here. An empty answer fails the size test
        // in bootloaderRow instead.
        hid->writeReport(p, 2000);
        hid->readReport(in, 2000);
        return in;
    };
    uint16_t row = 0;
    // The mask cycles row through 0 to 255, so long runs reprogram the same rows.
    for (auto _ : state)
        if (!bootloaderRow(exchange, uint16_t(row++ & 0xFF))) state.SkipWithError("row not programmed");
    // Seven exchanges per row, reported as a rate, so the counter reads as exchanges per second.
    state.counters["exchanges"] = benchmark::Counter(7.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InprocBootloaderRow)->UseRealTime();

void BM_HidrawBootloaderRow(benchmark::State& state) {
    g_boot->modelAs<bootloader_model>().setActiveApp(1);
    hid_device* h = hid_open_path(g_bench->hidrawPath(*g_boot, 0).c_str());
    if (!h) return state.SkipWithError("hid_open_path failed");
    auto exchange = [&](const bytes& p) {
        // hidapi takes the report number in byte 0, here 0, so the packet is copied in from byte 1
        // and 65 bytes are written.
        unsigned char out[65] = {0};
        std::copy(p.begin(), p.end(), out + 1);
        std::vector<unsigned char> in(64);
        // A short write or short read clears the answer, which bootloaderRow then rejects through
        // its size check.
        if (hid_write(h, out, 65) != 65 || hid_read_timeout(h, in.data(), 64, 2000) != 64) in.clear();
        return in;
    };
    uint16_t row = 0;
    for (auto _ : state)
        if (!bootloaderRow(exchange, uint16_t(row++ & 0xFF))) {
            state.SkipWithError("row not programmed");
            break;
        }
    state.counters["exchanges"] = benchmark::Counter(7.0 * double(state.iterations()), benchmark::Counter::kIsRate);
    hid_close(h);
}
BENCHMARK(BM_HidrawBootloaderRow)->UseRealTime();

void BM_InprocHid(benchmark::State& state) {
    inproc_usbdevice dev(makeProbe(genericHidProbe()), 0);
    auto hid = dev.getHIDDevice();
    hid->open();
    std::vector<unsigned char> cmd{0x84, 0, 1, 2}, resp;
    for (auto _ : state) {
        hid->writeReport(cmd, 1000);
        hid->readReport(resp, 1000);
        // An answer whose first byte differs from the command's is marked as an error, but the
        // loop keeps running.
        if (resp[0] != 0x84) state.SkipWithError("bad answer");
    }
}
BENCHMARK(BM_InprocHid);

void BM_InprocBulk(benchmark::State& state) {
    inproc_usbdevice dev(makeProbe(genericBulkProbe()), 0);
    dev.open();
    // Configuration 1 must be selected before the bulk transfers below, which go out on endpoint
    // 0x02 and come back on 0x82.
    dev.setConfiguration(1);
    std::vector<unsigned char> cmd{0x84, 0, 1, 2}, resp;
    for (auto _ : state) {
        dev.sendBulkPacket(0x02, cmd, 1000);
        dev.receiveBulkPacket(0x82, resp, 1000);
        if (resp[0] != 0x84) state.SkipWithError("bad answer");
    }
}
BENCHMARK(BM_InprocBulk);

// The third-generation firmware at work: a 60-byte EEPROM read with start and stop (0x88)
// on the bridge interface, HID (F151) and bulk (F152), against the echo above.
void BM_InprocTallvex3I2cRead(benchmark::State& state) {
    const bool bulk = state.range(0) != 0;
    auto probe = makeProbe(familyProbe(readFamilies(defaultDevdbPath()), "Tallvex3", bulk ? 0xF152 : 0xF151));
    // Interface 1 is used here, while the generic probes above use interface 0.
    inproc_usbdevice dev(probe, 1);
    std::shared_ptr<morvane::devices::hiddevice> hid;
    if (bulk) {
        dev.open();
        dev.setConfiguration(1);
    } else {
        hid = dev.getHIDDevice();
        hid->open();
    }
    // Byte 2 of the command is 60, the read length the header comment gives.
    std::vector<unsigned char> cmd{0x88, 0x22, 60, 0x50}, resp;
    for (auto _ : state) {
        if (bulk) {
            dev.sendBulkPacket(0x02, cmd, 1000);
            dev.receiveBulkPacket(0x82, resp, 1000);
        } else {
            hid->writeReport(cmd, 1000);
            hid->readReport(resp, 1000);
        }
        // The answer must be at least 3 bytes long, echo the command byte and carry 0x01 in byte
        // 2.
        if (resp.size() < 3 || resp[0] != 0x88 || resp[2] != 0x01) state.SkipWithError("bad answer");
    }
}
BENCHMARK(BM_InprocTallvex3I2cRead)->Arg(0)->Arg(1)->ArgName("bulk");

void BM_HidrawWriteRead(benchmark::State& state) {
    hid_device* h = hid_open_path(g_bench->hidrawPath(*g_hid, 0).c_str());
    if (!h) return state.SkipWithError("hid_open_path failed");
    // Byte 0 is hidapi's report number; the four command bytes follow it.
    unsigned char out[65] = {0, 0x84, 0, 1, 2}, in[64];
    for (auto _ : state) {
        if (hid_write(h, out, 65) != 65 || hid_read_timeout(h, in, 64, 1000) != 64 || in[0] != 0x84) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    hid_close(h);
}
BENCHMARK(BM_HidrawWriteRead)->UseRealTime();

// The generic bulk probe opened with its interface claimed; closed with the context.
struct bulk_probe {
    // If libusb_init fails, ctx and h both stay null and the destructor does nothing. A null h
    // after construction is how callers detect failure.
    libusb_context* ctx = nullptr;
    libusb_device_handle* h = nullptr;
    bulk_probe() {
        if (libusb_init(&ctx) != 0) return;
        h = libusb_open_device_with_vid_pid(ctx, 0x1209, 0x0002);
        // A handle whose interface cannot be claimed is closed at once, so a non-null h always has
        // interface 0 claimed.
        if (h && libusb_claim_interface(h, 0) != 0) {
            libusb_close(h);
            h = nullptr;
        }
    }
    ~bulk_probe() {
        if (h) libusb_close(h);
        if (ctx) libusb_exit(ctx);
    }
    // Copying is deleted because two copies would each close the handle and exit the context.
    bulk_probe(const bulk_probe&) = delete;
    bulk_probe& operator=(const bulk_probe&) = delete;
};

void BM_UsbfsBulkOutIn(benchmark::State& state) {
    bulk_probe probe;
    libusb_device_handle* h = probe.h;
    if (!h) return state.SkipWithError("cannot open the bulk probe");
    unsigned char cmd[4] = {0x84, 0, 1, 2}, in[64];
    // Both transfers write their byte counts here; the value is never read.
    int done = 0;
    for (auto _ : state) {
        if (libusb_bulk_transfer(h, 0x02, cmd, 4, &done, 1000) != 0 ||
            libusb_bulk_transfer(h, 0x82, in, 64, &done, 1000) != 0 || in[0] != 0x84) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
}
BENCHMARK(BM_UsbfsBulkOutIn)->UseRealTime();

void BM_UsbfsControlIn(benchmark::State& state) {
    bulk_probe probe;
    libusb_device_handle* h = probe.h;
    if (!h) return state.SkipWithError("cannot open the bulk probe");
    unsigned char buf[18];
    for (auto _ : state) {
        // This is a standard USB GET_DESCRIPTOR request for the 18-byte device descriptor.
        // Anything other than all 18 bytes counts as a failure.
        if (libusb_control_transfer(h, 0x80, 6, 0x0100, 0, buf, 18, 1000) != 18) {
            state.SkipWithError("control transfer failed");
            break;
        }
    }
}
BENCHMARK(BM_UsbfsControlIn)->UseRealTime();

void BM_TtyEcho(benchmark::State& state) {
    int fd = open(g_bench->ttyPath(*g_serial).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return state.SkipWithError("cannot open the tty");
    termios t{};
    // Raw mode turns off line buffering and byte translation, so the 16 bytes return unchanged and
    // a read does not wait for a newline.
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    // The fifteen characters plus the terminating NUL make exactly the 16 bytes written.
    char out[16] = "0123456789abcde", in[16];
    for (auto _ : state) {
        if (write(fd, out, 16) != 16) {
            state.SkipWithError("write failed");
            break;
        }
        size_t got = 0;
        // An echo can arrive in pieces, so reads accumulate until 16 bytes are in. A one-second
        // poll timeout or a failed read stops the loop early.
        while (got < 16) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 1000) != 1) break;
            ssize_t n = read(fd, in + got, 16 - got);
            if (n <= 0) break;
            got += size_t(n);
        }
        if (got != 16) {
            state.SkipWithError("echo incomplete");
            break;
        }
    }
    close(fd);
}
BENCHMARK(BM_TtyEcho)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (int rc = reexecUnderPreload(argc, argv)) return rc;
    int rc = 0;
    {
        testbed bench;
        g_bench = &bench;
        g_hid = makeProbe(genericHidProbe());
        probe_desc b = genericBulkProbe();
        // Each probe gets its own port: 2 for bulk, 3 for serial and 4 for the bootloader; the HID
        // probe keeps its default.
        b.ports = {2};
        g_bulk = makeProbe(b);
        probe_desc s = genericSerialProbe();
        s.ports = {3};
        g_serial = makeProbe(s);
        probe_desc bd = familyProbe(readFamilies(defaultDevdbPath()), "Tallvex Bootloader");
        bd.ports = {4};
        g_boot = makeProbe(bd);
        g_boot->modelAs<bootloader_model>();  // throws if the record lost its model
        // All four probes are plugged before hid_init and before any benchmark runs, so
        // enumeration and path lookups can find them.
        bench.plug(g_boot);
        bench.plug(g_hid);
        bench.plug(g_bulk);
        bench.plug(g_serial);
        hid_init();
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        hid_exit();
    }
    // The probes are released after the testbed has been destroyed at the end of the block above.
    g_hid.reset();
    g_bulk.reset();
    g_serial.reset();
    g_boot.reset();
    return rc;
}
