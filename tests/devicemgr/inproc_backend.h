#pragma once

// The directory on the in-process bus: one hardware manager that matches the bus's probes
// against the device database the way the HID and libusb managers do (HID interfaces by VID,
// PID and interface number, others as bulk interfaces) and creates the real device classes,
// and a hot-plug detector whose own thread rescans once per arrival or removal.

#include "DeviceMgr/device_manager_dir.h"
#include "DeviceMgr/hardware_detector.h"
#include "DeviceMgr/usb_devicemgr.h"
#include "inproc/inproc_bus.h"
#include "inproc/inproc_device.h"
#include "model/bootloader_model.h"
#include "model/probe_state.h"
#include "vxapp_gen/vxapp_gen.h"

#include <gtest/gtest.h>

#include <boost/any.hpp>

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <tuple>

namespace pavix_orch {

class inproc_manager : public morvane::devices::usb_devicemgr {
public:
    inproc_manager(std::shared_ptr<pavix_bench::inproc_bus> bus, morvane::logger::logmgr& log,
                   const std::shared_ptr<morvane::devices::param_db>& store, std::recursive_mutex& scan)
        : usb_devicemgr("inproc", log, 0, store, scan), m_bus(std::move(bus)) {}
    ~inproc_manager() override {
        try {
            if (m_started) stopScanning();
        } catch (...) {
        }
    }

    void start() override { startScanning("inproc manager initializing"); }
    void stop() override {
        stopScanning();
        m_objects.clear();
    }

    void lookForDeviceChange() override {
        std::lock_guard<std::recursive_mutex> lock(m_scan_mutex);
        if (!m_started) return;
        const auto present = m_bus->probes();
        auto isPresent = [&](const pavix_bench::virtual_probe* p) {
            for (const auto& q : present)
                if (q.get() == p) return true;
            return false;
        };
        for (auto it = m_objects.begin(); it != m_objects.end();) {
            if (isPresent(&it->object->probe())) {
                ++it;
                continue;
            }
            auto gone = it->object;
            it = m_objects.erase(it);
            // Other interfaces of the probe share the bulk location; each goes in its turn.
            for (int guard = 0; guard < 8; ++guard) {
                bool still = false;
                for (const auto& obj : m_backend_objects) still |= obj == gone;
                if (!still) break;
                removeBackendObject(gone->getLocation());
            }
        }
        for (const auto& probe : present) {
            const auto& d = probe->desc();
            for (const auto& iface : d.interfaces) {
                if (known(probe.get(), iface.number)) continue;
                std::shared_ptr<morvane::devices::devicedb_config> config;
                boost::any extra;
                if (iface.hid()) {
                    config = m_db_p->getHIDConfig(d.vid, d.pid, iface.number);
                } else if (iface.cls == 0xFF || iface.cls == 0x00) {
                    config = m_db_p->getBulkConfigEx(d.vid, d.pid, iface.number);
                    unsigned char in = 0, out = 0;
                    for (const auto& e : iface.endpoints) (e.in() ? in : out) = e.address;
                    extra = std::tuple<int, unsigned char, unsigned char>(iface.number, in, out);
                }
                if (!config) continue;
                auto object = std::make_shared<pavix_bench::inproc_usbdevice>(probe, iface.number,
                                                                               config->getDeviceName());
                m_objects.push_back({object, iface.number});
                std::shared_ptr<morvane::devicemgrapi::hardware_device_api> device;
                try {
                    device = createDevice(config, object, m_db_p, extra);
                } catch (const std::exception&) {
                    continue;
                }
                if (!device) continue;
                m_backend_objects.push_back(object);
                addProgrammingDevice(device);
                m_connected_signal(device);
            }
        }
    }

private:
    struct entry {
        std::shared_ptr<pavix_bench::inproc_usbdevice> object;
        uint8_t iface;
    };
    bool known(const pavix_bench::virtual_probe* p, uint8_t iface) const {
        for (const auto& e : m_objects)
            if (&e.object->probe() == p && e.iface == iface) return true;
        return false;
    }

    std::shared_ptr<pavix_bench::inproc_bus> m_bus;  // shared: the directory may end after the test
    std::list<entry> m_objects;
};

// Rescans on its own thread, one per bus event, as the libusb detector does per hot-plug event.
// The thread keeps the detector alive while it runs: a rescan may drop the directory's last
// owner, and the directory then stops this detector from the detector's own thread.
class inproc_detector : public morvane::devices::hardware_detector,
                        public std::enable_shared_from_this<inproc_detector> {
public:
    explicit inproc_detector(std::shared_ptr<pavix_bench::inproc_bus> bus) : m_bus(std::move(bus)) {}
    ~inproc_detector() override {
        stopHardwareDetection();
        if (m_thread.joinable()) m_thread.detach();  // ending on its own thread
    }

    void startHardwareDetection() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_running) return;
        m_running = true;
        m_arrival = m_bus->onArrival([this](const auto&) { count(); });
        m_removal = m_bus->onRemoval([this](const auto&) { count(); });
        m_thread = std::thread([self = shared_from_this()] { self->run(); });
    }
    void stopHardwareDetection() override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_running) return;
            m_running = false;
        }
        m_cv.notify_all();
        m_bus->removeListener(m_arrival);
        m_bus->removeListener(m_removal);
        if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
    }

private:
    void count() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_pending;
        }
        m_cv.notify_all();
    }
    void run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_cv.wait(lock, [this] { return !m_running || m_pending > 0; });
            if (!m_running) return;
            --m_pending;
            lock.unlock();
            try {
                m_hardware_changed();
            } catch (...) {
            }
            lock.lock();
        }
    }

    std::shared_ptr<pavix_bench::inproc_bus> m_bus;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_running = false;
    int m_pending = 0;
    int m_arrival = -1, m_removal = -1;
    std::thread m_thread;
};

// Installs the two as the directory's backends for the life of a scope.
inline morvane::devices::backend_factory inprocBackends(const std::shared_ptr<pavix_bench::inproc_bus>& bus) {
    morvane::devices::backend_factory f;
    f.createManagers = [bus](morvane::devices::device_manager_dir& dir, morvane::logger::logmgr& log,
                              const std::shared_ptr<morvane::devices::param_db>& params, std::recursive_mutex& scan) {
        dir.connectHardwareManager("inproc", std::make_shared<inproc_manager>(bus, log, params, scan));
    };
    f.createDetector = [bus](morvane::logger::logmgr&) { return std::make_shared<inproc_detector>(bus); };
    return f;
}


// Every row of the image, as the probe's flash must hold it afterwards (whatever the probe
// runs now: the flash stays with the probe across its re-enumerations).
inline void expectProbeFlashHolds(const pavix_bench::probe_state& state, const pavix_test::vxapp::image& img) {
    const auto flash = state.flashRows();
    size_t differ = 0;
    for (const auto& r : img.goodRows()) {
        auto expected = r.data;
        expected.resize(r.arrayId == pavix_bench::boot::EepromArray ? pavix_bench::boot::EepromRowSize
                                                                     : pavix_bench::boot::RowSize,
                        0);
        const uint64_t address = (uint64_t{r.arrayId} << 32) | (uint64_t{r.rowNumber} << 16);
        auto it = flash.find(address);
        const pavix_bench::bytes stored = it == flash.end() ? pavix_bench::bytes(expected.size(), 0) : it->second;
        if (stored != expected && ++differ <= 3)
            ADD_FAILURE() << "row " << std::hex << unsigned{r.arrayId} << "/" << r.rowNumber << " differs";
    }
    EXPECT_EQ(differ, 0u);
}

}  // namespace pavix_orch
