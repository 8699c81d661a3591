/*
 * Reads the configurations of a device database XML file with regular expressions and turns them
 * into probe descriptions. readFamilies() yields flat family_config records, each tagged with the
 * device element above it. familyProbes() groups these by VID and PID into probe_desc entries with
 * interfaces, endpoints, serial numbers and tty ports. familyProbe() and reenumeratedIdentity()
 * pick one of those, the latter keeping the serial, bus and ports of a probe that restarts.
 * defaultDevdbPath() finds the file beside the running executable or at paths fixed at build time.
 */
#include "model/families.h"

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

#ifndef PAVIX_BENCH_DEVDB_BUILD
#define PAVIX_BENCH_DEVDB_BUILD ""
#endif
#ifndef PAVIX_BENCH_DEVDB_SOURCE
#define PAVIX_BENCH_DEVDB_SOURCE ""
#endif

namespace pavix_bench {

namespace {
// Finds name="value" with a word boundary before the name and any spacing around the equals sign;
// an absent attribute gives an empty string. The name enters the pattern unescaped.
std::string attr(const std::string& tag, const std::string& name) {
    std::regex re("\\b" + name + "\\s*=\\s*\"([^\"]*)\"");
    std::smatch m;
    if (std::regex_search(tag, m, re)) return m[1].str();
    return {};
}

// An unterminated comment erases everything from its opening to the end of the text.
std::string stripComments(std::string s) {
    for (size_t a; (a = s.find("<!--")) != std::string::npos;) {
        size_t b = s.find("-->", a);
        s.erase(a, b == std::string::npos ? std::string::npos : b + 3 - a);
    }
    return s;
}
}  // namespace

std::string defaultDevdbPath() {
    // An installed pavix-vprobe sits beside the library's "firmware" folder, as in the build.
    char exe[4096];
    // readlink adds no NUL, so the string is built from the returned length; on failure n is -1
    // and this route is skipped.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string path(exe, static_cast<size_t>(n));
        // Keeps the directory with its slash: /opt/b/bin/vprobe gives
        // /opt/b/bin/firmware/devdb.xml.
        path = path.substr(0, path.rfind('/') + 1) + "firmware/devdb.xml";
        if (std::ifstream(path).good()) return path;
    }
    // Both macros default to empty strings, which are skipped.
    for (const char* p : {PAVIX_BENCH_DEVDB_BUILD, PAVIX_BENCH_DEVDB_SOURCE}) {
        if (*p && std::ifstream(p).good()) return p;
    }
    // With nothing found the build path is still returned, and readFamilies() throws when it
    // cannot open it.
    return PAVIX_BENCH_DEVDB_BUILD;
}

std::vector<family_config> readFamilies(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read device database " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = stripComments(ss.str());
    std::vector<family_config> out;
    // Only opening device and configuration tags match; a configuration takes the name of the last
    // device tag above it, or an empty name before any.
    std::regex tag_re("<(device|configuration)\\b([^>]*)>");
    std::string device;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), tag_re); it != std::sregex_iterator(); ++it) {
        const std::string kind = (*it)[1].str();
        const std::string body = (*it)[2].str();
        if (kind == "device") {
            device = attr(body, "name");
            continue;
        }
        family_config c;
        c.device = device;
        c.name = attr(body, "name");
        // All three numbers are read as hex, the interface too: interface="10" gives 16. An absent
        // or non-numeric attribute makes std::stoul throw std::invalid_argument out of
        // readFamilies().
        c.vid = uint16_t(std::stoul(attr(body, "vid"), nullptr, 16));
        c.pid = uint16_t(std::stoul(attr(body, "pid"), nullptr, 16));
        c.protocol = attr(body, "protocol");
        c.interface = uint8_t(std::stoul(attr(body, "interface"), nullptr, 16));
        out.push_back(c);
    }
    if (out.empty()) throw std::runtime_error("no configuration in device database " + path);
    return out;
}

namespace {
// Firmware that names itself and numbers its endpoints its own way, by configuration name.
struct own_identity {
    const char* configuration;
    const char* product;
    uint8_t ep_in, ep_out;
};
// A bulk configuration named here gets this product name and these fixed endpoints instead of ones
// numbered after its interface.
const own_identity kOwnIdentities[] = {
    {"CMSIS-DAP v2", "DAPLink CMSIS-DAP", 0x82, 0x01},
};
const own_identity* ownIdentity(const std::string& configuration) {
    for (const auto& o : kOwnIdentities)
        if (configuration == o.configuration) return &o;
    return nullptr;
}
}  // namespace

std::vector<probe_desc> familyProbes(const std::vector<family_config>& configs) {
    std::vector<probe_desc> out;
    std::map<std::pair<uint16_t, uint16_t>, size_t> index;
    // Kept apart, so ACM and USB ports each count from 0 in configuration order.
    int tty_number = 0, usb_tty_number = 0;
    for (const auto& c : configs) {
        auto key = std::make_pair(c.vid, c.pid);
        auto found = index.find(key);
        if (found == index.end()) {
            probe_desc d;
            d.vid = c.vid;
            d.pid = c.pid;
            d.family = c.device;
            d.manufacturer = "Morvane";
            d.product = c.device;
            std::ostringstream serial;
            // std::hex stays set, so the index prints in hex as well: PID 0xF153 as the fourth
            // probe gives VBF1530003, as the eleventh VBF153000A.
            serial << "VB" << std::hex << std::uppercase << c.pid << "000" << out.size();
            d.serial = serial.str();
            // Ports cycle through 1 to 7 by probe index.
            d.ports = {uint8_t(1 + out.size() % 7)};
            found = index.emplace(key, out.size()).first;
            out.push_back(d);
        }
        probe_desc& d = out[found->second];
        if (d.findInterface(c.interface)) continue;  // several records may name one interface
        // Endpoints numbered after the interface keep every interface's pair distinct.
        const uint8_t ep = uint8_t(1 + c.interface);
        // A configuration named like its device gets " Bridge" appended, so the interface name
        // differs from the product.
        const std::string iface_name = c.name == c.device ? c.name + " Bridge" : c.name;
        if (const own_identity* own = ownIdentity(c.name); own && c.protocol == "bulk") {
            d.product = own->product;
            d.interfaces.push_back(bulkInterface(c.interface, iface_name, own->ep_in, own->ep_out));
        } else if (c.protocol == "hid") {
            d.interfaces.push_back(hidInterface(c.interface, iface_name, uint8_t(0x80 | ep), ep));
        } else if (c.protocol == "bulk") {
            d.interfaces.push_back(bulkInterface(c.interface, iface_name, uint8_t(0x80 | ep), ep));
        } else if (c.protocol == "serial") {
            interface_desc i = bulkInterface(c.interface, iface_name, uint8_t(0x80 | ep), ep);
            if (c.device == "Selvo BlueTooth") {
                // A USB-UART chip: vendor class, a usb-serial driver, a ttyUSB port.
                i.cls = 0xFF;
                // Each serial configuration takes a new number, and on one probe the last one sets
                // d.tty.
                d.tty = tty_desc{"ttyUSB" + std::to_string(usb_tty_number++), c.interface, "usbserial_generic"};
            } else {
                i.cls = 0x0A;  // CDC data: no bulk backend ever considers it
                d.tty = tty_desc{"ttyACM" + std::to_string(tty_number++), c.interface, "cdc_acm"};
            }
            d.interfaces.push_back(i);
        }
    }
    return out;
}

// Rebuilds every probe on each call; pid 0 accepts any PID, so the device's first identity in file
// order is returned.
probe_desc familyProbe(const std::vector<family_config>& configs, const std::string& device, uint16_t pid) {
    for (const auto& d : familyProbes(configs))
        if (d.family == device && (pid == 0 || d.pid == pid)) return d;
    throw std::invalid_argument("no device record " + device + " in the device database");
}

probe_desc reenumeratedIdentity(const std::vector<family_config>& configs, const probe_desc& current,
                                const std::string& configuration) {
    const family_config* found = nullptr;
    // Configuration names are tried before device names, so a name used as both resolves to the
    // configuration.
    for (const auto& c : configs)
        if (c.name == configuration) {
            found = &c;
            break;
        }
    if (!found)
        for (const auto& c : configs)
            if (c.device == configuration) {
                found = &c;
                break;
            }
    if (!found) throw std::invalid_argument("no configuration " + configuration + " in the device database");
    // The found record's PID picks which of the device's identities comes back.
    probe_desc d = familyProbe(configs, found->device, found->pid);
    d.serial = current.serial;
    d.bus = current.bus;
    d.ports = current.ports;
    return d;
}

}  // namespace pavix_bench
