/*
 * Unit tests of PavixImpl with no hardware: the text built from a supported-device mask, the error
 * texts, the answers each call gives before initialize, after it, and after a failed one, what
 * initialize passes to the device manager, and how log lines reach a client callback. Tests that
 * need a manager swap the device directory's backend factory, either through a
 * pavix_test::scoped_backends or through a setBackendFactory / resetBackendFactory pair that must
 * close the test so later tests keep the default. pendingOperations gives several tests one shared
 * list of calls that are not built yet, each made with client-style arguments.
 */
#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/device_manager_dir.h"
#include "Pavix/pavix.h"
#include "support/fake_hardware.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using morvane::devices::backend_factory;
using morvane::devices::device_manager_dir;
using morvane::pavix::PavixImpl;

namespace {

// Keeps every callback line with its level, in arrival order; has() matches a whole line exactly,
// so the expected text must include the "Info: " style prefix and the trailing "\r\n".
struct LogRecord {
    std::vector<std::pair<std::string, PavixLogLevel>> lines;
    bool has(const std::string& line) const {
        for (const auto& l : lines)
            if (l.first == line) return true;
        return false;
    }
};

// Matches the callback signature setLogCallback takes; user is the LogRecord pointer passed as
// that call's second argument.
void recordLine(const char* line, PavixLogLevel level, void* user) {
    static_cast<LogRecord*>(user)->lines.emplace_back(line, level);
}

// text is the exact expected output of supportedDevicesText and pairing the flag it should leave
// set.
struct MaskCase {
    unsigned int mask;
    const char* text;  // "" for "no known bit"
    bool pairing;
};

class PavixMask : public ::testing::TestWithParam<MaskCase> {};

// pairing starts false so that a true result can only come from supportedDevicesText writing it.
TEST_P(PavixMask, SupportedDevicesText) {
    bool pairing = false;
    EXPECT_EQ(PavixImpl::supportedDevicesText(GetParam().mask, pairing), GetParam().text);
    EXPECT_EQ(pairing, GetParam().pairing);
}

// Worked cases: 0x1000 expands to "0x00000008 0x00000010 " and sets pairing; 0x1001 adds
// 0x00000001 in front; 0x100 has no known bit and gives ""; 0 alone gives the no-space
// "0x00000000" with pairing true; for 0xFF, 0x00000010 comes last, so the output order is not bit
// order.
INSTANTIATE_TEST_SUITE_P(
    Table, PavixMask,
    ::testing::Values(MaskCase{0x0, "0x00000000", true},
                      MaskCase{0x1000, "0x00000008 0x00000010 ", true},
                      MaskCase{0x5, "0x00000001 0x00000004 ", false},
                      MaskCase{0xFF,
                               "0x00000001 0x00000002 0x00000004 0x00000008 0x00000020 0x00000040 0x00000080 "
                               "0x00000010 ",
                               false},
                      MaskCase{0x100, "", false},
                      MaskCase{0x1001, "0x00000001 0x00000008 0x00000010 ", true}));

// Codes 1 down to -27 have texts and every code outside that range gives nullptr. INT_MIN is
// written as -2147483647 - 1 because the literal 2147483648 does not fit an int, so -2147483648
// would not be an int expression.
TEST(PavixStatus, TextsAndUnknownCodes) {
    PavixImpl api;
    EXPECT_STREQ(api.getErrorDescription(1), "Recommended to upgrade the FW");
    EXPECT_STREQ(api.getErrorDescription(0), "The operation completed successfully");
    EXPECT_STREQ(api.getErrorDescription(-4), "Requested an unsuppoted parameter value");
    EXPECT_STREQ(api.getErrorDescription(-16), "The 'initialize API' was not called");
    EXPECT_STREQ(api.getErrorDescription(-27), "The long data transfer operation was canceled");
    EXPECT_EQ(api.getErrorDescription(-28), nullptr);
    EXPECT_EQ(api.getErrorDescription(2), nullptr);
    EXPECT_EQ(api.getErrorDescription(-2147483647 - 1), nullptr);
    EXPECT_EQ(api.getErrorDescription(2147483647), nullptr);
    for (int code = 1; code >= -27; --code) EXPECT_NE(api.getErrorDescription(code), nullptr) << code;
}

// Every operation that is not built yet, called the way a client would.
std::vector<std::pair<const char*, std::function<int(Pavix&)>>> pendingOperations() {
    // Static, so the lambdas capture nothing and the pointers stay valid after this function
    // returns; 8 bytes matches the largest length passed below.
    static char buf[8];
    static unsigned char ubuf[8];
    return {
        {"getPavixParam", [](Pavix& p) { return p.getPavixParam(PavixParamTl3FwVersion, buf, 8); }},
        {"getI2cParam", [](Pavix& p) { return p.getI2cParam(PavixI2cFreqs, buf, 8, 0); }},
        {"setSpiParam", [](Pavix& p) { return p.setSpiParam(PavixSpiSetFreq, 1, 0); }},
        {"getVoltage", [](Pavix& p) { int mv; return p.getVoltage(&mv, 0); }},
        {"powerOn", [](Pavix& p) { return p.powerOn(true, 0); }},
        {"i2cDataTransfer", [](Pavix& p) { return p.i2cDataTransfer(0x50, 0xA, 1, ubuf, 1, ubuf, 8, 0); }},
        {"spiDataTransfer", [](Pavix& p) { return p.spiDataTransfer(3, ubuf, ubuf, 4, 0); }},
        {"uartWrite", [](Pavix& p) { return p.uartWrite(ubuf, 1); }},
        {"uartReadAsync", [](Pavix& p) { return p.uartReadAsync(nullptr, ubuf, 8, nullptr); }},
        {"usbWrite", [](Pavix& p) { return p.usbWrite("00", 2); }},
        {"i2cExecuteCommands", [](Pavix& p) { return p.i2cExecuteCommands(); }},
        {"cancelTransfer", [](Pavix& p) { return p.cancelTransfer(); }},
    };
}

// The same calls answer by state: NotInitialized before initialize, then DeviceNotOpened once
// initialized with no device open.
TEST(PavixLifecycle, PendingOperationsAnswerByState) {
    pavix_test::scoped_backends none;
    PavixImpl api;
    for (auto& [name, op] : pendingOperations()) EXPECT_EQ(op(api), PavixErrNotInitialized) << name;
    api.closeDevice();  // harmless before initialize
    ASSERT_EQ(api.initialize(0x1, nullptr), PavixOk);
    // The data operations need an opened device. The library's
    // firmware version is read from a file that is not beside the test.
    for (auto& [name, op] : pendingOperations()) {
        const std::string n = name;
        const int expected = n == "getPavixParam" ? PavixErrExecution : PavixErrDeviceNotOpened;
        EXPECT_EQ(op(api), expected) << name;
    }
}

TEST(PavixLifecycle, VersionOnlyAfterInitialize) {
    pavix_test::scoped_backends none;
    PavixImpl api;
    unsigned int a = 7, b = 7, c = 7, d = 7;
    EXPECT_EQ(api.getVersion(a, b, c, d), PavixErrNotInitialized);
    EXPECT_EQ(a + b + c + d, 28u);  // untouched
    ASSERT_EQ(api.initialize(0, nullptr), PavixOk);
    EXPECT_EQ(api.getVersion(a, b, c, d), PavixOk);
    EXPECT_EQ(a, 3u);
    EXPECT_EQ(b, 1u);
    EXPECT_EQ(c, 0u);
    EXPECT_EQ(d, 834u);
}

// An unknown mask bit fails initialize without marking the API initialized, so getVersion still
// refuses and a valid mask then succeeds; a second successful initialize is refused with
// NotSupported rather than run again.
TEST(PavixLifecycle, UnknownMaskThenValidMaskThenSecondInitialize) {
    pavix_test::scoped_backends none;
    PavixImpl api;
    EXPECT_EQ(api.initialize(0x100, nullptr), PavixErrInvalidArgument);
    unsigned int a, b, c, d;
    EXPECT_EQ(api.getVersion(a, b, c, d), PavixErrNotInitialized);
    EXPECT_EQ(api.initialize(0x1, nullptr), PavixOk);
    EXPECT_EQ(api.initialize(0x1, nullptr), PavixErrNotSupported);
}

// What the device manager receives from initialize().
struct CapturedProps {
    std::string supported, hidMode;
};

// The factory's createManagers only copies two parameters out of the param_db and builds nothing,
// so initialize succeeds without hardware. out is captured by reference and read after initialize
// returns, so this relies on createManagers being called inside initialize.
CapturedProps initializeAndCapture(unsigned int mask, PavixProps* props) {
    CapturedProps out;
    backend_factory f;
    f.createManagers = [&](device_manager_dir&, morvane::logger::logmgr&,
                           const std::shared_ptr<morvane::devices::param_db>& params, std::recursive_mutex&) {
        out.supported = params->get("supported_devices");
        out.hidMode = params->get("hid_access_mode");
    };
    device_manager_dir::setBackendFactory(f);
    PavixImpl api;
    EXPECT_EQ(api.initialize(mask, props), PavixOk);
    device_manager_dir::resetBackendFactory();
    return out;
}

// With null props the HID access mode is "default"; the props' second field set to true turns it
// into "exclusive", while the mask alone decides "supported_devices".
TEST(PavixInitialize, HandsTheManagerItsProperties) {
    auto c = initializeAndCapture(0x1000, nullptr);
    EXPECT_EQ(c.supported, "0x00000008 0x00000010 ");
    EXPECT_EQ(c.hidMode, "default");

    PavixProps props{nullptr, true};
    c = initializeAndCapture(0x5, &props);
    EXPECT_EQ(c.supported, "0x00000001 0x00000004 ");
    EXPECT_EQ(c.hidMode, "exclusive");
}

// getFWDir is read from device_manager_dir itself, after the PavixImpl inside initializeAndCapture
// is gone.
TEST(PavixInitialize, BaseDirectoryBecomesTheFirmwareDirectory) {
    PavixProps props{"/srv/pavix-data", false};
    initializeAndCapture(0x1, &props);
    EXPECT_EQ(device_manager_dir::getFWDir(), "/srv/pavix-data");
}

// When manager creation throws, initialize returns Execution and logs the error, yet still counts
// as initialized. From then on the device calls answer Execution and leave their out pointers
// null, while getVersion still answers Ok. Only EXPECTs are used, so the resetBackendFactory at
// the end always runs.
TEST(PavixInitialize, FailedManagerCreationLeavesEveryOperationSafe) {
    backend_factory f;
    f.createManagers = [](device_manager_dir&, morvane::logger::logmgr&, const auto&, std::recursive_mutex&) {
        throw morvane::devicemgrapi::devmgr_exception(
            morvane::devicemgrapi::devmgr_exception::ERR_LIBRARY_INIT, "Error initializing libusb library");
    };
    device_manager_dir::setBackendFactory(f);
    LogRecord log;
    Pavix* api = createPavix();
    api->setLogCallback(recordLine, &log, PavixLogError);
    EXPECT_EQ(api->initialize(0x1, nullptr), PavixErrExecution);
    // Exact line as the error sink formats it, including the two spaces after "=".
    EXPECT_TRUE(log.has("Error: Error =  Error initializing libusb library\r\n"));
    EXPECT_EQ(api->initialize(0x1, nullptr), PavixErrNotSupported);  // counts as initialized
    for (auto& [name, op] : pendingOperations()) EXPECT_EQ(op(*api), PavixErrExecution) << name;
    PavixDevice** list = nullptr;
    PavixDeviceProps* props = nullptr;
    EXPECT_EQ(api->getDeviceList(&list), PavixErrExecution);
    EXPECT_EQ(api->getDeviceList(nullptr), PavixErrExecution);
    EXPECT_EQ(api->openDevice("x"), PavixErrExecution);
    EXPECT_EQ(api->getDeviceProps(&props), PavixErrExecution);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(props, nullptr);
    unsigned int a, b, c, d;
    EXPECT_EQ(api->getVersion(a, b, c, d), PavixOk);
    api->closeDevice();
    api->exit();
    device_manager_dir::resetBackendFactory();
}

// throw 42 is not a std::exception, so initialize has to catch everything and turn it into
// Execution.
TEST(PavixInitialize, ForeignExceptionsDoNotEscape) {
    backend_factory f;
    f.createManagers = [](device_manager_dir&, morvane::logger::logmgr&, const auto&, std::recursive_mutex&) {
        throw 42;  // not a std::exception, as some parser libraries throw
    };
    pavix_test::scoped_backends backends(f);
    PavixImpl api;
    EXPECT_EQ(api.initialize(0x1, nullptr), PavixErrExecution);
    EXPECT_EQ(api.getDeviceList(nullptr), PavixErrExecution);
}

// At Debug level the client gets the initialize and exit lines. The timing line is matched by
// prefix because it ends in a measured duration. No line may contain "> ", the mark the test
// treats as leaked trace output.
TEST(PavixLogCallback, InitializeAndExitLinesReachTheClient) {
    pavix_test::scoped_backends none;
    LogRecord log;
    Pavix* api = createPavix();
    api->setLogCallback(recordLine, &log, PavixLogDebug);
    ASSERT_EQ(api->initialize(0x1, nullptr), PavixOk);
    EXPECT_TRUE(log.has("Info: Start API initialization\r\n"));
    bool timing = false;
    for (const auto& l : log.lines)
        timing |= l.first.rfind("Info: Hardware initialization complete ", 0) == 0 && l.second == PavixLogInfo;
    EXPECT_TRUE(timing);
    api->exit();
    EXPECT_TRUE(log.has("Debug: m_api_p->shutdown() completed\r\n"));
    for (const auto& l : log.lines) EXPECT_EQ(l.first.find("> "), std::string::npos) << "trace leaked: " << l.first;
}

// An Info threshold drops the Debug shutdown line while Info lines still arrive.
TEST(PavixLogCallback, DebugLinesOnlyAtDebugLevel) {
    pavix_test::scoped_backends none;
    LogRecord log;
    Pavix* api = createPavix();
    api->setLogCallback(recordLine, &log, PavixLogInfo);
    ASSERT_EQ(api->initialize(0x1, nullptr), PavixOk);
    api->exit();
    EXPECT_TRUE(log.has("Info: Start API initialization\r\n"));
    EXPECT_FALSE(log.has("Debug: m_api_p->shutdown() completed\r\n"));
}

// A null function is accepted even with the invalid level 99. With a real function, level 0 throws
// std::domain_error after the sinks are installed. Installing a null function later stops all
// lines, so closeDevice adds none.
TEST(PavixLogCallback, NullFunctionSilencesAndInvalidLevelThrowsAfterInstalling) {
    pavix_test::scoped_backends none;
    LogRecord log;
    PavixImpl api;
    EXPECT_NO_THROW(api.setLogCallback(nullptr, nullptr, static_cast<PavixLogLevel>(99)));
    try {
        api.setLogCallback(recordLine, &log, static_cast<PavixLogLevel>(0));
        FAIL() << "no exception";
    } catch (const std::domain_error& e) {
        EXPECT_STREQ(e.what(), "Invalid message type to setLevel method");
    }
    ASSERT_EQ(api.initialize(0x1, nullptr), PavixOk);
    EXPECT_TRUE(log.has("Info: Start API initialization\r\n"));  // the sinks were installed
    api.setLogCallback(nullptr, nullptr, PavixLogInfo);
    const size_t before = log.lines.size();
    api.closeDevice();
    EXPECT_EQ(log.lines.size(), before);
}

}  // namespace
