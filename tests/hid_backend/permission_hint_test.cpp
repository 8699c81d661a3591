// A probe node the host refuses to open: besides the error code, one Warning line names the
// node and the udev rules file, since that is what a person has to act on.
#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/backends/hidapi_device.h"
#include "DeviceMgr/backends/permission_hint.h"
#include "support/capture_sink.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

using morvane::devicemgrapi::devmgr_exception;
using morvane::logger::logmsg;

namespace {

// Root ignores file modes through CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH: take both out of
// the effective set for the scope (they stay permitted, so they come back afterwards).
class without_dac_override {
public:
    without_dac_override() {
        m_hdr.version = _LINUX_CAPABILITY_VERSION_3;
        if (::syscall(SYS_capget, &m_hdr, m_saved) != 0) return;
        __user_cap_data_struct data[2] = {m_saved[0], m_saved[1]};
        data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_ok = ::syscall(SYS_capset, &m_hdr, data) == 0;
    }
    ~without_dac_override() {
        if (m_ok) ::syscall(SYS_capset, &m_hdr, m_saved);
    }
    bool ok() const { return m_ok; }

private:
    __user_cap_header_struct m_hdr{};
    __user_cap_data_struct m_saved[2]{};
    bool m_ok = false;
};

TEST(PermissionHint, RefusedHidNodeGivesTheCodeAndOneWarningNamingNodeAndRules) {
    char path[] = "/tmp/pavix-hidraw-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::chmod(path, 0), 0);

    morvane::logger::logmgr log;
    auto sink = std::make_shared<pavix_test::capture_sink>();
    log.setSink(logmsg::msgtype::Warning, sink);
    log.setLevel(logmsg::msgtype::Warning, 0);
    morvane::devices::hidapi_device node(log, path);
    {
        without_dac_override dropped;
        ASSERT_TRUE(dropped.ok() || ::geteuid() != 0) << "cannot drop CAP_DAC_OVERRIDE";
        try {
            node.open();
            FAIL() << "a node without permission opened";
        } catch (const devmgr_exception& e) {
            EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_OPEN);
            EXPECT_NE(std::string(e.what()).find("Err = 13"), std::string::npos) << e.what();
        }
    }
    ::unlink(path);
    const auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(path), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("/usr/lib/udev/rules.d/70-pavix.rules"), std::string::npos) << lines[0];
    EXPECT_FALSE(node.isOpen());
}

TEST(PermissionHint, OtherOpenFailuresGiveNoHint) {
    morvane::logger::logmgr log;
    auto sink = std::make_shared<pavix_test::capture_sink>();
    log.setSink(logmsg::msgtype::Warning, sink);
    log.setLevel(logmsg::msgtype::Warning, 0);
    morvane::devices::hidapi_device node(log, "/dev/hidraw-gone");
    EXPECT_THROW(node.open(), devmgr_exception);
    EXPECT_TRUE(sink->lines().empty());
}

}  // namespace
