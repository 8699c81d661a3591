/*
 * Builds the directory and routes hot-plug scans and device events through it. The constructor
 * moves two keys from the caller's property map into the shared param_db and validates the rest.
 * It then runs the installed or default backend factory to create managers and a detector.
 * initialize() wires each detector's change signal to hardwareChange(), starts detection, then
 * starts the managers. Manager connect and disconnect events are forwarded to the directory's own
 * signals. The firmware path and the factory are process-wide statics guarded by one mutex.
 */
#include "DeviceMgr/device_manager_dir.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "Logger/modules.h"
#include "Platform/platform.h"

#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <cctype>

namespace morvane::devices {

using devicemgrapi::devmgr_exception;
using logger::logmgr;
using logger::logmsg;

// Only these keys may remain once the two consumed keys are removed, and each value must be
// exactly "true" or "false".
const std::set<std::string> device_manager_dir::m_supported_props = {"nojlink", "nolibusb", "noserial",
                                                                      "novxusb"};

namespace {

std::mutex g_static_mutex;  // guards the two statics below
std::string g_base_dir_path;
std::unique_ptr<backend_factory> g_factory;

std::string toLower(const std::string& s) {
    std::string out(s);
    // std::tolower is undefined for negative char values; UTF-8 bytes are >= 0x80.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Always writes the key to the store, as "" when it is absent, and erases it from the caller's map
// so the validation loop does not reject it.
void takeProperty(std::map<std::string, std::string>& props, const char* key, param_db& store) {
    auto it = props.find(key);
    store.set(key, it == props.end() ? std::string() : it->second);
    if (it != props.end()) props.erase(it);
}

}  // namespace

std::shared_ptr<device_manager_dir> device_manager_dir::create(const char* name, logmgr& log,
                                                               std::map<std::string, std::string>& props) {
    return std::make_shared<device_manager_dir>(name, log, props);
}

std::shared_ptr<device_manager_dir> device_manager_dir::create(const char* name, const std::shared_ptr<logmgr>& log,
                                                               std::map<std::string, std::string>& props) {
    // A null log manager is rejected before construction, because the constructor dereferences it.
    if (!log) throw devmgr_exception(devmgr_exception::ERR_INVALID_ARGUMENT, "No log manager given");
    auto dir = std::make_shared<device_manager_dir>(name, *log, props);
    // Set after construction; initialize() checks it to decide how detector slots hold the
    // directory.
    dir->m_log_owner = log;
    return dir;
}

device_manager_dir::device_manager_dir(const char* name, logmgr& log,
                                       std::map<std::string, std::string>& props)
    : device_manager_api(name ? name : ""), m_log(log), m_tracer(log, modules::Devmgr),
      m_params(std::make_shared<param_db>()) {
    auto trace = m_tracer.enterexit("device_manager_dir");

    takeProperty(props, "supported_devices", *m_params);
    takeProperty(props, "hid_access_mode", *m_params);

    for (const auto& [key, value] : props) {
        // For example, {"noserial":"yes"} passes this key check but fails the value check below.
        if (m_supported_props.count(key) == 0) {
            std::string text = "Invalid device manager property provided!\nAllowed properties:";
            for (const auto& allowed : m_supported_props) text += " '" + allowed + "'";
            throw devmgr_exception(devmgr_exception::ERR_INVALID_ARGUMENT, text);
        }
        if (value != "true" && value != "false")
            throw devmgr_exception(devmgr_exception::ERR_INVALID_ARGUMENT,
                                   "Invalid device manager property value provided!");
    }

    // The database loader of the first manager needs the firmware directory.
    getFWDir();

    backend_factory factory;
    {
        std::lock_guard<std::mutex> lock(g_static_mutex);
        // The factory is copied under the lock and called after release. createManagers can then
        // use getFWDir() or the other statics without locking the non-recursive mutex twice.
        factory = g_factory ? *g_factory : defaultBackendFactory();
    }
    // An empty createManagers leaves the directory with no managers.
    if (factory.createManagers) factory.createManagers(*this, m_log, m_params, m_scan_mutex);

    m_device_wait_timeout = 10000;
    m_initializing = false;

    if (factory.createDetector) {
        if (auto detector = factory.createDetector(m_log)) m_hardware_detectors.push_back(detector);
    }
}

device_manager_dir::~device_manager_dir() {
    auto trace = m_tracer.enterexit("~device_manager_dir");
    // Detectors go first: stopping them joins their thread, so no rescan is still running on
    // it while the managers below are stopped and released (a detector may outlive this
    // object for a moment if its thread holds it).
    for (const auto& detector : m_hardware_detectors) {
        try {
            // Errors are swallowed so that one failing detector does not stop the teardown of the
            // rest.
            detector->stopHardwareDetection();
        } catch (...) {
        }
    }
    m_hardware_detectors.clear();
    for (const auto& info : m_hardware_managers) {
        try {
            // Slots capture raw this, so they are disconnected before stop(); events stop() emits
            // no longer reach this directory.
            info->connected.disconnect();
            info->disconnected.disconnect();
            info->manager->stop();
        } catch (const std::exception& e) {
            m_log << logmsg("devicemgr", logmsg::msgtype::Error, 0) << "Destroy device_manager_dir failed - "
                  << e.what() << logmgr::end;
        } catch (...) {
            m_log << logmsg("devicemgr", logmsg::msgtype::Error, 0)
                  << "Destroy device_manager_dir failed - unknown error" << logmgr::end;
        }
    }
    m_params.reset();
    m_notice.clear();
    m_connected_signal.disconnect_all_slots();
    m_disconnected_signal.disconnect_all_slots();
    m_hardware_managers.clear();
}

void device_manager_dir::connectHardwareManager(const char* name, std::shared_ptr<hwdev_manager> manager) {
    auto trace = m_tracer.enterexit("connectHardwareManager");
    auto info = std::make_shared<hardware_manager_info>();
    info->name = name ? name : "";
    info->manager = manager;
    info->connected = manager->m_connected_signal.connect(
        [this](device_ptr d) { deviceConnectedEventHandler(std::move(d)); });
    info->disconnected = manager->m_disconnected_signal.connect(
        [this](device_ptr d) { deviceDisconnectedEventHandler(std::move(d)); });
    m_hardware_managers.push_back(info);
    // A manager that is also a detector gets its change signal wired in initialize(), like the
    // factory's detector.
    if (auto detector = std::dynamic_pointer_cast<hardware_detector>(manager))
        m_hardware_detectors.push_back(detector);
}

void device_manager_dir::initialize() {
    auto trace = m_tracer.enterexit("initialize");
    struct initializing_scope {
        bool& flag;
        // The flag stays true for all of initialize() and is cleared by the destructor even when
        // start() throws.
        explicit initializing_scope(bool& f) : flag(f) { flag = true; }
        ~initializing_scope() { flag = false; }
    } scope(m_initializing);

    // The slot holds the directory only while it runs: a slot further down that drops the
    // last owner leaves the directory to be destroyed when this scan returns. The log
    // manager stays with the detector, whose teardown may come after the directory's.
    // Only a directory that shares its log manager can be left to the detector thread: one
    // given a plain reference must be destroyed where its owner drops it, which stops and
    // joins the detector while that log manager still exists.
    std::weak_ptr<device_manager_dir> weak = weak_from_this();
    // weak_from_this() is empty for a directory not owned by a shared_ptr, and m_log_owner is set
    // only by the shared create(). Either case gives false, and the slot then calls
    // hardwareChange() on raw this.
    const bool shared = m_log_owner && !weak.expired();
    for (const auto& detector : m_hardware_detectors) {
        // Capturing the log pointer keeps the log manager alive for as long as the detector holds
        // the slot.
        detector->m_hardware_changed.connect([this, weak, shared, log = m_log_owner] {
            if (!shared) return hardwareChange();
            // The locked pointer keeps the directory alive until hardwareChange() returns; after
            // the directory is gone, the event is dropped.
            if (auto self = weak.lock()) self->hardwareChange();
        });
        detector->startHardwareDetection();
    }
    for (const auto& info : m_hardware_managers) {
        try {
            info->manager->start();
        } catch (const devmgr_exception& e) {
            m_log << logmsg(modules::Devmgr, logmsg::msgtype::Warning, 0) << "Cannot initialize hardware manager '"
                  << info->name << "' - " << e.what() << logmgr::end;
            // The first failing manager ends initialization. Later managers are not started, and
            // the detectors already started keep running.
            throw;
        }
    }
}

bool device_manager_dir::isInitializing() { return m_initializing; }

void device_manager_dir::shutdown() {
    auto trace = m_tracer.enterexit("shutdown");
    for (const auto& info : m_hardware_managers) info->manager->stop();
}

void device_manager_dir::hardwareChange() {
    auto trace = m_tracer.enterexit("hardwareChange");
    // One scan at a time, and never interleaved with the Bridge API's device bookkeeping.
    std::lock_guard<std::recursive_mutex> lock(m_scan_mutex);
    for (const auto& info : m_hardware_managers) info->manager->lookForDeviceChange();
}

void device_manager_dir::deviceConnectedEventHandler(device_ptr device) {
    auto trace = m_tracer.enterexit("deviceConnectedEventHandler");
    // The ID is recorded before the client signal fires, so any slot or waiter can find it in the
    // notice. A null device is forwarded but not recorded.
    if (device) m_notice.add(device->getHardwareID());
    m_connected_signal(device);
}

void device_manager_dir::deviceDisconnectedEventHandler(device_ptr device) {
    auto trace = m_tracer.enterexit("deviceDisconnectedEventHandler");
    m_disconnected_signal(device);
}

void device_manager_dir::getConnectedProgrammingDevices(std::list<device_ptr>& out) {
    auto trace = m_tracer.enterexit("getConnectedProgrammingDevices");
    for (const auto& info : m_hardware_managers) {
        auto devices = info->manager->getProgrammingDevices();
        out.insert(out.end(), devices.begin(), devices.end());
    }
}

device_manager_dir::device_ptr device_manager_dir::getDeviceByHardwareID(const std::string& id) {
    auto trace = m_tracer.enterexit("getDeviceByHardwareID");
    // IDs are lowered with std::tolower on both sides, so "ABC12" matches a device reporting
    // "abc12". The first match in manager order wins.
    const std::string wanted = toLower(id);
    for (const auto& info : m_hardware_managers) {
        for (const auto& device : info->manager->getProgrammingDevices())
            if (device && toLower(device->getHardwareID()) == wanted) return device;
    }
    return nullptr;
}

std::string device_manager_dir::getFWDirectory() { return getFWDir(); }

std::string device_manager_dir::getFWDir() {
    std::lock_guard<std::mutex> lock(g_static_mutex);
    // The default is computed on first use and cached; setBaseDirPath("") makes the next call
    // recompute it.
    if (g_base_dir_path.empty()) {
        boost::filesystem::path exe(platform::platform::getExeFile());
        g_base_dir_path = (exe.parent_path() / "firmware").string();
    }
    return g_base_dir_path;
}

void device_manager_dir::setBaseDirPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_static_mutex);
    g_base_dir_path = path;
}

void device_manager_dir::setBackendFactory(backend_factory factory) {
    std::lock_guard<std::mutex> lock(g_static_mutex);
    // Affects only directories constructed after this call, because the constructor copies the
    // factory.
    g_factory = std::make_unique<backend_factory>(std::move(factory));
}

void device_manager_dir::resetBackendFactory() {
    std::lock_guard<std::mutex> lock(g_static_mutex);
    // After a reset, new directories use defaultBackendFactory().
    g_factory.reset();
}

}  // namespace morvane::devices
