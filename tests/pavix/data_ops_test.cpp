// The data operations' checks, result mapping and bookkeeping on fake probes behind the
// directory's backend seam: what the virtual probes cannot show (no device has a UART yet,
// bridges that throw, answers written at their offsets).
#include "pavix/data_ops_fakes.h"
#include "pavix/device_rig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>

namespace {

using namespace pavix_rig;
using namespace data_ops_fakes;
using DE = api::devmgr_exception;

// Fixture whose opened probe Probe-D1 carries the listed interface kinds; dev, uart and bridge
// keep the probe and scripted bridges so cases can script faults and inspect calls. uart or bridge
// stays empty when its kind is not listed.
class DataOpsFake : public rig {
protected:
    // An opened probe with the given interfaces; the scripted bridges replace the fakes.
    Pavix* openWith(std::vector<IT> ifaces, bool i2c = true) {
        probe_setup s = single("Probe-D1", "D1");
        s.ifaces = std::move(ifaces);
        // `i2c` goes both to the probe setup and to the scripted bridge's isI2cSupported().
        s.i2c = i2c;
        Pavix* p = start();
        dev = plug(s);
        // The scripted bridges are installed after plug() and before openDevice(), in place of the
        // fakes of the same kind.
        for (IT t : s.ifaces) {
            if (t == IT::IF_UART) uart = install(dev, std::make_shared<scripted_uart>(dev.get()));
            if (t == IT::IF_I2C_SPI) bridge = install(dev, std::make_shared<scripted_i2c>(dev.get(), i2c));
        }
        // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning
        // void.
        EXPECT_EQ(p->openDevice("Probe-D1"), PavixOk);
        return p;
    }
    std::shared_ptr<probe> dev;
    std::shared_ptr<scripted_uart> uart;
    std::shared_ptr<scripted_i2c> bridge;
};

// ---- checks and their order ---------------------------------------------------------------

TEST_F(DataOpsFake, NothingOpen) {
    Pavix* p = start();
    int mv = 0;
    unsigned char out[4];
    char text[4];
    // An interface number other than 0 on getVoltage is refused before the open check, yet
    // i2cDataTransfer with interface 1 reports the device not being open first.
    EXPECT_EQ(p->getVoltage(&mv, 1), PavixErrUnsupportedInterfaceNumber);
    EXPECT_EQ(p->i2cDataTransfer(0x50, 0x3, 1, nullptr, 0, out, 2, 1), PavixErrDeviceNotOpened);
    // For getI2cParam a null buffer is refused first, then interface 1, and only with interface 0
    // does the closed device show.
    EXPECT_EQ(p->getI2cParam(PavixI2cFreqs, nullptr, 0, 1), PavixErrInvalidArgument);
    EXPECT_EQ(p->setI2cParam(PavixI2cSetFreq, 100000, 1), PavixErrUnsupportedInterfaceNumber);
    EXPECT_EQ(p->getI2cParam(PavixI2cFreqs, text, 4, 1), PavixErrUnsupportedInterfaceNumber);
    EXPECT_EQ(p->getI2cParam(PavixI2cFreqs, text, 4, 0), PavixErrDeviceNotOpened);
    EXPECT_EQ(p->cancelTransfer(), PavixErrDeviceNotOpened);
    // A null response buffer is refused even with nothing open.
    EXPECT_EQ(p->i2cGetCmdResponse(0, nullptr, 4), PavixErrInvalidArgument);
    // uartReadAsync with no buffer is not an argument error here: the closed device comes first.
    EXPECT_EQ(p->uartReadAsync(nullptr, nullptr, 0, nullptr), PavixErrDeviceNotOpened);
}

TEST_F(DataOpsFake, MissingInterfacesGiveTheirCodes) {
    // An opened probe with no interfaces: each operation reports the code for the interface it
    // needs, and cancelTransfer() counts as I2C.
    Pavix* p = openWith({});
    int mv = 0;
    unsigned char out[4] = {0};
    char text[8];
    // Every call runs while the array is initialised, in order; the loop below only compares the
    // results.
    struct {
        const char* what;
        int rc, expected;
    } cases[] = {
        {"getVoltage", p->getVoltage(&mv, 0), PavixErrNoPowerMonitor},
        {"setVoltage", p->setVoltage(3300, 0), PavixErrNoPowerControl},
        {"powerOn", p->powerOn(true, 0), PavixErrNoPowerControl},
        {"i2cDataTransfer", p->i2cDataTransfer(0x50, 0x3, 1, nullptr, 0, out, 2, 0), PavixErrNoI2c},
        {"spiDataTransfer", p->spiDataTransfer(0x3, out, out, 1, 0), PavixErrNoSpi},
        {"cancelTransfer", p->cancelTransfer(), PavixErrNoI2c},
        {"i2cStart", p->i2cStartMultipleTransaction(0), PavixErrNoI2c},
        {"i2cAppend", p->i2cAppendCommand(0x50, 0x2, out, 1), PavixErrNoI2c},
        {"i2cExecute", p->i2cExecuteCommands(), PavixErrNoI2c},
        {"usbWrite", p->usbWrite("00", 2), PavixErrNoUsb},
        {"uartWrite", p->uartWrite(out, 1), PavixErrNoUart},
        {"uartRead", p->uartRead(out, 1, 10), PavixErrNoUart},
        {"uartReadAsync", p->uartReadAsync(nullptr, out, 1, nullptr), PavixErrNoUart},
        {"setUartParam", p->setUartParam(PavixUartStopBits, 3), PavixErrNoUart},
        {"getSwdParam", p->getSwdParam(PavixSwdJtagModes, text, 8, 0), PavixErrNoSwd},
        {"getJtagParam", p->getJtagParam(PavixSwdJtagModes, text, 8, 0), PavixErrNoJtag},
        {"getSpiParam", p->getSpiParam(PavixSpiMode, text, 8, 0), PavixErrNoSpi},
        {"getPowerControlParam", p->getPowerControlParam(PavixPowCtrlVoltages, text, 8, 0), PavixErrNoPowerControl},
    };
    // `what` names the failing case in the message.
    for (const auto& c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
}

// Selectors outside their tables, as a client built against another header may pass them.
TEST_F(DataOpsFake, SelectorsOutsideTheTables) {
    // The casts put selector values outside the enums; all are refused, and touches == 0 shows
    // none reached the I2C/SPI bridge.
    Pavix* p = openWith({IT::IF_I2C_SPI, IT::IF_POWER_CONTROL, IT::IF_POWER_MONITOR, IT::IF_SWD, IT::IF_JTAG});
    char text[32];
    EXPECT_EQ(p->getPavixParam(static_cast<PavixGetParams>(1), text, 32), PavixErrInvalidArgument);
    EXPECT_EQ(p->getPowerMonitorParam(static_cast<PavixPowerMonitorGetParams>(1), text, 32, 0), PavixErrInvalidArgument);
    EXPECT_EQ(p->getPowerControlParam(static_cast<PavixPowerControlGetParams>(8), text, 32, 0), PavixErrInvalidArgument);
    EXPECT_EQ(p->getPowerControlParam(static_cast<PavixPowerControlGetParams>(-1), text, 32, 0), PavixErrInvalidArgument);
    EXPECT_EQ(p->getI2cParam(static_cast<PavixI2cGetParams>(9), text, 32, 0), PavixErrInvalidArgument);
    EXPECT_EQ(p->setI2cParam(static_cast<PavixI2cSetParams>(2), 0, 0), PavixErrInvalidArgument);
    EXPECT_EQ(p->getSpiParam(static_cast<PavixSpiGetParams>(5), text, 32, 0), PavixErrInvalidArgument);
    EXPECT_EQ(p->setSpiParam(static_cast<PavixSpiSetParams>(4), 0, 0), PavixErrInvalidArgument);
    EXPECT_EQ(p->getSwdParam(static_cast<PavixSWDJtagGetParams>(2), text, 32, 0), PavixErrInvalidArgument);
    EXPECT_EQ(p->getJtagParam(static_cast<PavixSWDJtagGetParams>(1000), text, 32, 0), PavixErrInvalidArgument);
    EXPECT_EQ(bridge->touches.load(), 0);
    // The tables themselves, on the fakes' answers.
    EXPECT_EQ(p->getJtagParam(PavixSwdJtagFreqs, text, 32, 0), 8);
    EXPECT_STREQ(text, "1000000");
    EXPECT_EQ(p->getPowerControlParam(PavixPowCtrlVoltages, text, 32, 0), 15);
    EXPECT_STREQ(text, "1800,3300,5000");
    // "false" is 5 characters, so 6.
    EXPECT_EQ(p->getPowerControlParam(PavixPowCtrlIsPoweredByThisInterface, text, 32, 0), 6);
    EXPECT_STREQ(text, "false");
    // The scripted bridge's list 100000 and 400000 joins to 13 characters, returning 14.
    EXPECT_EQ(p->getSpiParam(PavixSpiFreqs, text, 32, 0), 14);
    EXPECT_STREQ(text, "100000,400000");
}

// A bridge whose I2C master is absent: the transaction operations never reach it.
TEST_F(DataOpsFake, TransactionWithoutI2cIsRefused) {
    // With i2c false the bridge reports no I2C master; the transaction calls and the state query
    // give PavixErrNoI2c, and touches stays 0 because isI2cSupported() does not touch.
    Pavix* p = openWith({IT::IF_I2C_SPI}, false);
    const unsigned char data[2] = {1, 2};
    EXPECT_EQ(p->i2cStartMultipleTransaction(0), PavixErrNoI2c);
    EXPECT_EQ(p->i2cAppendCommand(0x50, 0x2, data, 2), PavixErrNoI2c);
    EXPECT_EQ(p->i2cExecuteCommands(), PavixErrNoI2c);
    EXPECT_EQ(p->i2cStopMultipleTransaction(), PavixErrNoI2c);
    char text[8];
    EXPECT_EQ(p->getI2cParam(PavixI2cTransactionState, text, 8, 0), PavixErrNoI2c);
    EXPECT_EQ(bridge->touches.load(), 0);
}

// Sizes that do not fit 32 bits, and null data with a count, stop before the bridge.
TEST_F(DataOpsFake, ArgumentsThatWouldOverrunStopBeforeTheBridge) {
    // Each case is wrapped in a lambda so it runs inside the loop; touches == 0 afterwards shows
    // that none reached the bridge.
    Pavix* p = openWith({IT::IF_I2C_SPI, IT::IF_POWER_MONITOR});
    unsigned char small[8] = {0};
    struct {
        const char* what;
        std::function<int()> call;
        int expected;
    } cases[] = {
        {"write of 2^32-1 bytes into 5", [&] { return p->i2cDataTransfer(0x50, 0x2, 0, small, 0xFFFFFFFFu, small, 5, 0); },
         PavixErrInvalidArgument},
        {"read of 2^32-1 bytes", [&] { return p->i2cDataTransfer(0x50, 0x3, 0xFFFFFFFFu, nullptr, 0, small, 0xFFFFFFFFu, 0); },
         PavixErrInvalidArgument},
        {"null write data", [&] { return p->i2cDataTransfer(0x50, 0x2, 0, nullptr, 3, small, 4, 0); },
         PavixErrInvalidArgument},
        {"null out", [&] { return p->i2cDataTransfer(0x50, 0x3, 1, nullptr, 0, nullptr, 2, 0); }, PavixErrInvalidArgument},
        {"out size 0", [&] { return p->i2cDataTransfer(0x50, 0x3, 0, nullptr, 0, small, 0, 0); }, PavixErrInvalidArgument},
        {"interface 1", [&] { return p->i2cDataTransfer(0x50, 0x3, 1, nullptr, 0, small, 2, 1); },
         PavixErrUnsupportedInterfaceNumber},
        {"spi null read", [&] { return p->spiDataTransfer(0x3, small, nullptr, 1, 0); }, PavixErrInvalidArgument},
        {"spi count 0", [&] { return p->spiDataTransfer(0x3, small, small, 0, 0); }, PavixErrInvalidArgument},
        {"spi interface 1", [&] { return p->spiDataTransfer(0x3, small, small, 1, 1); },
         PavixErrUnsupportedInterfaceNumber},
        {"getVoltage null", [&] { return p->getVoltage(nullptr, 0); }, PavixErrInvalidArgument},
        {"append before start", [&] { return p->i2cAppendCommand(0x50, 0x2, small, 1); }, PavixErrExecution},
    };
    // The last case, an append before any start, fails with PavixErrExecution rather than an
    // argument error.
    for (auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
    EXPECT_EQ(bridge->touches.load(), 0);

    // From here a transaction is open, so the appends below are refused for their arguments alone.
    ASSERT_EQ(p->i2cStartMultipleTransaction(0), PavixOk);
    // A zero count and null data with a count of 3 are both argument errors.
    EXPECT_EQ(p->i2cAppendCommand(0x50, 0x2, small, 0), PavixErrInvalidArgument);
    EXPECT_EQ(p->i2cAppendCommand(0x50, 0x2, nullptr, 3), PavixErrInvalidArgument);
    // 0xFFFFFFFD + 4 + 2 wraps to 3 in 32 bits.
    EXPECT_EQ(p->i2cAppendCommand(0x50, 0x2, small, 0xFFFFFFFDu), PavixErrNoMemory);
    EXPECT_EQ(bridge->touches.load(), 0);
    char text[8];
    // The state answer "1" plus its terminator makes 2.
    EXPECT_EQ(p->getI2cParam(PavixI2cTransactionState, text, 8, 0), 2);
    EXPECT_STREQ(text, "1");  // a refused append keeps the transaction
}

// The probe's answers are copied at each command's offset into the vector the library
// hands over: it has to be as long as all commands before execution.
TEST_F(DataOpsFake, ResponsesLandAtTheirOffsets) {
    Pavix* p = openWith({IT::IF_I2C_SPI});
    const unsigned char data[2] = {0xAA, 0xBB};
    ASSERT_EQ(p->i2cStartMultipleTransaction(0), PavixOk);
    // A read of 3 bytes (0x3, no data) and a command 0xA with 2 data bytes; the bridge records
    // lengths 3 and 2.
    ASSERT_EQ(p->i2cAppendCommand(0x50, 0x3, nullptr, 3), PavixOk);
    ASSERT_EQ(p->i2cAppendCommand(0x50, 0xA, data, 2), PavixOk);
    // Execution returns the number of commands, 2.
    ASSERT_EQ(p->i2cExecuteCommands(), 2);
    unsigned char out[8] = {0};
    // Command 0 returns its length, 3, and the bytes the bridge wrote at offset 0; an 8-byte
    // buffer is large enough.
    EXPECT_EQ(p->i2cGetCmdResponse(0, out, 8), 3);
    EXPECT_EQ(bytes(out, out + 3), (bytes{0x10, 0x11, 0x12}));
    // Command 1 starts at offset 3; a 2-byte buffer fits exactly, while the 1-byte buffer below is
    // refused and logged.
    EXPECT_EQ(p->i2cGetCmdResponse(1, out, 2), 2);
    EXPECT_EQ(bytes(out, out + 2), (bytes{0x20, 0x21}));
    EXPECT_EQ(p->i2cGetCmdResponse(1, out, 1), PavixErrInvalidArgument);
    EXPECT_TRUE(log.hasLine("Error: i2cGetCmdResponse() Failed - invalid resp_buffer size\r\n"));

    // An answer shorter than its commands is refused, never read past.
    bridge->shrinkAnswer = true;
    ASSERT_EQ(p->i2cStartMultipleTransaction(0), PavixOk);  // a start after execution is allowed
    ASSERT_EQ(p->i2cAppendCommand(0x50, 0x3, nullptr, 3), PavixOk);
    // One command, so execution returns 1, but shrinkAnswer leaves the answer one byte shorter
    // than the vector it was handed.
    ASSERT_EQ(p->i2cExecuteCommands(), 1);
    // Reading that command's response then fails with PavixErrExecution and is logged.
    EXPECT_EQ(p->i2cGetCmdResponse(0, out, 8), PavixErrExecution);
    EXPECT_TRUE(log.hasLine("Error: i2cGetCmdResponse() Failed - internal error occured\r\n"));
}

// ---- exceptions become status codes -------------------------------------------------------

TEST_F(DataOpsFake, NoExceptionLeaves) {
    // Each row raises one kind of exception from the bridges and gives the expected result for
    // transfers and for executing a transaction; all must come back as status codes.
    Pavix* p = openWith({IT::IF_I2C_SPI, IT::IF_UART});
    unsigned char buf[4] = {0};
    char text[16];
    struct Thrown {
        const char* what;
        std::function<void()> raise;
        int transfer;  // result of a transfer
        int execute;   // result of executing a transaction
    } thrown[] = {
        {"timeout", [] { throw DE(DE::ERR_TIMEOUT, "late"); }, PavixErrAbortedByTimeout, PavixErrAbortedByTimeout},
        {"cancelled", [] { throw DE(DE::ERR_CANCELLED, "USB data transfer was canceled"); }, PavixErrTransferCanceled,
         PavixErrExecution},
        {"command failed", [] { throw DE(DE::ERR_COMMAND_FAILED, "no"); }, PavixErrExecution, PavixErrExecution},
        {"runtime_error", [] { throw std::runtime_error("odd"); }, PavixErrExecution, PavixErrExecution},
        {"not a std::exception", [] { throw 42; }, PavixErrExecution, PavixErrExecution},
    };
    for (const auto& t : thrown) {
        // The bridge hook spares "append" so a transaction can be built and the throw happens at
        // execution; the UART hook throws on every call. Both capture t by reference and are
        // replaced each round.
        bridge->fault = [&](const std::string& op) {
            if (op != "append") t.raise();
        };
        uart->fault = [&](const std::string&) { t.raise(); };
        EXPECT_EQ(p->i2cDataTransfer(0x50, 0x3, 2, nullptr, 0, buf, 3, 0), t.transfer) << t.what;
        EXPECT_EQ(p->i2cDataTransfer(0x50, 0x2, 0, buf, 2, buf, 3, 0), t.transfer) << t.what;
        EXPECT_EQ(p->spiDataTransfer(0x3, buf, buf, 2, 0), t.transfer) << t.what;
        // Parameter getters and setters and uartWrite map any exception, a timeout included, to
        // PavixErrExecution.
        EXPECT_EQ(p->getI2cParam(PavixI2cCurrentFreq, text, 16, 0), PavixErrExecution) << t.what;
        EXPECT_EQ(p->setI2cParam(PavixI2cRestartMaster, 0, 0), PavixErrExecution) << t.what;
        EXPECT_EQ(p->setSpiParam(PavixSpiSetMode, 1, 0), PavixErrExecution) << t.what;
        EXPECT_EQ(p->uartWrite(buf, 2), PavixErrExecution) << t.what;
        // uartRead keeps a timeout as PavixErrAbortedByTimeout and maps everything else, a cancel
        // included, to PavixErrExecution.
        EXPECT_EQ(p->uartRead(buf, 2, 10), t.transfer == PavixErrAbortedByTimeout ? t.transfer : PavixErrExecution)
            << t.what;
        // A new start succeeds each round because the previous failed execution ended the
        // transaction.
        ASSERT_EQ(p->i2cStartMultipleTransaction(0), PavixOk) << t.what;
        ASSERT_EQ(p->i2cAppendCommand(0x50, 0x3, nullptr, 2), PavixOk) << t.what;
        // Execution maps a cancel to PavixErrExecution, unlike a transfer, which reports
        // PavixErrTransferCanceled.
        EXPECT_EQ(p->i2cExecuteCommands(), t.execute) << t.what;
        EXPECT_EQ(p->getI2cParam(PavixI2cTransactionState, text, 16, 0), 2) << t.what;
        EXPECT_STREQ(text, "0") << t.what;  // a failed execution ends the transaction
    }
    // Cleared so the calls below run without the last row's exception.
    bridge->fault = nullptr;
    uart->fault = nullptr;
    EXPECT_TRUE(log.hasText("Could not execute multiple i2c transaction")) << "logged";
    // A bridge that cannot cancel.
    bridge->cancelThrows = true;
    // A cancel that throws maps to PavixErrExecution and logs the exception's text.
    EXPECT_EQ(p->cancelTransfer(), PavixErrExecution);
    EXPECT_TRUE(log.hasLine("Error: Error =  cannot cancel\r\n"));
    bridge->cancelThrows = false;
    EXPECT_EQ(p->cancelTransfer(), PavixOk);
    // Both attempts reached the bridge: the scripted cancel counts before it throws.
    EXPECT_EQ(bridge->cancels.load(), 2);
    // An append that throws ends the transaction.
    ASSERT_EQ(p->i2cStartMultipleTransaction(0), PavixOk);
    // Only appends throw now; the failed append also ends the transaction, so the state reads "0"
    // (2 with the terminator).
    bridge->fault = [](const std::string& op) {
        if (op == "append") throw DE(DE::ERR_BUFFER_SIZE, "Data buffer is too big to fit into i2c transaction buffer");
    };
    EXPECT_EQ(p->i2cAppendCommand(0x50, 0x3, nullptr, 2), PavixErrExecution);
    EXPECT_TRUE(log.hasLine("Error: Could not append i2c command, Error = Data buffer is too big to fit into i2c "
                            "transaction buffer\r\n"));
    EXPECT_EQ(p->getI2cParam(PavixI2cTransactionState, text, 16, 0), 2);
    EXPECT_STREQ(text, "0");
}

// ---- UART ---------------------------------------------------------------------------------

TEST_F(DataOpsFake, UartSettingsCheckTheirRangeBeforeTheCall) {
    Pavix* p = openWith({IT::IF_UART});
    // 264 is 8 once narrowed to unsigned char; its refusal shows the range is checked on the full
    // value, and the 4 cast in as a selector is outside the table.
    struct {
        PavixUartSetParams param;
        unsigned int value;
        int expected;
        const char* call;  // what reaches the UART ("" for nothing)
    } cases[] = {
        {PavixUartStopBits, 3, PavixErrInvalidArgument, ""},
        {PavixUartParity, 3, PavixErrInvalidArgument, ""},
        {PavixUartDataBits, 264, PavixErrInvalidArgument, ""},  // not 8
        {static_cast<PavixUartSetParams>(4), 1, PavixErrInvalidArgument, ""},
        {PavixUartBaudRate, 115200, PavixOk, "baud 115200"},
        {PavixUartStopBits, 2, PavixOk, "stop 2"},
        {PavixUartParity, 0, PavixOk, "parity 0"},
        {PavixUartDataBits, 7, PavixOk, "bits 7"},
    };
    // Whether a call reached the UART is seen from the call log's size before and after each
    // setting.
    for (const auto& c : cases) {
        const size_t before = uart->calls().size();
        EXPECT_EQ(p->setUartParam(c.param, c.value), c.expected) << c.param << " " << c.value;
        const auto calls = uart->calls();
        if (*c.call) {
            ASSERT_EQ(calls.size(), before + 1);
            EXPECT_EQ(calls.back(), c.call);
        } else {
            EXPECT_EQ(calls.size(), before) << c.param << " " << c.value;
        }
    }
    // The hook throws after the call is logged, so baud 7 reaches the UART, and
    // ERR_UNSUPPORTED_VALUE maps to PavixErrUnsupportedValue.
    uart->fault = [](const std::string&) { throw DE(DE::ERR_UNSUPPORTED_VALUE, "no such speed"); };
    EXPECT_EQ(p->setUartParam(PavixUartBaudRate, 7), PavixErrUnsupportedValue);
}

TEST_F(DataOpsFake, UartReadNeverWritesPastTheBuffer) {
    Pavix* p = openWith({IT::IF_UART});
    unsigned char buf[8];
    std::memset(buf, 0xEE, sizeof buf);
    uart->readReports = 100;  // more than it was given room for
    // The bridge fills the 4 bytes it was handed with 0x42 and reports 100; the result is capped
    // at 4 and bytes 4 to 7 keep their 0xEE fill.
    EXPECT_EQ(p->uartRead(buf, 4, 10), 4);
    EXPECT_EQ(bytes(buf, buf + 8), (bytes{0x42, 0x42, 0x42, 0x42, 0xEE, 0xEE, 0xEE, 0xEE}));
    uart->readReports = 3;
    // A single-packet read returns the reported 3, within the 8-byte room.
    EXPECT_EQ(p->uartReadSinglePacket(buf, 8, 10), 3);
    // A null buffer and an empty write are refused; a write of 3 reaches the UART as a 3-byte
    // vector.
    EXPECT_EQ(p->uartRead(nullptr, 8, 10), PavixErrInvalidArgument);
    EXPECT_EQ(p->uartWrite(buf, 0), PavixErrInvalidArgument);
    EXPECT_EQ(p->uartWrite(buf, 3), PavixOk);
    EXPECT_EQ(uart->calls().back(), "write 3");
}

// Callback target that copies count bytes from data for each packet and records the user pointer
// it was passed.
struct received {
    std::vector<bytes> packets;
    std::vector<void*> users;
    static void on(const unsigned char* data, unsigned int count, void* user) {
        auto* self = static_cast<received*>(user);
        self->packets.emplace_back(data, data + count);
        self->users.push_back(user);
    }
};

TEST_F(DataOpsFake, AsynchronousReception) {
    Pavix* p = openWith({IT::IF_UART});
    received r;
    unsigned char buf[8] = {0};
    // Reception into nothing: refused, nothing started.
    EXPECT_EQ(p->uartReadAsync(received::on, nullptr, 8, &r), PavixErrInvalidArgument);
    EXPECT_EQ(p->uartReadAsync(received::on, buf, 0, &r), PavixErrInvalidArgument);
    EXPECT_FALSE(uart->receiving());

    // The UART gets an 8-byte vector; arrivals below call received::on with &r.
    ASSERT_EQ(p->uartReadAsync(received::on, buf, 8, &r), PavixOk);
    EXPECT_EQ(uart->calls().back(), "readAsync 8");
    uart->deliver({'a', 'b', 'c'}, 3);
    uart->deliver({'x'}, 100);  // a count past the buffer reaches the client as the buffer
    ASSERT_EQ(r.packets.size(), 2u);
    EXPECT_EQ(r.packets[0], (bytes{'a', 'b', 'c'}));
    // The count of 100 reaches the client as the buffer's 8 bytes.
    EXPECT_EQ(r.packets[1].size(), 8u);

    // While reception runs, a call without a buffer is refused and reception goes on.
    EXPECT_EQ(p->uartReadAsync(nullptr, nullptr, 0, nullptr), PavixErrInvalidArgument);
    EXPECT_TRUE(uart->receiving());
    uart->deliver({'d'}, 1);
    EXPECT_EQ(r.packets.size(), 3u);

    // A second start stops the first before it starts again.
    received r2;
    // Starting again with a 4-byte buffer logs stopAsyncRead then readAsync 4, and
    // startsWhileReceiving stays 0; later arrivals reach r2, not r.
    ASSERT_EQ(p->uartReadAsync(received::on, buf, 4, &r2), PavixOk);
    EXPECT_EQ(uart->startsWhileReceiving, 0);
    const auto calls = uart->calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "stopAsyncRead");
    EXPECT_EQ(calls.back(), "readAsync 4");
    uart->deliver({'e'}, 1);
    EXPECT_EQ(r.packets.size(), 3u);
    EXPECT_EQ(r2.packets.size(), 1u);

    // Stop (with a buffer, as reception runs), then nothing more reaches the client.
    ASSERT_EQ(p->uartReadAsync(nullptr, buf, 1, nullptr), PavixOk);
    EXPECT_FALSE(uart->receiving());
    uart->deliver({'f'}, 1);
    EXPECT_EQ(r2.packets.size(), 1u);
    EXPECT_EQ(p->uartReadAsync(nullptr, nullptr, 0, nullptr), PavixOk);  // nothing runs: accepted

    // Closing the device ends reception.
    ASSERT_EQ(p->uartReadAsync(received::on, buf, 8, &r2), PavixOk);
    // closeDevice() stops the reception started just before, and afterwards the device counts as
    // not opened.
    p->closeDevice();
    EXPECT_FALSE(uart->receiving());
    EXPECT_EQ(p->uartReadAsync(received::on, buf, 8, &r2), PavixErrDeviceNotOpened);
}

}  // namespace
