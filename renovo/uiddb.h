#pragma once
// The updater's unique-ID database: kit name -> image rows and hardware version, read from an
// XML file validated against its schema. Not thread-safe; one reader at a time per process
// (the Xerces platform start and end are process-wide).
#include <xercesc/util/XercesDefs.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

XERCES_CPP_NAMESPACE_BEGIN
class XercesDOMParser;
class DOMDocument;
class DOMElement;
XERCES_CPP_NAMESPACE_END

namespace morvane::updater {

class uiddb {
public:
    static const std::string DeviceDBElemName;
    static const std::string UidsElemName;
    static const std::string UidSetElemName;
    static const std::string UidClearElemName;
    static const std::string UidElemName;
    static const XMLCh MajorAttrName[];
    static const XMLCh MinorAttrName[];
    static const XMLCh IdAttrName[];
    static const XMLCh ValueAttrName[];
    static const XMLCh HwIdAttrName[];

    // Throws std::runtime_error with the texts the updater shows after "Error: ".
    uiddb(const std::string& xmlFile, const std::string& xsdFile);
    virtual ~uiddb();
    uiddb(const uiddb&) = delete;
    uiddb& operator=(const uiddb&) = delete;

    std::vector<std::string> getUidSetList() const;
    std::vector<std::string> getUidClearList() const;
    bool isUidSetExist(std::string id) const;
    bool isUidClearExist(std::string id) const;
    std::string getValueOfUidSet(std::string id) const;
    std::string getValueOfUidClear(std::string id) const;
    int getHwidOfUidSet(std::string id) const;
    int getHwidOfUidClear(std::string id) const;

    // strtoul in base 0 ("0x" hex, leading-zero octal, decimal); the empty text is 0.
    static uint16_t toUInt16(const std::string& text);
    static uint16_t toUInt16(const XMLCh* text);
    static std::string toString(const XMLCh* text);

private:
    struct uid_entry {
        std::string value;
        uint16_t hwid = 0;
    };
    using uid_map = std::map<std::string, uid_entry>;

    // Starts the Xerces platform and ends it when the database goes, also when the
    // constructor throws after the start.
    struct xerces_platform {
        xerces_platform();
        ~xerces_platform();
        xerces_platform(const xerces_platform&) = delete;
        xerces_platform& operator=(const xerces_platform&) = delete;
    };

    std::shared_ptr<xercesc::XercesDOMParser> readXMLFile(const std::string& xmlFile, const std::string& xsdFile);
    void extractDatabase(xercesc::DOMDocument* doc);
    static xercesc::DOMElement* getDBNode(xercesc::DOMElement* element, const std::string& name);
    static void extractUidList(xercesc::DOMElement* list, uid_map& into);
    static std::vector<std::string> keys(const uid_map& map);

    xerces_platform m_platform;  // first member: outlives everything parsed
    uid_map m_set;
    uid_map m_clear;
};

}  // namespace morvane::updater
