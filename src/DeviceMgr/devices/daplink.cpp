#include "DeviceMgr/devices/daplink.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/devices/supported_host_protocols.h"
#include "DeviceMgr/interfaces/dummy_swd_jtag_bridge_interface.h"
#include "DeviceMgr/interfaces/tallvex3_usb_bridge_interface.h"
#include "DeviceMgr/interfaces/transport_bulk.h"

#include <sstream>
#include <utility>

namespace morvane::devices {

using devicemgrapi::devmgr_exception;
using devicemgrapi::interface_desc;

namespace {

constexpr unsigned char OutEndpoint = 0x01, InEndpoint = 0x82;
constexpr unsigned char CmdModeSwitch = 0xA0, CmdGetVersion = 0xA1;
constexpr unsigned char ModeBootloader = 0x00;
// [A1, major, minor, build LE16, hardware version]
constexpr std::size_t VersionAnswerSize = 6;
constexpr unsigned int DapCapSwd = 0x01;
constexpr unsigned char DapInfoCapabilities = 0xF0, DapInfoFirmware = 0x04;

}  // namespace

const std::vector<unsigned int> daplink::m_swd_freqtable;

daplink::daplink(std::shared_ptr<usbdevice> dev, logger::logmgr& log, const std::shared_ptr<devicedb_config>& config,
                 const std::shared_ptr<devicedb>& db)
    : tallvex_upgrade(dev, "Morvane DAPLink Programming Device", log, config), m_db(db) {
    auto t = m_oper_tracer.trace("daplink");
    logHeader("daplink::daplink called");
    m_transport = std::make_shared<transport_bulk>(m_usbdevice, log, OutEndpoint, InEndpoint);
    takeIdentity();
    // The firmware names itself in its product string; the configuration name would not say DAPLink.
    setHardwareID(m_usbdevice->getProductStr() + "-" + m_usbdevice->getSerial());
    m_host_protocol = supported_host_protocols::bulk;
    m_cmsisdap = std::make_shared<cmsisdap>(m_transport, log);
    m_queried = false;
    m_reenum_by_bootldr = true;
}

daplink::~daplink() {
    logHeaderNoThrow("daplink::~daplink called");
    // A device dropped while open does not leave its USB object claimed.
    try {
        if (isOpen()) closeNoThrow();
    } catch (...) {
    }
    dropInterfaces();
}

void daplink::open() {
    auto t = m_oper_tracer.trace("open");
    logHeader("daplink::open called");
    openAndQuery(*m_transport, m_queried, [this] { queryHardware(); });
}

void daplink::close() {
    // Not under the device lock: the backend's close takes its manager's scan mutex, and a
    // rescan holding that may be closing this device from the hot-plug thread.
    m_usbdevice->close();
    logHeader("daplink::close called");
}

bool daplink::isOpen() { return m_transport->isOpen(); }

void daplink::queryHardware() {
    logHeader("daplink::queryHardware called");
    if (!m_cmsisdap)
        throw devmgr_exception(devmgr_exception::ERR_INVALID_REQUEST,
                               "DAPLink device was sent away by a mode switch and cannot be queried");

    std::string text;
    unsigned int caps = 0;
    m_cmsisdap->info(DapInfoCapabilities, text, caps);
    // SWD only: this firmware's JTAG is not offered, whatever the capabilities say.
    if (caps & DapCapSwd)
        addEntry(interface_desc(interface_desc::IF_SWD, 0, "DAPLink SWD bridge interface"),
                 interface_desc(interface_desc::IF_SWD, 0, "SWD Bridge interface"),
                 std::make_shared<dummy_swd_jtag_bridge_interface>(this, 0, m_swd_freqtable, false));
    unsigned int unused = 0;
    m_cmsisdap->info(DapInfoFirmware, text, unused);
    logHeader("CMSIS-DAP FW ver = " + text);

    addEntry(interface_desc(interface_desc::IF_USB, 0, "DAPLink USB Bridge interface"),
             interface_desc(interface_desc::IF_USB, 0, "DAPLink USB Bridge interface"),
             std::make_shared<tallvex3_usb_bridge_interface>(this, m_transport));

    // One packet each way, checked here: an answer of another command (a firmware without
    // this vendor command answers 0xFF) is refused at once rather than waited past.
    std::vector<unsigned char> version{CmdGetVersion};
    m_transport->transmitData(version, version);
    if (version.size() < VersionAnswerSize || version[0] != CmdGetVersion)
        throw devmgr_exception(devmgr_exception::ERR_COMMAND_FAILED,
                               "No SUCCESS response to 'Get version (0xA1)' command");
    m_fw_major = version[1];
    m_fw_minor = version[2];
    m_fw_build = version[3] | (version[4] << 8);
    m_hw_version = version[5];
    m_prot_major = 0;
    m_prot_minor = 0;
    std::ostringstream s;
    s << "Tallvex3: FW = " << m_fw_major << "." << m_fw_minor << " FW Build number = " << m_fw_build
      << " HW = " << m_hw_version;
    logHeader(s.str());

    m_queried = true;
    logHeader("daplink::queryHardware completed");
}

void daplink::bootloaderStart() {
    auto t = m_oper_tracer.trace("bootloaderStart");
    logHeader("DAPLink Enter Bootloader Command");
    leaveWith(m_cmsisdap, *m_transport, {CmdModeSwitch, ModeBootloader});
    logHeader("Tallvex bootloader has to be started");
}

void daplink::modeSwitch(unsigned char mode) {
    logHeaderNoThrow("daplink::modeSwitch enter");
    leaveWith(m_cmsisdap, *m_transport, {CmdModeSwitch, mode});
    logHeaderNoThrow("daplink::modeSwitch exit");
}

bool daplink::upgradeFirmware(const char*) {
    auto t = m_oper_tracer.trace("upgradeFirmware");
    return handOverToBootloader("daplink", [this] { bootloaderStart(); });
}

}  // namespace morvane::devices
