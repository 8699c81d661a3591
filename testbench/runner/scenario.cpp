/*
 * Parses a line-oriented scenario text into the probes to start. Each line is split into words,
 * with quotes and `#` comments handled, and dispatched on its first word. A `probe` line builds a
 * description, a firmware model and a `probe_state`; later lines name an earlier probe and script
 * its firmware, bootloader, state, faults or plug timing. The small helpers below validate
 * numbers, ports, versions and key=value lists, and throw `scenario_error`. `parseScenario`
 * rethrows every error with the line number in front, so one bad line ends the whole parse.
 */
#include "runner/scenario.h"

#include "model/daplink_model.h"
#include "model/generic_probes.h"
#include "model/tallvex2_model.h"
#include "model/tallvex3_model.h"

#include <algorithm>
#include <map>
#include <sstream>

namespace pavix_bench {

namespace {

std::vector<std::string> words(const std::string& line) {
    // Splits on spaces and tabs outside quotes. The quote characters themselves are dropped and
    // can start mid-word, so `product="Dual Probe" x` gives `product=Dual Probe` and `x`, and `""`
    // gives an empty word.
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (any) out.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur += c;
            any = true;
        }
    }
    if (quoted) throw scenario_error("unbalanced quote");
    if (any) out.push_back(cur);
    return out;
}

unsigned long number(const std::string& s, int base = 10) {
    size_t used = 0;
    unsigned long v = 0;
    try {
        // Base 16 also accepts a `0x` prefix, so `0x1f` and `1f` both give 31.
        v = std::stoul(s, &used, base);
    } catch (const std::exception&) {
        used = 0;
    }
    // The whole string must be consumed; for example, `12ms` stops after 2 characters and is
    // rejected, as is an empty string.
    if (used != s.size() || s.empty()) throw scenario_error("not a number: " + s);
    return v;
}

std::vector<uint8_t> portPath(const std::string& s) {
    std::vector<uint8_t> ports;
    std::stringstream ss(s);
    std::string part;
    while (std::getline(ss, part, '.')) {
        unsigned long p = number(part);
        // Each hop of a dotted path such as `1.4.2` must be 1..31, and the path may have at most 7
        // hops; an empty hop as in `1..2` fails in `number`.
        if (p == 0 || p > 31) throw scenario_error("bad port " + part);
        ports.push_back(uint8_t(p));
    }
    if (ports.empty() || ports.size() > 7) throw scenario_error("bad port path " + s);
    return ports;
}

std::map<std::string, std::string> keyValues(const std::vector<std::string>& w, size_t from) {
    std::map<std::string, std::string> kv;
    for (size_t i = from; i < w.size(); ++i) {
        auto eq = w[i].find('=');
        if (eq == std::string::npos) throw scenario_error("expected key=value: " + w[i]);
        // The split is at the first `=`, so values may contain `=`. A key given twice keeps its
        // last value.
        kv[w[i].substr(0, eq)] = w[i].substr(eq + 1);
    }
    return kv;
}

void onlyKeys(const std::map<std::string, std::string>& kv, std::initializer_list<const char*> keys) {
    for (const auto& entry : kv) {
        const std::string& k = entry.first;
        if (std::find_if(keys.begin(), keys.end(), [&](const char* a) { return k == a; }) == keys.end())
            throw scenario_error("unknown key " + k);
    }
}

const std::string& need(std::map<std::string, std::string>& kv, const char* key) {
    auto it = kv.find(key);
    if (it == kv.end()) throw scenario_error(std::string("missing ") + key + "=");
    return it->second;
}

// "major.minor.build", decimal.
boot_version version(const std::string& s) {
    std::stringstream ss(s);
    std::string a, b, c;
    if (!std::getline(ss, a, '.') || !std::getline(ss, b, '.') || !std::getline(ss, c))
        throw scenario_error("version needs major.minor.build: " + s);
    const auto major = number(a), minor = number(b), build = number(c);
    if (major > 0xFF || minor > 0xFF || build > 0xFFFF) throw scenario_error("version out of range: " + s);
    return {uint8_t(major), uint8_t(minor), uint16_t(build)};
}

generic_model& generic(scenario_probe& p) {
    if (!p.model) throw scenario_error("probe " + p.name + " has no scriptable generic firmware");
    return *p.model;
}

bootloader_model& bootloaderOf(scenario_probe& p) {
    if (!p.bootloader) throw scenario_error("probe " + p.name + " is not a bootloader");
    return *p.bootloader;
}

uint8_t byteValue(const std::string& s, int base = 10) {
    const auto v = number(s, base);
    if (v > 0xFF) throw scenario_error("not a byte: " + s);
    return uint8_t(v);
}

// version, power and reenumeration for a DAPLink or second-generation probe; false when the
// probe runs neither firmware (or the statement does not apply to it).
bool dlTl2Statement(const std::string& verb, const std::vector<std::string>& w, scenario_probe& p) {
    auto* dl = dynamic_cast<daplink_model*>(p.model.get());
    auto* tl2 = dynamic_cast<tallvex2_model*>(p.model.get());
    // Returning false lets the caller fall through to the third-generation branches; DAPLink has
    // no power statement, so `power` is passed on for it too.
    if ((!dl && !tl2) || (dl && verb == "power")) return false;
    if (verb == "reenumeration") {
        if (w.size() != 3 || w[2].rfind("absent=", 0) != 0)
            throw scenario_error("reenumeration needs a probe and absent=<ms>");
        const std::chrono::milliseconds absent(number(w[2].substr(7)));
        if (dl) dl->setReenumerationDelay(absent);
        else tl2->setReenumerationDelay(absent);
        // The delay goes both to the model and to the probe's state, which `main` reads when
        // replugging.
        if (p.state) p.state->setReenumerationDelay(absent);
        return true;
    }
    if (w.size() < 3) throw scenario_error(verb + " needs a probe and key=value settings");
    auto kv = keyValues(w, 2);
    if (verb == "version" && dl) {
        onlyKeys(kv, {"major", "minor", "hw", "build"});
        daplink_version v = dl->version();
        if (kv.count("major")) v.major = byteValue(kv["major"]);
        if (kv.count("minor")) v.minor = byteValue(kv["minor"]);
        // The hardware id is read as hex, unlike major and minor, which are decimal.
        if (kv.count("hw")) v.hardware = byteValue(kv["hw"], 16);
        if (kv.count("build")) {
            const auto b = number(kv["build"]);
            if (b > 0xFFFF) throw scenario_error("build out of range: " + kv["build"]);
            v.build = uint16_t(b);
        }
        dl->setVersion(v);
    } else if (verb == "version") {
        onlyKeys(kv, {"major", "minor", "hw"});
        tallvex2_version v = tl2->version();
        if (kv.count("major")) v.major = byteValue(kv["major"]);
        if (kv.count("minor")) v.minor = byteValue(kv["minor"]);
        if (kv.count("hw")) v.hardware = byteValue(kv["hw"], 16);
        tl2->setVersion(v);
    } else {
        onlyKeys(kv, {"on", "set", "offset", "external", "potentiometer", "control"});
        tallvex2_power pw = tl2->power();
        // Any non-zero number switches power on; 0 switches it off.
        if (kv.count("on")) pw.on = number(kv["on"]) != 0;
        if (kv.count("set")) pw.set_mv = uint16_t(number(kv["set"]));
        if (kv.count("offset")) {
            const std::string& o = kv["offset"];
            // `stoul` does not reject a sign here, so a leading minus is split off and negated by
            // hand; for example, `-150` gives -150 and `150` gives 150.
            pw.offset_mv = o.rfind('-', 0) == 0 ? -int(number(o.substr(1))) : int(number(o));
        }
        if (kv.count("external")) pw.external_mv = uint16_t(number(kv["external"]));
        if (kv.count("potentiometer")) pw.potentiometer = number(kv["potentiometer"]) != 0;
        if (kv.count("control")) pw.control = byteValue(kv["control"], 16);
        tl2->setPower(pw);
    }
    return true;
}

}  // namespace

scenario parseScenario(const std::string& text, const std::vector<family_config>& families) {
    scenario sc;
    std::map<std::string, size_t> by_name;
    std::istringstream in(text);
    std::string line;
    int lineno = 0;
    // Ports are handed out only to probes without `port=`, so the first two such probes get ports
    // {1} and {2} even if another probe in between set its own port.
    uint8_t next_port = 1;
    // Statements can only refer to probes declared on earlier lines, because `by_name` grows as
    // `probe` lines are read.
    auto find = [&](const std::string& name) -> scenario_probe& {
        auto it = by_name.find(name);
        if (it == by_name.end()) throw scenario_error("unknown probe " + name);
        return sc.probes[it->second];
    };
    while (std::getline(in, line)) {
        ++lineno;
        // A `#` starts a comment even inside quotes, because it is cut before the line is split
        // into words.
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        try {
            auto w = words(line);
            if (w.empty()) continue;
            const std::string& verb = w[0];
            if (verb == "probe") {
                if (w.size() < 3) throw scenario_error("probe needs a name and a kind");
                scenario_probe p;
                p.name = w[1];
                if (by_name.count(p.name)) throw scenario_error("probe " + p.name + " declared twice");
                std::map<std::string, std::string> kv;
                for (size_t i = 2; i < w.size(); ++i) {
                    auto eq = w[i].find('=');
                    if (eq == std::string::npos) throw scenario_error("expected key=value: " + w[i]);
                    kv[w[i].substr(0, eq)] = w[i].substr(eq + 1);
                }
                // Consuming each known key leaves only unknown ones in `kv`, and they are reported
                // below.
                auto take = [&](const char* k) {
                    auto it = kv.find(k);
                    if (it == kv.end()) return std::string();
                    std::string v = it->second;
                    kv.erase(it);
                    return v;
                };
                const std::string family = take("family"), kind = take("generic"), pid = take("pid");
                // Exactly one of the two must be given: both or neither is an error.
                if (!family.empty() == !kind.empty()) throw scenario_error("give exactly one of family= or generic=");
                if (!family.empty()) {
                    p.desc = familyProbe(families, family, pid.empty() ? 0 : uint16_t(number(pid, 16)));
                } else {
                    // Generic probes share this vendor id, with product ids 1, 2 and 3 for HID,
                    // bulk and serial; `pid=` overrides the product id.
                    const uint16_t vid = 0x1209;
                    if (kind == "hid") p.desc = genericHidProbe(vid, 0x0001);
                    else if (kind == "bulk") p.desc = genericBulkProbe(vid, 0x0002);
                    else if (kind == "serial") p.desc = genericSerialProbe(vid, 0x0003);
                    else throw scenario_error("generic= takes hid, bulk or serial");
                    if (!pid.empty()) p.desc.pid = uint16_t(number(pid, 16));
                }
                // The serial number defaults to the probe's name, so names also tell probes apart
                // on the host side.
                p.desc.serial = p.name;
                if (auto v = take("vid"); !v.empty()) p.desc.vid = uint16_t(number(v, 16));
                if (auto v = take("serial"); !v.empty()) p.desc.serial = v;
                if (auto v = take("manufacturer"); !v.empty()) p.desc.manufacturer = v;
                if (auto v = take("product"); !v.empty()) p.desc.product = v;
                if (auto v = take("tty"); !v.empty()) {
                    // `tty=` only renames an existing serial port; it cannot add one to a
                    // description that has none.
                    if (!p.desc.tty) throw scenario_error("probe has no serial port");
                    p.desc.tty->name = v;
                }
                if (auto v = take("bus"); !v.empty()) p.desc.bus = uint8_t(number(v));
                if (auto v = take("port"); !v.empty()) p.desc.ports = portPath(v);
                else p.desc.ports = {next_port++};
                if (auto v = take("after"); !v.empty()) p.plug_after = std::chrono::milliseconds(number(v));
                // Only the listed interface numbers (comma-separated) stay, e.g. a probe whose
                // other functions the host does not see.
                if (auto v = take("interfaces"); !v.empty()) {
                    std::vector<uint8_t> keep;
                    std::istringstream in(v);
                    for (std::string item; std::getline(in, item, ',');) keep.push_back(uint8_t(number(item)));
                    auto& ifs = p.desc.interfaces;
                    ifs.erase(std::remove_if(ifs.begin(), ifs.end(),
                                             [&](const interface_desc& i) {
                                                 return std::find(keep.begin(), keep.end(), i.number) == keep.end();
                                             }),
                              ifs.end());
                    if (ifs.empty()) throw scenario_error("interfaces= keeps no interface of " + p.name);
                    // The serial port is dropped along with its interface, so the description
                    // never points at a removed interface.
                    if (p.desc.tty && !p.desc.findInterface(p.desc.tty->interface_number)) p.desc.tty.reset();
                }
                // The unknown key reported is the alphabetically first one left over.
                if (!kv.empty()) throw scenario_error("unknown key " + kv.begin()->first);
                // The record's own firmware (the bootloader's), else the scriptable generic one.
                std::shared_ptr<firmware_model> fw = familyModel(p.desc);
                p.bootloader = std::dynamic_pointer_cast<bootloader_model>(fw);
                p.model = std::dynamic_pointer_cast<generic_model>(fw);
                // A record whose firmware is neither a bootloader nor scriptable still gets a
                // fresh generic model, so `reply` and `fault` statements have a model to act on.
                if (!p.bootloader && !p.model) p.model = std::make_shared<generic_model>();
                // A stateful firmware's own state is used, the same rule `virtual_probe`'s
                // constructor applies, so the probe made later shares it.
                if (auto* s = dynamic_cast<stateful_model*>(fw.get())) p.state = s->state();
                else p.state = probe_state::forProbe(p.desc);
                // A mode switch or a stop brings it back as an identity of the same database.
                if (!families.empty()) p.state->setFamilies(families);
                if (!families.empty()) {
                    if (auto* tl3 = dynamic_cast<tallvex3_model*>(p.model.get())) tl3->setFamilies(families);
                    if (auto* dl = dynamic_cast<daplink_model*>(p.model.get())) dl->setFamilies(families);
                    if (auto* tl2 = dynamic_cast<tallvex2_model*>(p.model.get())) tl2->setFamilies(families);
                }
                by_name[p.name] = sc.probes.size();
                sc.probes.push_back(std::move(p));
            } else if (verb == "reply") {
                if (w.size() < 4) throw scenario_error("reply needs a probe, a command code and answer bytes");
                bytes answer;
                // Command code and answer bytes are all hex, one byte per word.
                for (size_t i = 3; i < w.size(); ++i) answer.push_back(uint8_t(number(w[i], 16)));
                generic(find(w[1])).reply(uint8_t(number(w[2], 16)), answer);
            } else if (verb == "fault" && w.size() >= 4 && w[3].rfind("step=", 0) == 0) {
                // A fault at a step of an upgrade or mode switch, kept by the probe's state.
                auto kv = keyValues(w, 3);
                onlyKeys(kv, {"step", "code", "n"});
                step_fault f;
                if (w[2] == "unplug") f.unplug = true;
                else if (w[2] == "silence") f.unplug = false;
                else throw scenario_error("a step fault is unplug or silence, not " + w[2]);
                // Keys are checked before `step` is read, but `step` is known to be present
                // because the branch requires `step=` as the fourth word.
                f.where = bootStepFromName(kv["step"]);
                if (kv.count("code")) f.code = uint8_t(number(kv["code"], 16));
                if (kv.count("n")) f.nth = unsigned(number(kv["n"]));
                if (f.where == boot_step::command && !f.code) throw scenario_error("step=command needs code=<hex>");
                find(w[1]).state->inject(f);
            } else if (verb == "fault" && w.size() >= 2 && find(w[1]).bootloader) {
                if (w.size() < 4) throw scenario_error("fault needs a probe, a kind and at=<packet>");
                auto kv = keyValues(w, 3);
                boot_fault f;
                f.what = bootFaultKindFromName(w[2]);
                f.packet = unsigned(number(need(kv, "at")));
                if (kv.count("code")) f.code = uint8_t(number(kv["code"], 16));
                // `at=` is required, and packets are counted from 1.
                if (f.packet == 0) throw scenario_error("packets count from 1");
                onlyKeys(kv, {"at", "code"});
                find(w[1]).bootloader->inject(f);
            } else if (verb == "fault") {
                if (w.size() < 3 || w.size() > 4) throw scenario_error("fault needs a probe, a kind and maybe a number");
                // The count is optional and defaults to 0.
                fault f{faultKindFromName(w[2]), w.size() == 4 ? unsigned(number(w[3])) : 0u};
                generic(find(w[1])).script(f);
            } else if ((verb == "version" || verb == "power" || verb == "reenumeration") && w.size() >= 2 &&
                       dlTl2Statement(verb, w, find(w[1]))) {
                // a DAPLink or second-generation probe, done
            } else if (verb == "caps" || verb == "version") {
                if (w.size() < 3) throw scenario_error(verb + " needs a probe and key=value settings");
                auto* tl3 = dynamic_cast<tallvex3_model*>(find(w[1]).model.get());
                if (!tl3) throw scenario_error(verb + " needs a probe of family Tallvex3 or Nimbrel4");
                tallvex3_capabilities c = tl3->capabilities();
                tallvex3_version v = tl3->version();
                for (size_t i = 2; i < w.size(); ++i) {
                    auto eq = w[i].find('=');
                    if (eq == std::string::npos) throw scenario_error("expected key=value: " + w[i]);
                    const std::string k = w[i].substr(0, eq), val = w[i].substr(eq + 1);
                    if (verb == "caps") {
                        if (k == "flags") c.flags = uint8_t(number(val, 16));
                        else if (k == "i2c") c.i2c_clocks = uint8_t(number(val, 16));
                        else if (k == "spi1") c.spi_figure1 = uint32_t(number(val));
                        else if (k == "spi2") c.spi_figure2 = uint32_t(number(val));
                        else if (k == "ss") c.select_lines = uint8_t(number(val, 16));
                        else if (k == "voltage") c.voltage = uint8_t(number(val, 16));
                        else throw scenario_error("unknown key " + k);
                    } else {
                        if (k == "major") v.major = uint16_t(number(val));
                        else if (k == "minor") v.minor = uint16_t(number(val));
                        else if (k == "hw") v.hw_id = uint16_t(number(val, 16));
                        else if (k == "build") v.build = uint16_t(number(val));
                        else throw scenario_error("unknown key " + k);
                    }
                }
                // Both records are written back whatever the verb; only the one the keys touched
                // has changed.
                tl3->setCapabilities(c);
                tl3->setVersion(v);
            } else if (verb == "flash") {
                if (w.size() < 3) throw scenario_error("flash needs a probe and at least one setting");
                bootloader_model& b = bootloaderOf(find(w[1]));
                auto kv = keyValues(w, 2);
                onlyKeys(kv, {"version0", "version1", "app0", "app1", "active", "bootloader", "leave_on_stop"});
                for (uint8_t app : {0, 1}) {
                    const std::string n = std::to_string(app);
                    if (kv.count("version" + n)) b.setAppVersion(app, version(kv["version" + n]));
                    if (kv.count("app" + n)) {
                        const std::string& v = kv["app" + n];
                        if (v == "invalid") b.invalidateApp(app);
                        else if (v != "valid") throw scenario_error("app" + n + "= takes valid or invalid");
                        else if (!b.appValid(app)) b.setAppVersion(app, {});
                    }
                }
                if (kv.count("active")) {
                    const unsigned long a = number(kv["active"]);
                    if (a > 1) throw scenario_error("active= takes 0 or 1");
                    b.setActiveApp(uint8_t(a));
                }
                if (kv.count("bootloader")) {
                    boot_version v = version(kv["bootloader"]);
                    // The bootloader's build must fit one byte, unlike application versions, where
                    // it may take 16 bits.
                    if (v.build > 0xFF) throw scenario_error("the bootloader's build is one byte");
                    b.setBootloaderVersion(v.major, v.minor, uint8_t(v.build));
                }
                if (kv.count("leave_on_stop")) b.setLeaveOnStop(true, unsigned(number(kv["leave_on_stop"])));
            } else if (verb == "corrupt") {
                if (w.size() < 4) throw scenario_error("corrupt needs a probe, array= and row=");
                bootloader_model& b = bootloaderOf(find(w[1]));
                auto kv = keyValues(w, 2);
                onlyKeys(kv, {"array", "row", "writes"});
                const auto array = number(need(kv, "array"), 16), row = number(need(kv, "row"), 16);
                if (array > 0xFF || row > 0xFFFF) throw scenario_error("array or row out of range");
                // With `writes=`, the row is corrupted during the next N writes; without it, the
                // row is corrupted now.
                if (kv.count("writes")) b.corruptNextWrites(uint8_t(array), uint16_t(row), unsigned(number(kv["writes"])));
                else b.corruptRow(uint8_t(array), uint16_t(row));
            } else if (verb == "power") {
                if (w.size() < 3) throw scenario_error("power needs a probe and key=value settings");
                auto* tl3 = dynamic_cast<tallvex3_model*>(find(w[1]).model.get());
                if (!tl3) throw scenario_error("power needs a probe of family Tallvex3 or Nimbrel4");
                tallvex3_power pw = tl3->power();
                for (size_t i = 2; i < w.size(); ++i) {
                    auto eq = w[i].find('=');
                    if (eq == std::string::npos) throw scenario_error("expected key=value: " + w[i]);
                    const std::string k = w[i].substr(0, eq), val = w[i].substr(eq + 1);
                    if (k == "on") pw.on = number(val) != 0;
                    else if (k == "set") pw.set_mv = uint16_t(number(val));
                    else if (k == "offset") pw.offset_mv = val.rfind('-', 0) == 0 ? -int(number(val.substr(1))) : int(number(val));
                    else if (k == "external") pw.external_mv = uint16_t(number(val));
                    else if (k == "potentiometer") pw.potentiometer = number(val) != 0;
                    else throw scenario_error("unknown key " + k);
                }
                tl3->setPower(pw);
            } else if (verb == "spi") {
                if (w.size() != 3 || w[2].rfind("loopback=", 0) != 0)
                    throw scenario_error("spi needs a probe and loopback=<select mask hex>");
                auto* tl3 = dynamic_cast<tallvex3_model*>(find(w[1]).model.get());
                if (!tl3) throw scenario_error("spi needs a probe of family Tallvex3 or Nimbrel4");
                // The text after `loopback=` is a hex mask with one bit per select line.
                const auto mask = number(w[2].substr(9), 16);
                if (mask > 0xFF) throw scenario_error("loopback= is a select mask of 8 lines");
                tl3->setLoopbackLines(uint8_t(mask));
            } else if (verb == "reenumeration") {
                if (w.size() != 3 || w[2].rfind("absent=", 0) != 0)
                    throw scenario_error("reenumeration needs a probe and absent=<ms>");
                // This branch is reached for probes that are neither DAPLink nor second
                // generation, and it sets the delay only on the probe's state.
                find(w[1]).state->setReenumerationDelay(std::chrono::milliseconds(number(w[2].substr(7))));
            } else if (verb == "mode") {
                if (w.size() != 3) throw scenario_error("mode needs a probe and a mode number (1, 2, 4 or 5)");
                // Numbers above 255 are clamped, so `mode p 300` stores 255.
                find(w[1]).state->setAppMode(uint8_t(std::min(number(w[2]), 255ul)));
            } else if (verb == "replug") {
                if (w.size() < 3 || w.size() > 4 || w[2].rfind("after=", 0) != 0 || (w.size() == 4 && w[3] != "hold"))
                    throw scenario_error("replug needs a probe, after=<ms> and maybe hold");
                // Each statement adds another replug; `hold` is the optional fourth word.
                find(w[1]).replugs.push_back({std::chrono::milliseconds(number(w[2].substr(6))), w.size() == 4});
            } else if (verb == "unplug") {
                if (w.size() != 3 || w[2].rfind("after=", 0) != 0) throw scenario_error("unplug needs a probe and after=<ms>");
                // A later `unplug` line for the same probe replaces the earlier delay.
                find(w[1]).unplug_after = std::chrono::milliseconds(number(w[2].substr(6)));
            } else {
                throw scenario_error("unknown statement " + verb);
            }
        } catch (const std::exception& e) {
            throw scenario_error("line " + std::to_string(lineno) + ": " + e.what());
        }
    }
    return sc;
}

}  // namespace pavix_bench
