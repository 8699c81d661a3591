#pragma once
// renovo as an installation holds it: a copy of the program and the library in a directory of
// their own, for the tests that run renovo (built with PAVIX_RENOVO_PATH).
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "support/shell_quote.h"

namespace renovo_test {

// A copy of renovo and the library (under its SONAME) in a temporary directory, so that the
// program's own firmware/ folder is the test's: `firmware` linked in place, or, when empty, a
// copy of the built firmware folder; with `empty_firmware`, an empty folder. Removed on
// destruction.
class renovo_copy {
public:
    struct empty_firmware {};

    explicit renovo_copy(const std::string& firmware = {})
        : renovo_copy(firmware.empty() ? fw_kind::built : fw_kind::linked, firmware) {}
    explicit renovo_copy(empty_firmware) : renovo_copy(fw_kind::empty, {}) {}
    ~renovo_copy() {
        if (!m_dir.empty()) std::system(("rm -rf " + quote(m_dir)).c_str());
    }
    renovo_copy(const renovo_copy&) = delete;
    renovo_copy& operator=(const renovo_copy&) = delete;

    bool ok() const { return m_ok; }
    std::string program() const { return m_dir + "/renovo"; }
    std::string firmware() const { return m_dir + "/firmware"; }
    // Replaces a data file of the copy's firmware folder.
    bool write(const std::string& name, const std::string& text) const {
        std::ofstream out(firmware() + "/" + name, std::ios::trunc);
        out << text;
        return static_cast<bool>(out);
    }

private:
    enum class fw_kind { built, linked, empty };

    renovo_copy(fw_kind kind, const std::string& linked) {
        char dir[] = "/tmp/renovo-rig-XXXXXX";
        if (!mkdtemp(dir)) return;
        m_dir = dir;
        const std::string exe = PAVIX_RENOVO_PATH;
        const std::string bin = exe.substr(0, exe.rfind('/'));
        const std::string fw = firmware();
        const std::string makeFw = kind == fw_kind::built    ? "cp -r " + quote(bin + "/firmware") + " " + quote(fw)
                                   : kind == fw_kind::linked ? "ln -s " + quote(linked) + " " + quote(fw)
                                                             : "mkdir " + quote(fw);
        const std::string cmd =
            "cp " + quote(exe) + " " + quote(bin + "/libpavix.so.3") + " " + quote(m_dir) + " && " + makeFw;
        m_ok = std::system(cmd.c_str()) == 0;
    }

    std::string m_dir;
    bool m_ok = false;
};

}  // namespace renovo_test
