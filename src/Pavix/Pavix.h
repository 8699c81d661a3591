#pragma once

// The client-visible interface of libpavix.
//
// A client obtains one object from createPavix() and talks to it only through the virtual
// operations of Pavix. The order of those operations is the library's binary interface:
// never reorder, insert or remove one. Every operation returns a PavixErrorCode (or a count)
// and lets no exception out; the one exception is setLogCallback() with an invalid level,
// which throws std::domain_error after installing the sinks.
//
// Threads: one object is used from one client thread at a time; cancelTransfer() alone may
// come from another thread. Connect callbacks run on the thread that scans for devices
// (the client's during initialize(), the hot-plug thread otherwise).

#include "export.h"  // beside this header, in the source tree and where it is installed

// Device-family mask of initialize(); 0 admits every family.
enum PavixDevices : unsigned int {
    PavixDevAll = 0x0,
    PavixDevCmsisDap = 0x1,
    PavixDevTallvex = 0x2,        // second- and third-generation probes
    PavixDevTallvex2 = 0x4,
    PavixDevTallvex3 = 0x8,
    PavixDevUsbUart = 0x10,
    PavixDevJLink = 0x20,
    PavixDevSelvoWiFi = 0x40,
    PavixDevSelvoBT = 0x80,
    PavixDevTallvex3WithUart = 0x1000,  // 0x8 | 0x10 plus pairing of the probe with its USB-UART
};

// Same values as the log manager's message types.
enum PavixLogLevel {
    PavixLogNone = 0,
    PavixLogDebug = 1,
    PavixLogInfo = 2,
    PavixLogPlain = 3,
    PavixLogTrace = 4,
    PavixLogWarning = 5,
    PavixLogError = 6,
};

enum PavixErrorCode {
    PavixWarnFwUpgradeRecommended = 1,
    PavixOk = 0,
    PavixErrNoMemory = -1,
    PavixErrExecution = -2,
    PavixErrInvalidArgument = -3,
    PavixErrUnsupportedValue = -4,
    PavixErrDeviceNotFound = -5,
    PavixErrUnsupportedInterfaceNumber = -6,
    PavixErrDeviceNotOpened = -7,
    PavixErrNoPowerMonitor = -8,
    PavixErrNoPowerControl = -9,
    PavixErrNoSwd = -10,
    PavixErrNoSpi = -11,
    PavixErrNoI2c = -12,
    PavixErrNotSupported = -13,
    PavixErrBufferTooSmall = -14,
    PavixErrDeviceBusy = -15,
    PavixErrNotInitialized = -16,
    PavixErrTimeout = -17,
    PavixErrFwUpdateForbidden = -18,
    PavixErrAccessDenied = -19,
    PavixErrNoJtag = -20,
    PavixErrNoUart = -21,
    PavixErrAbortedByTimeout = -22,
    PavixErrFwUpgradeRequired = -23,
    PavixErrRestartRequired = -24,
    PavixErrSetVoltageFailed = -25,
    PavixErrNoUsb = -26,
    PavixErrTransferCanceled = -27,
};

struct PavixProps {
    const char* baseDirectory;  // null keeps the default "firmware" directory beside the program
    bool exclusiveHidAccess;
};

// Public device record. The library allocates it and frees it in releaseDeviceList() (or, for
// records handed to the connect callback, right after the callback returns).
struct PavixDevice {
    const char* name;
    const char* shortHardwareId;
    unsigned short pid;
    unsigned short vid;
    const char* serialNumber;
    const char* product;
    const char* manufacturer;
    const char* location;
    const char* familyName;
    const char* kits;
    const char* hostProtocol;
    int operationSpeed;
};

// Properties of the opened device, from getDeviceProps(); freed by releaseDeviceProps().
struct PavixDeviceProps : PavixDevice {
    unsigned char interfaceCount;
    const char* interfaces;
    unsigned int fwMajor;
    unsigned int fwMinor;
    unsigned int fwPatch;
    unsigned int hwVersion;
    unsigned int protMajor;
    unsigned int protMinor;
    const char* detectedKits;
};

#define PavixIfacePowCtrlName "power_control"
#define PavixIfacePowMonName "power_monitor"
#define PavixIfaceI2CName "i2c"
#define PavixIfaceSPIName "spi"
#define PavixIfaceSWDName "swd"
#define PavixIfaceJTAGName "jtag"
#define PavixIfaceUARTName "uart"
#define PavixIfaceUSBName "usb"

// Selectors of the parameter operations. Int-sized with every int value representable: a
// selector outside a table is answered with -3, never undefined.
enum PavixGetParams : int {
    PavixParamTl3FwVersion = 0,
};

enum PavixPowerMonitorGetParams : int {
    PavixPowMonCanMeasureVoltage = 0,
};

enum PavixPowerControlGetParams : int {
    PavixPowCtrlIsOnOffSupported = 0,
    PavixPowCtrlIsVoltControlSupported = 1,
    PavixPowCtrlIsContinuous = 2,
    PavixPowCtrlMinimumVoltage = 3,
    PavixPowCtrlMaximumVoltage = 4,
    PavixPowCtrlLastSetVoltage = 5,
    PavixPowCtrlVoltages = 6,
    PavixPowCtrlIsPoweredByThisInterface = 7,
};

enum PavixI2cGetParams : int {
    PavixI2cFreqs = 0,
    PavixI2cCurrentFreq = 1,
    PavixI2cMultipleTransactionSupported = 2,
    PavixI2cMaxCommandSize = 3,
    PavixI2cTransactionState = 4,
    PavixI2cHasAppendedCommands = 5,
    PavixI2cCanAppendCommand = 6,
};

enum PavixI2cSetParams : int {
    PavixI2cSetFreq = 0,
    PavixI2cRestartMaster = 1,
};

enum PavixSpiGetParams : int {
    PavixSpiFreqs = 0,
    PavixSpiCurrentFreq = 1,
    PavixSpiMode = 2,
    PavixSpiBitOrder = 3,
    PavixSpiIsFreqPredefined = 4,
};

enum PavixSpiSetParams : int {
    PavixSpiSetFreq = 0,
    PavixSpiSetMode = 1,
    PavixSpiSetBitOrder = 2,
    PavixSpiSetSS = 3,
};

enum PavixSWDJtagGetParams : int {
    PavixSwdJtagFreqs = 0,
    PavixSwdJtagModes = 1,
};

enum PavixUartSetParams : int {
    PavixUartBaudRate = 0,
    PavixUartStopBits = 1,
    PavixUartParity = 2,
    PavixUartDataBits = 3,
};

enum PavixI2cMultipleTransactionState {
    PavixI2cTransactionNotStarted = 0,
    PavixI2cTransactionStarted = 1,
    PavixI2cTransactionExecuted = 2,
};

// Stored in 8 bits.
enum PavixTallvexModeSwitch : unsigned char {
    PavixModeBootloader = 0,
    PavixModeBulk = 1,
    PavixModeHid = 2,
    PavixModeDapLink = 3,
};

// A probe arrived (`arrived` true) or left. Runs on the scanning thread (the client's inside
// initialize() and calls that rescan, the hot-plug thread otherwise) with the library's lock
// held: copy what is needed from `device` (freed after the return); do not call into the
// object from here.
typedef void (*PavixConnectCallback)(PavixDevice* device, bool arrived, void* userData);
typedef void (*PavixLogCallback)(const char* line, PavixLogLevel level, void* userData);
typedef void (*PavixUartReceiveCallback)(const unsigned char* data, unsigned int size, void* userData);

// Status codes: every operation that returns int gives PavixOk (0) or more on success and
// one of PavixErrorCode below 0 on failure; getErrorDescription() has the text. Codes every
// device operation shares: -16 before initialize(), -7 no device open, -6 an interface number
// other than 0, -3 a null or too small argument, -2 the probe or the host failed (the log
// callback has the details). Thread: "client" means the one client thread that uses the
// object at a time (see the top of this file).
class PAVIX_EXPORT Pavix {
public:
    // Closes the open device and shuts the library down, like exit(). Client thread; never
    // from a connect or log callback.
    virtual ~Pavix() {}
    // Starts device discovery for the families in `devices` (PavixDevices bits, 0 = all);
    // `props` may be null. Connect callbacks for the probes present run before it returns.
    // 0; -13 already initialized; -3 no known family bit (may be called again); -2 the
    // hardware could not be set up (the object still counts as initialized). Client thread.
    virtual int initialize(unsigned int devices, PavixProps* props) = 0;
    // Closes the device, shuts down and deletes the object: the pointer is invalid after
    // it (never delete it as well). 0. Client thread; never from a callback.
    virtual int exit() = 0;
    // The library's version. 0; -16 (outputs untouched). Any thread.
    virtual int getVersion(unsigned int& major, unsigned int& minor, unsigned int& patch,
                           unsigned int& build) = 0;
    // The text of a status code, or null for a code that is not one. Any thread.
    virtual const char* getErrorDescription(int code) = 0;
    // Installs (or with null removes) the connect callback; see PavixConnectCallback. Client.
    virtual void setConnectCallback(PavixConnectCallback callback, void* userData) = 0;
    // Installs (null: removes) the log callback and the most verbose level it receives.
    // Throws std::domain_error for a level outside 1..6 (after installing the callback).
    // Client thread; the callback then runs on whichever thread logs.
    virtual void setLogCallback(PavixLogCallback callback, void* userData, PavixLogLevel level) = 0;
    // The connected probes: the count (>= 0); with a non-null `list`, also an array the
    // client gives back with releaseDeviceList(). -16; -1 a record could not be built. Client.
    virtual int getDeviceList(PavixDevice*** list) = 0;
    // Frees an array from getDeviceList(). 0. Client.
    virtual int releaseDeviceList(PavixDevice** list) = 0;
    // Opens the probe of that name (as listed), closing any open one first, and takes its
    // host-wide lock. 0; +1 opened, a firmware upgrade is recommended; -23 opened, only
    // upgradeFw() works until the firmware is upgraded; -5 no such probe; -15 held by another
    // process, user or object; -19 the host refused access (a Warning line names the device
    // node and the udev rules file); -24 driver problem; -16; -2. Client thread.
    virtual int openDevice(const char* name) = 0;
    // Closes the open device and releases its lock; nothing open is fine. Client thread (the
    // library also closes a device that is unplugged).
    virtual void closeDevice() = 0;
    // Properties of the open device, freed with releaseDeviceProps(). 0; -3; -16; -7. Client.
    virtual int getDeviceProps(PavixDeviceProps** props) = 0;
    // Frees a record from getDeviceProps(). 0; -3. Client.
    virtual int releaseDeviceProps(PavixDeviceProps* props) = 0;

    // Parameters. get*Param write their value as text into `buffer` (`size` bytes with the
    // terminating zero): 0; -14 buffer too small; -3 null buffer or a selector outside its
    // enumeration; -16; -7; -6; the interface's own code when the probe lacks it (-8 power
    // monitor, -9 power control, -12 I2C, -11 SPI, -10 SWD, -20 JTAG, -21 UART); -4 a value
    // the probe does not offer (set*Param); -2. Client thread.
    virtual int getPavixParam(PavixGetParams param, char* buffer, unsigned int size) = 0;
    virtual int getPowerMonitorParam(PavixPowerMonitorGetParams param, char* buffer,
                                     unsigned int size, unsigned char iface) = 0;
    virtual int getPowerControlParam(PavixPowerControlGetParams param, char* buffer,
                                     unsigned int size, unsigned char iface) = 0;
    virtual int getI2cParam(PavixI2cGetParams param, char* buffer, unsigned int size,
                            unsigned char iface) = 0;
    virtual int setI2cParam(PavixI2cSetParams param, unsigned int value, unsigned char iface) = 0;
    virtual int getSpiParam(PavixSpiGetParams param, char* buffer, unsigned int size,
                            unsigned char iface) = 0;
    virtual int setSpiParam(PavixSpiSetParams param, unsigned int value, unsigned char iface) = 0;
    virtual int getSwdParam(PavixSWDJtagGetParams param, char* buffer, unsigned int size,
                            unsigned char iface) = 0;
    virtual int getJtagParam(PavixSWDJtagGetParams param, char* buffer, unsigned int size,
                             unsigned char iface) = 0;

    // Target power, interface 0 only. Checked in this order: -16, -6, -7, then -8 (no power
    // monitor) or -9 (no power control). getVoltage: 0 and the millivolts; -13 the probe
    // cannot measure. setVoltage: 0; -4 a voltage the probe does not offer; -25 the probe
    // refused. powerOn: 0. Each may also give -2. Client thread.
    virtual int getVoltage(int* millivolts, unsigned char iface) = 0;
    virtual int setVoltage(unsigned int millivolts, unsigned char iface) = 0;
    virtual int powerOn(bool on, unsigned char iface) = 0;
    // Writes firmware to the open device: "Upgarde"/"Downgrade" select the images the device
    // database names, anything else is a file or an in-memory image. 0 or more; -18 not
    // allowed for this device; -24 restart required; -16; -7; -2. Client thread; blocks until
    // the probe is back.
    virtual int upgradeFw(const char* file) = 0;
    // One I2C transfer (flags: 0x1 read, 0x2 start, 0x4 repeated start, 0x8 stop). `out`
    // receives the address acknowledge (1/0) in its first byte, then the bytes read (exactly
    // readCount + 1 bytes for a read) or one acknowledge per byte written. 0; -12 no I2C/SPI;
    // -3; -6; -22 timed out; -27 cancelled by cancelTransfer(); -16; -7; -2. Client thread.
    virtual int i2cDataTransfer(unsigned char address, unsigned char flags,
                                unsigned int readCount, const unsigned char* writeData,
                                unsigned int writeCount, unsigned char* out,
                                unsigned int outSize, unsigned char iface) = 0;
    // One SPI transfer of `size` bytes each way (flags: 0x1 first part, 0x2 last part of a
    // select-line transaction). 0; -11 no I2C/SPI; -3; -6; -22; -27; -16; -7; -2. Client.
    virtual int spiDataTransfer(unsigned char flags, const unsigned char* writeData,
                                unsigned char* readData, unsigned int size,
                                unsigned char iface) = 0;
    // UART of the open device. uartWrite: 0. uartRead/uartReadSinglePacket: the number of
    // bytes received (0 when none came within timeoutMs). uartReadAsync: 0; a null callback
    // stops reception. Codes: -21 no UART; -3; -22; -16; -7; -2. Client thread; the async
    // callback runs on the library's reception thread and must not call into this object.
    virtual int uartWrite(const unsigned char* data, unsigned int size) = 0;
    virtual int uartRead(unsigned char* data, unsigned int size, unsigned int timeoutMs) = 0;
    virtual int uartReadSinglePacket(unsigned char* data, unsigned int size,
                                     unsigned int timeoutMs) = 0;
    virtual int uartReadAsync(PavixUartReceiveCallback callback, unsigned char* buffer,
                              unsigned int size, void* userData) = 0;
    // Sets a UART line parameter. 0; -21; -4 a value the port does not take; -16; -7; -2.
    virtual int setUartParam(PavixUartSetParams param, unsigned int value) = 0;
    // Sends bytes given as hexadecimal text (optional "0x") over the USB bridge. 0; -26 no
    // USB bridge; -3 not hexadecimal or empty; -16; -7; -2. Client thread.
    virtual int usbWrite(const char* hex, unsigned int length) = 0;
    // Switches a third-generation probe's mode and waits until it is back under its new
    // identity. 0 or more; -13 the probe cannot switch; -3 unknown mode; -16; -7; -2. Client.
    virtual int modeSwitch(PavixTallvexModeSwitch mode) = 0;
    // Buffered multi-command I2C transaction: start, append commands, execute, read each
    // command's response, stop. Start/stop: 0; -12 no I2C; -6; -2 already started (start).
    // Append: 0; -1 no room left in the probe's buffer; -3 empty command; -2 not started.
    // Execute: the number of commands executed; -22; -2 not started or already executed.
    // GetCmdResponse: the number of bytes copied; -3 bad index or buffer; -2 not executed.
    // All: -16; -7. Client thread.
    virtual int i2cStartMultipleTransaction(unsigned char iface) = 0;
    virtual int i2cStopMultipleTransaction() = 0;
    virtual int i2cAppendCommand(unsigned char address, unsigned char flags,
                                 const unsigned char* data, unsigned int size) = 0;
    virtual int i2cExecuteCommands() = 0;
    virtual int i2cGetCmdResponse(unsigned int index, unsigned char* buffer,
                                  unsigned int size) = 0;
    // Cancels a running I2C or SPI transfer, which then returns -27. 0; -12 no I2C/SPI; -16;
    // -7. The one operation another thread may call while the client thread is inside a
    // transfer.
    virtual int cancelTransfer() = 0;
};

// Creates a library object (null when out of memory); end it with exit() or delete, not both.
// Any thread; objects are independent, but one probe is opened by one object at a time.
extern "C" PAVIX_EXPORT Pavix* createPavix();
