// UART echo on an in-process pty whose far end loops every byte back: the raw descriptor
// next to the bridge's write + read, readSinglePacket and readAsync callback. A pty has no
// line rate, so the rates only show that the bridge costs the same at either setting; the
// difference between raw and bridge is what the bridge adds.
#include "uart/uart_rig.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace uart_test;
using morvane::devices::serial_uart_bridge_interface;

namespace {

// A pty, a serial device on it at `baud`, and a far end that echoes.
struct echo_line {
    morvane::logger::logmgr log;
    pty_line line;
    std::shared_ptr<morvane::devices::serial_device> device;
    std::shared_ptr<serial_uart_bridge_interface> uart;
    std::atomic<bool> stop{false};
    std::thread far;

    explicit echo_line(unsigned baud) {
        device = std::make_shared<morvane::devices::serial_device>(
            std::make_shared<port_usbdevice>("ttyBENCH", line.path()), log);
        uart = device->getInterfaceByType<serial_uart_bridge_interface>(
            morvane::devicemgrapi::interface_desc::IF_UART, 0);
        uart->enable();
        uart->setBaudRate(baud);
        far = std::thread([this] {
            std::vector<unsigned char> buf(65536);
            const int fd = line.master();
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                ssize_t n = ::read(fd, buf.data(), buf.size());
                if (n > 0) line.send(bytes(buf.begin(), buf.begin() + n));
            }
        });
    }
    ~echo_line() {
        stop = true;
        far.join();
        uart->disable();
    }
};

const unsigned kRates[] = {115200, 3000000};

void sizes(benchmark::internal::Benchmark* b) {
    for (long rate : {115200L, 3000000L})
        for (long n : {1L, 7L, 64L, 4096L, 1L << 20}) b->Args({rate, n});
}

void finish(benchmark::State& state, size_t n) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
    state.counters["us_per_echo"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The raw descriptor: write everything, then read until the echo is complete.
void BM_RawPty(benchmark::State& state) {
    echo_line e(unsigned(state.range(0)));
    e.uart->disable();
    const size_t n = size_t(state.range(1));
    const bytes out = pattern(n);
    bytes in(n);
    int fd = ::open(e.line.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    for (auto _ : state) {
        size_t sent = 0, got = 0;
        while (got < n) {
            if (sent < n) {
                ssize_t w = ::write(fd, out.data() + sent, n - sent);
                if (w > 0) sent += size_t(w);
            }
            ssize_t r = ::read(fd, in.data() + got, n - got);
            if (r > 0) {
                got += size_t(r);
                continue;
            }
            pollfd p{fd, short(POLLIN | (sent < n ? POLLOUT : 0)), 0};
            poll(&p, 1, 100);
        }
    }
    ::close(fd);
    if (in != out) state.SkipWithError("echo differs");
    e.uart->enable();
    finish(state, n);
}
BENCHMARK(BM_RawPty)->Apply(sizes)->UseRealTime();

// The bridge: write, then one whole-buffer read (1 MiB: reception collects while writing,
// since the pty cannot hold the echo of a whole megabyte).
void BM_BridgeWriteRead(benchmark::State& state) {
    echo_line e(unsigned(state.range(0)));
    const size_t n = size_t(state.range(1));
    const bytes out = pattern(n);
    bytes in(n);
    if (n > 65536) {
        state.SkipWithError("see BM_BridgeAsync for 1 MiB");
        return;
    }
    for (auto _ : state) {
        e.uart->write(out);
        if (e.uart->read(in, 5000) != n) state.SkipWithError("short read");
    }
    if (in != out) state.SkipWithError("echo differs");
    finish(state, n);
}
BENCHMARK(BM_BridgeWriteRead)->Apply(sizes)->UseRealTime();

// The bridge: write, then single packets until the echo is complete.
void BM_BridgeSinglePacket(benchmark::State& state) {
    echo_line e(unsigned(state.range(0)));
    const size_t n = size_t(state.range(1));
    const bytes out = pattern(n);
    bytes in;
    bytes chunk(std::min<size_t>(n, 65536));
    if (n > 65536) {
        state.SkipWithError("see BM_BridgeAsync for 1 MiB");
        return;
    }
    for (auto _ : state) {
        in.clear();
        e.uart->write(out);
        while (in.size() < n) {
            unsigned got = e.uart->readSinglePacket(chunk, 5000);
            in.insert(in.end(), chunk.begin(), chunk.begin() + got);
        }
    }
    if (in != out) state.SkipWithError("echo differs");
    finish(state, n);
}
BENCHMARK(BM_BridgeSinglePacket)->Apply(sizes)->UseRealTime();

// The bridge: reception runs; write, then wait until the callback has seen the whole echo.
void BM_BridgeAsync(benchmark::State& state) {
    echo_line e(unsigned(state.range(0)));
    const size_t n = size_t(state.range(1));
    const bytes out = pattern(n);
    std::mutex m;
    std::condition_variable cv;
    size_t got = 0;
    bytes buf(4096);
    e.uart->readAsync(buf, [&](bytes&, unsigned k) {
        std::lock_guard<std::mutex> lock(m);
        got += k;
        cv.notify_one();
    });
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> lock(m);
            got = 0;
        }
        e.uart->write(out);
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return got >= n; })) state.SkipWithError("lost echo");
    }
    e.uart->stopAsyncRead();
    finish(state, n);
}
BENCHMARK(BM_BridgeAsync)->Apply(sizes)->UseRealTime();

void BM_SetBaudRate(benchmark::State& state) {
    echo_line e(115200);
    unsigned i = 0;
    for (auto _ : state) e.uart->setBaudRate(kRates[i++ % 2]);
}
BENCHMARK(BM_SetBaudRate)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
