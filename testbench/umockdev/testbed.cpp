/*
 * Builds a simulated USB tree inside one umockdev testbed per process and keeps it in step with
 * virtual probes. The public testbed methods forward to a shared impl guarded by one recursive
 * mutex. To plug a probe, the impl writes udev records for any missing root hub and intermediate
 * hubs, then for the probe's device, interfaces, HID, hidraw and tty children, and creates the
 * node objects that serve their device files. Probe unplug and re-enumerate notifications come
 * back through weak pointers to the impl, with re-arrivals delayed on a scheduler; unplug removes
 * the records and clears the leftover files umockdev keeps. The destructor closes the impl, drops
 * the scheduler, then destroys the nodes before releasing the testbed.
 */
#include "umockdev/testbed.h"

#include "umockdev/host_tty_node.h"
#include "umockdev/mock_env.h"
#include "umockdev/nodes.h"
#include "model/generic_model.h"
#include "model/scheduler.h"

#include <umockdev.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <set>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <unistd.h>

namespace pavix_bench {

namespace {

// Uppercase hex, two digits per byte with no separators, the form the H: lines of a record take:
// the bytes {0x12, 0x01} give "1201".
std::string hex(const bytes& b) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

// Formats one unsigned with a printf pattern into a 32-byte buffer, enough for every pattern used
// here: "%03u" with 5 gives "005", "%x" with 0x100 gives "100".
std::string fmt(const char* f, unsigned v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// udev's cleaned form of a USB string (ID_VENDOR, ID_MODEL).
std::string udevClean(std::string s) {
    // Only spaces are replaced: "Virtual Probe Works" becomes "Virtual_Probe_Works"; every other
    // character passes through.
    for (char& c : s)
        if (c == ' ') c = '_';
    return s;
}

// Works like mkdir -p with all errors ignored, including directories that already exist. The
// search starts at index 1 to skip the empty prefix before the leading slash, so "/a/b/c" tries
// "/a", then "/a/b", then "/a/b/c".
void mkdirs(const std::string& path) {
    for (size_t at = 1; (at = path.find('/', at)) != std::string::npos; ++at) mkdir(path.substr(0, at).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

// Bookkeeping for one plugged probe or hub: where its records live in sysfs, its device node paths
// and the node objects that serve them.
struct usb_dev {
    std::shared_ptr<virtual_probe> probe;
    std::string syspath;  // "/sys/devices/..."
    uint8_t devnum = 0;
    std::string usbfs;    // "/dev/bus/usb/BBB/DDD"
    std::shared_ptr<usbfs_node> usbfs_dev;
    // Walked backwards on unplug, so deeper records get their remove event before their parents.
    std::vector<std::string> children;  // sysfs paths below it, parents first
    std::map<uint8_t, std::string> hidraw_paths;
    std::vector<std::shared_ptr<hidraw_node>> hidraw;
    std::string tty_path;
    std::string tty_syspath;
    std::shared_ptr<tty_node> tty;
    // Listener ids from the probe's onUnplug and onReenumerate, removed in the testbed destructor.
    // 0 means none, and hubs never register.
    int unplug_listener = 0;
    int reenum_listener = 0;
    // Cleared by unplug. The entry stays in the map, so path queries still answer, a second unplug
    // returns early and the same probe object cannot be plugged again.
    bool plugged = true;
};

// A hub with class 9 and one interrupt IN endpoint. An empty port list gives the bus's root hub
// with serial "vhci-<bus>"; otherwise it is an external hub at that port path. Each hub gets its
// own probe, so its usbdevfs node is served like any device's.
probe_desc hubDesc(uint8_t bus, std::vector<uint8_t> ports) {
    probe_desc d;
    d.bus = bus;
    d.ports = std::move(ports);
    d.device_class = 9;
    d.speed_mbps = 480;
    d.bcd_device = 0x0100;
    if (d.ports.empty()) {
        d.vid = 0x1d6b;
        d.pid = 0x0002;
        d.manufacturer = "Virtual Host Controller";
        d.product = "Root Hub";
        d.serial = "vhci-" + std::to_string(bus);
    } else {
        d.vid = 0x1209;
        d.pid = 0x7ff0;
        d.manufacturer = "Virtual Probe Works";
        d.product = "Virtual USB Hub";
    }
    interface_desc i;
    i.number = 0;
    i.cls = 9;
    i.endpoints = {{0x81, 3, 1, 12}};
    d.interfaces.push_back(i);
    return d;
}

}  // namespace

// Held by shared_ptr so probe callbacks can keep weak references that fail once the testbed is
// gone. The mutex is recursive because plugAndTell calls plug, and plug calls hubFor and
// addUsbDevice, all while holding it.
struct testbed::impl : std::enable_shared_from_this<testbed::impl> {
    UMockdevTestbed* tb = nullptr;
    std::string root;
    mutable std::recursive_mutex mutex;
    std::map<std::string, usb_dev> hubs;                     // by sysname ("usb1", "1-4")
    std::map<const virtual_probe*, usb_dev> probes;
    // Starts at 0 for a new bus through the map default. addUsbDevice skips 0, so the first device
    // on a bus gets number 1.
    std::map<uint8_t, uint8_t> next_devnum;                  // per bus
    unsigned next_hidraw = 0, next_hid = 1;
    std::set<std::string> tty_names_used;  // umockdev keeps a removed tty's name reserved
    std::condition_variable_any arrived;
    std::vector<std::function<void(const std::shared_ptr<virtual_probe>&)>> arrival_listeners;
    bool closing = false;
    std::unique_ptr<scheduler> timer = std::make_unique<scheduler>();  // delayed re-arrivals
    std::set<std::string> host_parents;                          // platform devices added for host ttys
    std::map<std::string, std::unique_ptr<host_tty_node>> host_ttys;  // by name; null: no node
    // Minors for host ttys count up from 100, shared by both majors, and are never given back.
    int next_host_minor = 100;

    // Rejects an empty name and any name already used by a host or probe tty. With a parent, one
    // platform record per parent name is written first (with driver link and property when a
    // driver is given), and the tty sits below it; without a parent it goes under the virtual tty
    // class. Names starting with "tty" take major 4, others 216.
    void addHostTty(const host_tty& t) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (t.name.empty() || host_ttys.count(t.name) || tty_names_used.count(t.name))
            throw std::invalid_argument("tty name taken: " + t.name);
        std::string syspath = "/sys/devices/virtual/tty/" + t.name;
        if (!t.parent.empty()) {
            const std::string parent = "/sys/devices/platform/" + t.parent;
            if (!host_parents.count(t.parent)) {
                std::ostringstream r;
                // P: lines carry the path without the "/sys" prefix, so substr(4) cuts it off.
                r << "P: " << parent.substr(4) << "\nE: SUBSYSTEM=platform\n";
                if (!t.driver.empty())
                    r << "E: DRIVER=" << t.driver << "\nL: driver=../../../bus/platform/drivers/" << t.driver << "\n";
                add(r.str());
                host_parents.insert(t.parent);
            }
            syspath = parent + "/tty/" + t.name;
        }
        const int major = t.name.compare(0, 3, "tty") == 0 ? 4 : 216;
        const int minor = next_host_minor++;
        std::ostringstream r;
        r << "P: " << syspath.substr(4) << "\n";
        if (t.node) r << "N: " << t.name << "\nE: DEVNAME=/dev/" << t.name << "\n";
        r << "E: SUBSYSTEM=tty\nE: MAJOR=" << major << "\nE: MINOR=" << minor << "\n";
        for (const auto& [k, v] : t.properties) r << "E: " << k << "=" << v << "\n";
        // Attribute values end in a literal backslash-n, the escaped trailing newline of the sysfs
        // file's content.
        r << "A: dev=" << major << ":" << minor << "\\n\n";
        add(r.str());
        tty_names_used.insert(t.name);
        // A tty without a node still gets a null entry, so its name stays taken and serialQueries
        // answers 0 for it.
        host_ttys[t.name] = t.node ? std::make_unique<host_tty_node>(tb, "/dev/" + t.name, t.uart_type) : nullptr;
    }

    // A record that umockdev refuses becomes a runtime_error carrying umockdev's message and the
    // full record text, or "unknown error" when no GError came back.
    void add(const std::string& record) {
        GError* err = nullptr;
        if (!umockdev_testbed_add_from_string(tb, record.c_str(), &err)) {
            std::string what = err ? err->message : "unknown error";
            if (err) g_error_free(err);
            throw std::runtime_error("umockdev rejected a record: " + what + "\n" + record);
        }
    }

    // The usb_device record of a probe or hub, plus its usbdevfs node.
    void addUsbDevice(usb_dev& u, const std::string& parent_syspath, const std::string& sysname) {
        const probe_desc& d = u.probe->desc();
        u.syspath = parent_syspath + "/" + sysname;
        // Post-increment on the per-bus counter; when it yields 0 (a fresh bus), the next value is
        // taken instead.
        u.devnum = next_devnum[d.bus]++;
        if (u.devnum == 0) u.devnum = next_devnum[d.bus]++;
        char node[40];
        // Both numbers are padded to three digits: bus 1, device 4 gives /dev/bus/usb/001/004.
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", d.bus, u.devnum);
        u.usbfs = node;
        // The minor is (bus-1)*128 + devnum-1, written both as MINOR and in the dev attribute: bus
        // 2, devnum 3 gives 130.
        std::ostringstream r;
        r << "P: " << u.syspath.substr(4) << "\n"
          << "E: DEVNAME=" << u.usbfs << "\n"
          << "E: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nE: DRIVER=usb\n"
          << "E: PRODUCT=" << fmt("%x", d.vid) << "/" << fmt("%x", d.pid) << "/" << fmt("%x", d.bcd_device) << "\n"
          << "E: BUSNUM=" << fmt("%03u", d.bus) << "\nE: DEVNUM=" << fmt("%03u", u.devnum) << "\n"
          << "E: MAJOR=189\nE: MINOR=" << ((d.bus - 1) * 128 + u.devnum - 1) << "\n"
          << "E: ID_VENDOR_ID=" << fmt("%04x", d.vid) << "\nE: ID_MODEL_ID=" << fmt("%04x", d.pid) << "\n"
          << "E: ID_SERIAL_SHORT=" << d.serial << "\n"
          << "A: dev=189:" << ((d.bus - 1) * 128 + u.devnum - 1) << "\\n\n"
          << "A: busnum=" << unsigned(d.bus) << "\\n\nA: devnum=" << unsigned(u.devnum) << "\\n\n"
          << "A: speed=" << d.speed_mbps << "\\n\nA: bConfigurationValue=1\\n\nA: bNumConfigurations=1\\n\n"
          << "A: bNumInterfaces=" << fmt("%2u", unsigned(d.interfaces.size())) << "\\n\n"
          << "A: bDeviceClass=" << fmt("%02x", d.device_class) << "\\n\nA: bMaxPacketSize0=64\\n\n"
          << "A: idVendor=" << fmt("%04x", d.vid) << "\\n\nA: idProduct=" << fmt("%04x", d.pid) << "\\n\n"
          << "A: bcdDevice=" << fmt("%04x", d.bcd_device) << "\\n\nA: version= 2.00\\n\n";
        // A device with a port path gets a dotted devpath, so ports {2,1} give "2.1". A root hub
        // gets devpath 0 and maxchild 8.
        if (!d.ports.empty()) {
            std::string devpath;
            for (size_t i = 0; i < d.ports.size(); ++i) devpath += (i ? "." : "") + std::to_string(d.ports[i]);
            r << "A: devpath=" << devpath << "\\n\n";
        } else {
            r << "A: devpath=0\\n\nA: maxchild=8\\n\n";
        }
        if (!d.manufacturer.empty()) r << "A: manufacturer=" << d.manufacturer << "\\n\n";
        if (!d.product.empty()) r << "A: product=" << d.product << "\\n\n";
        if (!d.serial.empty()) r << "A: serial=" << d.serial << "\\n\n";
        // The descriptors attribute is the device descriptor followed directly by the
        // configuration descriptor, both in hex.
        r << "H: descriptors=" << hex(deviceDescriptor(d)) << hex(configDescriptor(d)) << "\n";
        add(r.str());
        // Creates the bus directory under the testbed root for the node's file. attach comes only
        // after the node is built, because it needs the file behind the node to exist.
        mkdirs(root + u.usbfs.substr(0, u.usbfs.rfind('/')));
        u.usbfs_dev = std::make_shared<usbfs_node>(tb, u.probe, u.usbfs, root);
        u.usbfs_dev->attach();
    }

    // Returns the sysfs path that a device at this port path plugs into, creating missing hubs on
    // the way. Every port except the last names a hub: bus 1 with ports {4,2,3} creates or reuses
    // "usb1", "1-4" and "1-4.2", and returns the path of "1-4.2". A one-port path returns the root
    // hub, which sits on PCI function 0x10+bus (bus 1 gives 0000:00:11.0).
    std::string hubFor(uint8_t bus, const std::vector<uint8_t>& ports) {
        std::string name = "usb" + std::to_string(bus);
        std::string parent = "/sys/devices/pci0000:00/0000:00:" + fmt("%02x", 0x10u + bus) + ".0";
        if (!hubs.count(name)) {
            usb_dev h;
            h.probe = makeProbe(hubDesc(bus, {}));
            addUsbDevice(h, parent, name);
            hubs[name] = h;
        }
        std::string at = name;
        std::string sys = std::to_string(bus) + "-";
        for (size_t i = 0; i + 1 < ports.size(); ++i) {
            sys += (i ? "." : "") + std::to_string(ports[i]);
            if (!hubs.count(sys)) {
                usb_dev h;
                // The hub at step i takes the first i+1 ports as its own port path, so its devpath
                // matches its sysname.
                h.probe = makeProbe(hubDesc(bus, std::vector<uint8_t>(ports.begin(), ports.begin() + long(i) + 1)));
                addUsbDevice(h, hubs[at].syspath, sys);
                hubs[sys] = h;
            }
            at = sys;
        }
        return hubs[at].syspath;
    }

    // Hubs are driven by a generic_model; plugged probes bring their own virtual_probe.
    std::shared_ptr<virtual_probe> makeProbe(probe_desc d) {
        return std::make_shared<virtual_probe>(std::move(d), std::make_shared<generic_model>());
    }

    // The wanted tty name, or the next free one of its kind when another probe holds it
    // (two probes of one family both ask for the same name).
    std::string freeTtyName(const std::string& wanted) {
        auto taken = [&](const std::string& n) { return tty_names_used.count(n) != 0; };
        if (!taken(wanted)) return wanted;
        // Splits off the trailing digits: with "ttyACM0" taken, the stem is "ttyACM" and the
        // result is the first free name of ttyACM0, ttyACM1 and so on. A name without digits gets
        // a number appended.
        size_t digits = wanted.find_last_not_of("0123456789") + 1;
        const std::string stem = wanted.substr(0, digits);
        for (int i = 0;; ++i)
            if (!taken(stem + std::to_string(i))) return stem + std::to_string(i);
    }
    // The trailing number of the name becomes the minor, so "ttyUSB3" gives 3. A name with no
    // trailing digits gives 0.
    static int ttyMinor(const std::string& name) {
        size_t digits = name.find_last_not_of("0123456789") + 1;
        return digits < name.size() ? std::stoi(name.substr(digits)) : 0;
    }

    // Checks everything before writing a record. These all throw: the same probe object a second
    // time, a probe with no port path, a port held by another plugged probe, and a port where a
    // hub sits. Entries of unplugged probes do not block their port.
    void plug(std::shared_ptr<virtual_probe> p) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (probes.count(p.get())) throw std::logic_error("probe already plugged");
        const probe_desc& d = p->desc();
        if (d.ports.empty()) throw std::invalid_argument("a probe needs a port path");
        for (const auto& [k, other] : probes)
            if (other.plugged && k->desc().bus == d.bus && k->desc().ports == d.ports)
                throw std::invalid_argument("port " + d.sysName() + " is taken");
        if (hubs.count(d.sysName())) throw std::invalid_argument("port " + d.sysName() + " holds a hub");
        usb_dev u;
        u.probe = p;
        addUsbDevice(u, hubFor(d.bus, d.ports), d.sysName());
        // Each interface gets a usb_interface record named <sysname>:1.<n>. A HID interface adds a
        // hid device with a hidraw child, and the interface named by desc().tty adds a tty child;
        // children is filled parents first.
        for (const auto& i : d.interfaces) {
            const std::string ifname = d.sysName() + ":1." + std::to_string(i.number);
            const std::string ifpath = u.syspath + "/" + ifname;
            const bool is_tty = d.tty && d.tty->interface_number == i.number;
            std::ostringstream r;
            r << "P: " << ifpath.substr(4) << "\n"
              << "E: DEVTYPE=usb_interface\nE: SUBSYSTEM=usb\n"
              << "E: INTERFACE=" << unsigned(i.cls) << "/" << unsigned(i.subclass) << "/" << unsigned(i.protocol) << "\n"
              << "A: bInterfaceNumber=" << fmt("%02x", i.number) << "\\n\nA: bAlternateSetting= 0\\n\n"
              << "A: bInterfaceClass=" << fmt("%02x", i.cls) << "\\n\nA: bInterfaceSubClass=" << fmt("%02x", i.subclass)
              << "\\n\nA: bInterfaceProtocol=" << fmt("%02x", i.protocol)
              << "\\n\nA: bNumEndpoints=" << fmt("%02x", unsigned(i.endpoints.size())) << "\\n\n";
            if (!i.name.empty()) r << "A: interface=" << i.name << "\\n\n";
            if (i.hid()) r << "E: DRIVER=usbhid\nL: driver=../../../../../../../bus/usb/drivers/usbhid\n";
            if (is_tty) r << "E: DRIVER=" << d.tty->driver << "\nL: driver=../../../../../../../bus/usb/drivers/" << d.tty->driver << "\n";
            add(r.str());
            u.children.push_back(ifpath);
            if (i.hid()) {
                // hid devices are numbered across the whole testbed from 1, and hidraw nodes from
                // 0. Neither counter goes back down, so numbers are not reused after an unplug.
                const unsigned hidno = next_hid++;
                char hidname[32];
                std::snprintf(hidname, sizeof hidname, "0003:%04X:%04X.%04X", d.vid, d.pid, hidno);
                const std::string hidpath = ifpath + "/" + hidname;
                std::ostringstream h;
                h << "P: " << hidpath.substr(4) << "\n"
                  << "E: SUBSYSTEM=hid\nE: DRIVER=hid-generic\n"
                  << "E: HID_ID=0003:" << fmt("%08X", d.vid) << ":" << fmt("%08X", d.pid) << "\n"
                  << "E: HID_NAME=" << d.manufacturer << " " << d.product << "\n"
                  << "E: HID_PHYS=usb-virtual-" << d.sysName() << "/input" << unsigned(i.number) << "\n"
                  << "E: HID_UNIQ=" << d.serial << "\n"
                  << "E: MODALIAS=hid:b0003g0001v" << fmt("%08X", d.vid) << "p" << fmt("%08X", d.pid) << "\n"
                  << "H: report_descriptor=" << hex(i.hid_report_descriptor) << "\n";
                add(h.str());
                u.children.push_back(hidpath);
                const std::string rawname = "hidraw" + std::to_string(next_hidraw++);
                const std::string devnode = "/dev/" + rawname;
                // The hidraw node is built before its record, because the record's minor is the
                // number of the pty the node holds. attach waits until the record exists.
                auto n = std::make_shared<hidraw_node>(tb, p, i.number, devnode, root);
                std::ostringstream w;
                w << "P: " << hidpath.substr(4) << "/hidraw/" << rawname << "\n"
                  << "E: DEVNAME=" << devnode << "\nE: SUBSYSTEM=hidraw\n"
                  << "E: MAJOR=136\nE: MINOR=" << n->ptsNumber() << "\n"
                  << "L: device=../../../" << hidname << "\n"
                  << "A: dev=136:" << n->ptsNumber() << "\\n\n";
                add(w.str());
                n->attach();
                u.children.push_back(hidpath + "/hidraw/" + rawname);
                u.hidraw.push_back(n);
                u.hidraw_paths[i.number] = devnode;
            }
            if (is_tty) {
                // Since tty_names_used is never pruned, names of removed ttys are avoided as well.
                const std::string ttyname = freeTtyName(d.tty->name);
                tty_names_used.insert(ttyname);
                const std::string ttypath = ifpath + "/tty/" + ttyname;
                u.tty_path = "/dev/" + ttyname;
                std::ostringstream t;
                t << "P: " << ttypath.substr(4) << "\n"
                  << "N: " << ttyname << "\n"
                  << "E: DEVNAME=" << u.tty_path << "\nE: SUBSYSTEM=tty\n"
                  << "E: MAJOR=166\nE: MINOR=" << ttyMinor(ttyname) << "\n"
                  << "E: ID_BUS=usb\nE: ID_VENDOR=" << udevClean(d.manufacturer) << "\n"
                  << "E: ID_MODEL=" << udevClean(d.product) << "\n"
                  << "E: ID_VENDOR_ID=" << fmt("%04x", d.vid) << "\nE: ID_MODEL_ID=" << fmt("%04x", d.pid) << "\n"
                  << "E: ID_SERIAL=" << udevClean(d.manufacturer + "_" + d.product) << "_" << d.serial << "\n"
                  << "E: ID_SERIAL_SHORT=" << d.serial << "\n"
                  << "E: ID_USB_INTERFACE_NUM=" << fmt("%02x", i.number) << "\n"
                  << "E: ID_USB_DRIVER=" << d.tty->driver << "\n"
                  << "A: dev=166:" << ttyMinor(ttyname) << "\\n\n";
                add(t.str());
                u.children.push_back(ttypath);
                u.tty_syspath = ttypath;
                u.tty = std::make_shared<tty_node>(tb, p, u.tty_path);
            }
        }
        // Callbacks hold only a weak pointer, so a notification after the testbed is gone does
        // nothing. The probe is captured as a raw key, so the callback does not keep it alive.
        std::weak_ptr<impl> weak = shared_from_this();
        const virtual_probe* key = p.get();
        u.unplug_listener = p->onUnplug([weak, key] {
            if (auto self = weak.lock()) self->unplug(key);
        });
        // Re-enumeration schedules the successor probe to be plugged once the absent interval has
        // passed. It does nothing once the testbed is closing or its timer has been taken away.
        u.reenum_listener = p->onReenumerate([weak](const std::shared_ptr<virtual_probe>& next,
                                                    std::chrono::milliseconds absent) {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard<std::recursive_mutex> lock(self->mutex);
            if (self->closing || !self->timer) return;
            self->timer->at(scheduler::clock::now() + absent, [weak, next] {
                auto s = weak.lock();
                if (!s) return;
                // The port may have been taken meanwhile; the probe then stays away.
                try {
                    s->plugAndTell(next);
                } catch (const std::exception&) {
                }
            });
        });
        // The entry is stored only after all records and nodes exist. If an add throws midway, the
        // records already written stay, but the probe is not registered.
        probes[key] = std::move(u);
    }

    // Plugs and copies the listener list under the lock, then calls the listeners and wakes
    // waitFor without the mutex held. A closing testbed ignores the call.
    void plugAndTell(const std::shared_ptr<virtual_probe>& p) {
        std::vector<std::function<void(const std::shared_ptr<virtual_probe>&)>> fns;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            if (closing) return;
            plug(p);
            fns = arrival_listeners;
        }
        for (auto& fn : fns) fn(p);
        arrived.notify_all();
    }

    // Unlinks symlinks two levels below `dir` (bus/<x>/devices/<y>, class/<x>/<y>) whose
    // target is gone.
    static void removeDanglingLinks(const std::string& dir, int depth = 0) {
        // Recursion stops at depth 2, so starting from root/sys/bus the links examined reach
        // bus/<x>/devices/<y>.
        DIR* d = opendir(dir.c_str());
        if (!d) return;
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string path = dir + "/" + name;
            struct stat lst {}, st {};
            if (lstat(path.c_str(), &lst) != 0) continue;
            if (S_ISLNK(lst.st_mode)) {
                // stat follows the link and fails when its target is gone, and only then is the
                // link removed. Live links and plain files stay.
                if (stat(path.c_str(), &st) != 0) unlink(path.c_str());
            } else if (S_ISDIR(lst.st_mode) && depth < 2) {
                removeDanglingLinks(path, depth + 1);
            }
        }
        closedir(d);
    }

    // Returns at once for an unknown probe or one already unplugged. Nodes are unplugged first so
    // open handles fail. Then the node-map entries go, remove events are sent (children first),
    // the sysfs tree is dropped, and umockdev's leftover links are swept. The entry stays in
    // probes with plugged false.
    void unplug(const virtual_probe* key) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        auto it = probes.find(key);
        if (it == probes.end() || !it->second.plugged) return;
        usb_dev& u = it->second;
        u.plugged = false;
        for (auto& h : u.hidraw) h->unplug();
        u.usbfs_dev->unplug();
        if (u.tty) {
            u.tty->unplug();
            // umockdev maps the pty behind the tty to the tty's numbers; that pty number is
            // free again now, and a later pty reusing it must not find the stale entry.
            char target[256];
            // readlink does not terminate its buffer, so the string is built from the returned
            // length. The target, with slashes turned into underscores, names the .ptymap entry.
            ssize_t n = readlink((root + u.tty_path).c_str(), target, sizeof target - 1);
            if (n > 0) {
                std::string pts(target, size_t(n));
                for (char& c : pts)
                    if (c == '/') c = '_';
                unlink((root + "/dev/.ptymap/" + pts).c_str());
            }
            unlink((root + u.tty_path).c_str());
        }
        // The node name map entries of the removed nodes.
        auto dropNodeEntry = [&](const std::string& devnode) {
            std::string name = devnode.substr(5);  // after "/dev/"
            // For example, /dev/bus/usb/001/004 gives the entry bus_usb_001_004.
            for (char& c : name)
                if (c == '/') c = '_';
            unlink((root + "/dev/.node/" + name).c_str());
        };
        dropNodeEntry(u.usbfs);
        for (const auto& [itf, path] : u.hidraw_paths) dropNodeEntry(path);
        if (!u.tty_path.empty()) dropNodeEntry(u.tty_path);
        // Children are stored parents first, so the reverse walk sends remove from the deepest
        // record up, then for the device itself, before umockdev drops its tree.
        for (auto c = u.children.rbegin(); c != u.children.rend(); ++c) umockdev_testbed_uevent(tb, c->c_str(), "remove");
        umockdev_testbed_uevent(tb, u.syspath.c_str(), "remove");
        umockdev_testbed_remove_device(tb, u.syspath.c_str());
        // umockdev leaves the bus and class links of removed devices behind; a probe plugged
        // again at the same port would then collide with them.
        removeDanglingLinks(root + "/sys/bus");
        removeDanglingLinks(root + "/sys/class");
        // Its /sys/dev/char/MAJOR:MINOR links too: a later node with a reused number (a pty's)
        // would collide with them.
        removeDanglingLinks(root + "/sys/dev");
        // The probe object may still say "connected" when unplugged from the outside.
        if (u.probe->connected()) u.probe->disconnect();
    }
};

// The preload is checked first. s_used stays set even when a later step throws, so a failed
// construction still uses up the process's one testbed.
testbed::testbed() {
    requireMockEnvironment();
    // The preload serves one testbed directory per process; a second one leaves handles of
    // the first half-forwarded and hangs. Fail instead.
    static std::atomic<bool> s_used{false};
    if (s_used.exchange(true))
        throw std::runtime_error("one testbed per process: run each bench case in its own process "
                                 "(ctest does; by hand use --gtest_filter)");
    m_impl = std::make_shared<impl>();
    m_impl->tb = umockdev_testbed_new();
    // Checked only after umockdev_testbed_new, because this call answers true only once a testbed
    // exists.
    if (!umockdev_in_mock_environment()) {
        g_object_unref(m_impl->tb);
        throw std::runtime_error("the umockdev testbed is not visible to this process");
    }
    // The root string is copied into impl, then the glib allocation is freed.
    gchar* root = umockdev_testbed_get_root_dir(m_impl->tb);
    m_impl->root = root;
    g_free(root);
}

// Order matters. Under the lock, closing is set and the timer is taken out; the timer is then
// destroyed outside the lock, which a running re-arrival also takes. Next the maps are moved out,
// so nodes are destroyed without the mutex held. Listeners are removed before their nodes go, and
// the umockdev testbed is released last.
testbed::~testbed() {
    std::map<const virtual_probe*, usb_dev> probes;
    std::map<std::string, usb_dev> hubs;
    std::unique_ptr<scheduler> timer;
    {
        std::lock_guard<std::recursive_mutex> lock(m_impl->mutex);
        m_impl->closing = true;
        timer.swap(m_impl->timer);
    }
    timer.reset();  // pending re-arrivals are dropped; a running one finds the testbed closing
    {
        std::lock_guard<std::recursive_mutex> lock(m_impl->mutex);
        probes.swap(m_impl->probes);
        hubs.swap(m_impl->hubs);
        m_impl->host_ttys.clear();
    }
    for (auto& [k, u] : probes) {
        if (u.unplug_listener) u.probe->removeListener(u.unplug_listener);
        if (u.reenum_listener) u.probe->removeListener(u.reenum_listener);
        u.tty.reset();
        u.hidraw.clear();
        u.usbfs_dev.reset();
    }
    hubs.clear();
    g_object_unref(m_impl->tb);
}

// Goes through plugAndTell, so arrival listeners and waitFor see probes plugged by hand as well as
// re-arrivals.
void testbed::plug(std::shared_ptr<virtual_probe> probe) { m_impl->plugAndTell(probe); }

// Only plugged probes match, and pid 0 matches any product id. The map is ordered by probe
// address, so when two probes match, plug order does not decide which one is returned.
std::shared_ptr<virtual_probe> testbed::find(const std::string& serial, uint16_t pid) const {
    std::lock_guard<std::recursive_mutex> lock(m_impl->mutex);
    for (const auto& [k, u] : m_impl->probes)
        if (u.plugged && k->desc().serial == serial && (pid == 0 || k->desc().pid == pid)) return u.probe;
    return nullptr;
}

// The predicate runs before any wait, so a probe that is already plugged returns at once. After
// that, each notify_all from plugAndTell checks again. Returns null when the timeout passes.
std::shared_ptr<virtual_probe> testbed::waitFor(const std::string& serial, uint16_t pid,
                                                std::chrono::milliseconds timeout) const {
    std::unique_lock<std::recursive_mutex> lock(m_impl->mutex);
    std::shared_ptr<virtual_probe> found;
    m_impl->arrived.wait_for(lock, timeout, [&] { return (found = find(serial, pid)) != nullptr; });
    return found;
}

// Listeners are only added, never removed. They are called for each later plug, not for probes
// already present.
void testbed::onArrival(std::function<void(const std::shared_ptr<virtual_probe>&)> fn) {
    std::lock_guard<std::recursive_mutex> lock(m_impl->mutex);
    m_impl->arrival_listeners.push_back(std::move(fn));
}

void testbed::unplug(const virtual_probe& probe) { m_impl->unplug(&probe); }

// False both for probes never plugged and for probes unplugged since.
bool testbed::plugged(const virtual_probe& probe) const {
    std::lock_guard<std::recursive_mutex> lock(m_impl->mutex);
    auto it = m_impl->probes.find(&probe);
    return it != m_impl->probes.end() && it->second.plugged;
}

namespace {
template <class M>
const usb_dev& entryOf(M& probes, const virtual_probe& p) {
    auto it = probes.find(&p);
    if (it == probes.end()) throw std::invalid_argument("probe not plugged: " + p.desc().sysName());
    return it->second;
}
}  // namespace

std::string testbed::usbfsPath(const virtual_probe& probe) const {
    std::lock_guard<std::recursive_mutex> lock(m_impl->mutex);
    return entryOf(m_impl->probes, probe).usbfs;
}

// iface is the USB interface number, not the hidraw index. A non-HID interface throws.
std::string testbed::hidrawPath(const virtual_probe& probe, uint8_t iface) const {
    std::lock_guard<std::recursive_mutex> lock(m_impl->mutex);
    const auto& u = entryOf(m_impl->probes, probe);
    auto it = u.hidraw_paths.find(iface);
    if (it == u.hidraw_paths.end()) throw std::invalid_argument("no HID interface " + std::to_string(iface));
    return it->second;
}

// Empty when the probe has no tty interface.
std::string testbed::ttyPath(const virtual_probe& probe) const {
    std::lock_guard<std::recursive_mutex> lock(m_impl->mutex);
    return entryOf(m_impl->probes, probe).tty_path;
}

std::string testbed::sysPath(const virtual_probe& probe) const {
    std::lock_guard<std::recursive_mutex> lock(m_impl->mutex);
    return entryOf(m_impl->probes, probe).syspath;
}

uint8_t testbed::devnum(const virtual_probe& probe) const {
    std::lock_guard<std::recursive_mutex> lock(m_impl->mutex);
    return entryOf(m_impl->probes, probe).devnum;
}

void testbed::addHostTty(const host_tty& tty) { m_impl->addHostTty(tty); }

// Returns 0 both for unknown names and for host ttys added without a node.
int testbed::serialQueries(const std::string& name) const {
    std::lock_guard<std::recursive_mutex> lock(m_impl->mutex);
    auto it = m_impl->host_ttys.find(name);
    return it != m_impl->host_ttys.end() && it->second ? it->second->queries() : 0;
}

// Sets the udev property on the probe's tty record, then sends a change uevent so listeners notice
// it. A probe without a tty throws.
void testbed::setTtyProperty(const virtual_probe& probe, const std::string& key, const std::string& value) {
    std::lock_guard<std::recursive_mutex> lock(m_impl->mutex);
    const auto& u = entryOf(m_impl->probes, probe);
    if (u.tty_syspath.empty()) throw std::invalid_argument("probe has no tty: " + probe.desc().sysName());
    umockdev_testbed_set_property(m_impl->tb, u.tty_syspath.c_str(), key.c_str(), value.c_str());
    umockdev_testbed_uevent(m_impl->tb, u.tty_syspath.c_str(), "change");
}

std::string testbed::rootDir() const { return m_impl->root; }

UMockdevTestbed* testbed::raw() const { return m_impl->tb; }

}  // namespace pavix_bench
