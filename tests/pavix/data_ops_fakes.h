#pragma once

// Scripted bridges for the data operations: a UART whose reception the test drives (on its
// own thread or on a reception thread, as a serial port does) and an I2C/SPI bridge that
// records what reaches it, can block a transfer, throw, or answer a buffered execution the
// way a probe does (at the commands' offsets, without resizing the caller's vector).

#include "pavix/probe_fakes.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace data_ops_fakes {

namespace api = morvane::devicemgrapi;
using bytes = std::vector<unsigned char>;

// A UART whose reception is a stored buffer pointer and callback rather than a port: readAsync()
// only installs them, and nothing arrives until deliver() or deliverOnThread() is called.
class scripted_uart : public pavix_fakes::fake_iface<api::uart_bridge_interface> {
public:
    explicit scripted_uart(api::hardware_device_api* parent)
        : fake_iface(parent, api::interface_desc::IF_UART) {}
    // Joins a reception thread that is still running, since destroying a joinable std::thread
    // calls std::terminate.
    ~scripted_uart() override { join(); }

    // Each setter logs its value as text, e.g. setBaudRate(115200) logs "baud 115200", which is
    // compared with the expected calls; the fault hook runs after the entry is logged, so a call
    // that throws still shows in calls().
    void setBaudRate(unsigned int v) override { call("baud " + std::to_string(v)); }
    void setDataBits(unsigned char v) override { call("bits " + std::to_string(v)); }
    void setStopBits(StopBits v) override { call("stop " + std::to_string(static_cast<int>(v))); }
    void setParity(ParityType v) override { call("parity " + std::to_string(static_cast<int>(v))); }
    void write(const std::vector<unsigned char>& d) override { call("write " + std::to_string(d.size())); }
    // The fault hook runs before the pair is installed, so a throwing readAsync leaves reception
    // as it was. `buffer` is kept by address and written by later arrivals, so the caller's vector
    // has to outlive reception until stopAsyncRead().
    void readAsync(std::vector<unsigned char>& buffer,
                   std::function<void(std::vector<unsigned char>&, unsigned int)> callback) override {
        call("readAsync " + std::to_string(buffer.size()));
        std::lock_guard<std::mutex> lock(m_mutex);
        // A real port's reception thread would be assigned over here: the caller must stop first.
        if (m_receiving) ++startsWhileReceiving;
        m_receiving = true;
        m_buffer = &buffer;
        m_callback = std::move(callback);
    }
    // m_stop is set before the join so a repeating deliverOnThread() loop leaves after its current
    // arrival; the pair is cleared only after the join, so that thread cannot reach the callback
    // afterwards. m_stop stays set until the next deliverOnThread().
    void stopAsyncRead() override {
        call("stopAsyncRead");
        m_stop = true;
        join();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_receiving = false;
        m_callback = nullptr;
        m_buffer = nullptr;
    }
    // Fills the whole vector it is given with 0x42 but returns readReports whatever the vector's
    // size, so more bytes can be reported than there was room for, e.g. 100 for a 4-byte vector.
    unsigned int read(std::vector<unsigned char>& buffer, unsigned int) override {
        call("read " + std::to_string(buffer.size()));
        std::fill(buffer.begin(), buffer.end(), 0x42);
        return readReports;
    }
    unsigned int readSinglePacket(std::vector<unsigned char>& buffer, unsigned int t) override { return read(buffer, t); }
    // Stops reception first, so disabling the interface also ends arrivals and clears the
    // installed pair.
    void disable() override {
        stopAsyncRead();
        fake_iface::disable();
    }

    bool receiving() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_receiving;
    }
    // One arrival on the calling thread: `data` into the reception buffer, `count` reported.
    void deliver(const bytes& data, unsigned int count) {
        // The pair is copied under the lock and called outside it, so the callback may itself call
        // receiving() or stopAsyncRead(), which take m_mutex, without deadlocking.
        std::function<void(std::vector<unsigned char>&, unsigned int)> cb;
        std::vector<unsigned char>* buffer;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            cb = m_callback;
            buffer = m_buffer;
        }
        // With nothing installed, before readAsync() or after stopAsyncRead(), an arrival is
        // dropped silently.
        if (!cb || !buffer) return;
        // Only min(data size, buffer size) bytes are copied, while `count` passes unchanged: {'x'}
        // with count 100 into an 8-byte buffer writes one byte and reports 100.
        std::copy_n(data.begin(), std::min(data.size(), buffer->size()), buffer->begin());
        cb(*buffer, count);
    }
    // Arrivals on a reception thread until stopAsyncRead(): once, or again and again.
    void deliverOnThread(const bytes& data, bool repeat) {
        // An earlier reception thread is joined before m_thread is reassigned, because assigning
        // to a joinable std::thread calls std::terminate; m_stop is then cleared for the new loop.
        join();
        m_stop = false;
        // The thread copies `data`. Without repeat it makes one arrival; with repeat it sleeps 200
        // microseconds between arrivals until m_stop is set. deliveries counts attempts, including
        // ones dropped because nothing was installed.
        m_thread = std::thread([this, data, repeat] {
            do {
                deliver(data, static_cast<unsigned int>(data.size()));
                ++deliveries;
                if (repeat) std::this_thread::sleep_for(std::chrono::microseconds(200));
            } while (repeat && !m_stop);
        });
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

    // What read() and readSinglePacket() report, independent of the buffer's size.
    unsigned int readReports = 0;
    std::atomic<int> deliveries{0};
    // Incremented by readAsync() when it finds the previous reception never stopped; expected to
    // stay 0.
    int startsWhileReceiving = 0;
    std::function<void(const std::string&)> fault;  // may throw for a call

private:
    // The call is logged under the lock and the hook runs after the lock is released, so a
    // throwing hook leaves the entry logged and m_mutex free.
    void call(const std::string& what) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back(what);
        }
        if (fault) fault(what);
    }
    // Skips the join when called on the reception thread itself, for instance stopAsyncRead() from
    // a callback, since a thread cannot join itself.
    void join() {
        if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
    }

    std::mutex m_mutex;
    std::vector<std::string> m_calls;
    bool m_receiving = false;
    std::vector<unsigned char>* m_buffer = nullptr;
    std::function<void(std::vector<unsigned char>&, unsigned int)> m_callback;
    std::thread m_thread;
    // Atomic because stopAsyncRead() writes it while the reception thread reads it.
    std::atomic<bool> m_stop{false};
};

// An I2C/SPI bridge whose operations mostly go through touch(), so touches == 0 shows a call was
// refused before it reached the bridge; the support and frequency-list queries, getCurrentSpiFreq,
// the SPI mode and bit-order getters, buffer bookkeeping and cancelTransfer() do not touch.
class scripted_i2c : public pavix_fakes::fake_iface<api::i2c_spi_bridge_interface> {
public:
    // `i2c` only decides what isI2cSupported() answers; SPI is always reported supported.
    explicit scripted_i2c(api::hardware_device_api* parent, bool i2c = true)
        : fake_iface(parent, api::interface_desc::IF_I2C_SPI), m_i2c(i2c) {}

    bool isI2cSupported() override { return m_i2c; }
    bool isSpiSupported() override { return true; }
    // Both frequency lists return the same vector, 100000 and 400000, by reference.
    std::vector<unsigned int>& getI2cFreqs() override { return m_freqs; }
    std::vector<unsigned int>& getSpiFreqs() override { return m_freqs; }
    bool isSpiFreqPredefined() override { return false; }
    void setI2cFreq(unsigned int) override { touch("setI2cFreq"); }
    unsigned int getCurrentI2cFreq() override {
        touch("getCurrentI2cFreq");
        return 100000;
    }
    unsigned int getCurrentSpiFreq() override { return 0; }
    unsigned char getSpiBitOrder() override { return 0; }
    unsigned char getSpiMode() override { return 0; }
    void setSpiBitOrder(unsigned char) override { touch("setSpiBitOrder"); }
    void setSpiMode(unsigned char) override { touch("setSpiMode"); }
    void setSpiFreq(unsigned int) override { touch("setSpiFreq"); }
    void setSpiSS(unsigned char) override { touch("setSpiSS"); }
    void restartI2cMaster() override { touch("restart"); }
    // touch() runs before the gate, so a fault throws without blocking; the data is filled with
    // 0x5A and acknowledged only after the gate opens.
    void i2cReadData(api::i2c_start_condition, api::i2c_stop_condition, unsigned char, std::vector<unsigned char>& d,
                     bool& ack) override {
        touch("read");
        waitAtGate();
        std::fill(d.begin(), d.end(), 0x5A);
        ack = true;
        reads = reads + 1;  // a member touched after the wait: freed memory shows here
    }
    void i2cSendData(api::i2c_start_condition, api::i2c_stop_condition, unsigned char, std::vector<unsigned char>& d,
                     bool& ack, std::vector<unsigned char>& acks) override {
        touch("write");
        ack = true;
        acks.assign(d.size(), 1);
    }
    // Writes through operator[] without resizing, so `out` must already hold the sum of the
    // recorded lengths. Appends of 3 and 2 bytes give 0x10, 0x11, 0x12 at offsets 0 to 2 and 0x20,
    // 0x21 at 3 and 4. shrinkAnswer then drops the last byte, making the answer one byte shorter
    // than the vector it was given.
    void i2cSendBufferData(std::vector<unsigned char>& out) override {
        touch("execute");
        // As a probe's answer is copied: at each command's offset, into the vector as given.
        size_t offset = 0;
        for (size_t c = 0; c < m_lengths.size(); ++c) {
            for (size_t i = 0; i < m_lengths[c]; ++i) out[offset + i] = static_cast<unsigned char>(0x10 * (c + 1) + i);
            offset += m_lengths[c];
        }
        if (shrinkAnswer) out.resize(out.size() - 1);
    }
    void i2cAppendBufferData(api::i2c_read_write_condition, api::i2c_start_condition, api::i2c_stop_condition,
                             unsigned char, std::vector<unsigned char>& data) override {
        touch("append");
        // The buffer size grows by 4 per command plus its data, from the 2 set by
        // i2cInitExecuteBuffer(): one 2-byte command gives 2 + 4 + 2 = 8. data.size() is recorded
        // as that command's answer length for i2cSendBufferData().
        m_size += 4 + data.size();
        m_lengths.push_back(data.size());
    }
    void i2cInitExecuteBuffer() override {
        // Resets the size to 2 and forgets earlier commands' lengths; it does not call touch().
        m_size = 2;
        m_lengths.clear();
    }
    unsigned long i2cGetCurrentBufferSize() override { return m_size; }
    void spiTransferData(bool, bool, std::vector<unsigned char>& out, std::vector<unsigned char>& in) override {
        touch("spi");
        in.assign(out.size(), 0xA5);
    }
    void cancelTransfer() override {
        // Counts before it may throw, so a refused cancel still counts; it does not call touch(),
        // so the fault hook never applies here.
        cancels = cancels + 1;
        if (cancelThrows) throw std::runtime_error("cannot cancel");
    }

    // The next read waits here until open() (a transfer in progress).
    void closeGate() {
        // m_waiting is reset so that waiting() becomes true only for a read that reaches the gate
        // after this close.
        std::lock_guard<std::mutex> lock(m_gate_mutex);
        m_gate_closed = true;
        m_waiting = false;
    }
    void openGate() {
        // notify_all wakes a read blocked in waitAtGate().
        std::lock_guard<std::mutex> lock(m_gate_mutex);
        m_gate_closed = false;
        m_gate_cv.notify_all();
    }
    // Polled to know that a transfer is blocked at the gate before acting on it.
    bool waiting() {
        std::lock_guard<std::mutex> lock(m_gate_mutex);
        return m_waiting;
    }

    std::atomic<int> touches{0};
    std::atomic<int> cancels{0};
    int reads = 0;
    bool shrinkAnswer = false;
    bool cancelThrows = false;
    std::function<void(const std::string&)> fault;  // may throw for an operation

private:
    void touch(const std::string& what) {
        ++touches;
        if (fault) fault(what);
    }
    void waitAtGate() {
        // m_waiting is set and announced before the wait; the predicate form returns at once when
        // the gate is open and ignores spurious wakeups.
        std::unique_lock<std::mutex> lock(m_gate_mutex);
        m_waiting = true;
        m_gate_cv.notify_all();
        m_gate_cv.wait(lock, [this] { return !m_gate_closed; });
    }

    bool m_i2c;
    std::vector<unsigned int> m_freqs{100000, 400000};
    // Matches the value i2cInitExecuteBuffer() sets, so a size query before any init gives 2.
    unsigned long m_size = 2;
    std::vector<size_t> m_lengths;
    std::mutex m_gate_mutex;
    std::condition_variable m_gate_cv;
    bool m_gate_closed = false;
    bool m_waiting = false;
};

// Puts `iface` on `probe` in place of its fake of the same kind.
template <typename I>
std::shared_ptr<I> install(const std::shared_ptr<pavix_fakes::probe>& probe, std::shared_ptr<I> iface) {
    // Returns the same pointer, typed as the scripted class, so the caller can keep driving it.
    probe->addInterface(iface->getInterfaceDescriptor(), iface);
    return iface;
}

}  // namespace data_ops_fakes
