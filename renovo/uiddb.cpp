/*
 * Loads the unique-ID database: the constructor starts Xerces through m_platform, readXMLFile
 * checks the schema on its own and then parses the XML file validated against it, and
 * extractDatabase copies every uid entry of the set and clear lists into two std::maps keyed by
 * id. The parser, its resolver, security manager and error handler live in one parse_session owned
 * through an aliasing shared_ptr, so the DOM stays valid until the copy is done and then goes.
 * Failures surface as std::runtime_error; the getters afterwards only read the maps, giving empty
 * text or -1 for an unknown id.
 */
#include "uiddb.h"

#include "uiddb_error_handler.h"

#include <boost/filesystem/operations.hpp>
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMException.hpp>
#include <xercesc/dom/DOMNode.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLEntityResolver.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLResourceIdentifier.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/validators/common/Grammar.hpp>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace morvane::updater {

using namespace xercesc;

const std::string uiddb::DeviceDBElemName = "uiddb";
const std::string uiddb::UidsElemName = "uids";
const std::string uiddb::UidSetElemName = "set";
const std::string uiddb::UidClearElemName = "clear";
const std::string uiddb::UidElemName = "uid";
const XMLCh uiddb::MajorAttrName[] = u"major";
const XMLCh uiddb::MinorAttrName[] = u"minor";
const XMLCh uiddb::IdAttrName[] = u"id";
const XMLCh uiddb::ValueAttrName[] = u"value";
const XMLCh uiddb::HwIdAttrName[] = u"hwid";

namespace {

// The database needs no entities; the limit only stops expansion bombs.
constexpr XMLSize_t EntityExpansionLimit = 1000;

// Text of the exception being handled, for the Xerces types that do not derive from
// std::exception. Call only inside a catch block.
std::string currentExceptionText() {
    // Rethrowing the active exception lets the catch clauses below sort it by type; outside a
    // catch block this would call std::terminate.
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (const DOMException& e) {
        return uiddb::toString(e.getMessage());
    } catch (const XMLException& e) {
        return uiddb::toString(e.getMessage());
    } catch (const SAXException& e) {
        return uiddb::toString(e.getMessage());
    } catch (const OutOfMemoryException&) {
        return "Out of memory";
    } catch (...) {
        return "Unknown error";
    }
}

// Lets the parser open the schema and nothing else: no external DTD, no external entity.
// A refused resource reads as an empty document, which fails the parse.
class schema_only_resolver : public XMLEntityResolver {
public:
    explicit schema_only_resolver(std::string schema) : m_schema(std::move(schema)) {}
    // Returning null for the schema's own system id lets Xerces open it the usual way; any other
    // id gets a zero-length buffer that does not own its bytes. The comparison is on exact text,
    // which is why readXMLFile passes a canonical path.
    InputSource* resolveEntity(XMLResourceIdentifier* id) override {
        if (id && uiddb::toString(id->getSystemId()) == m_schema) return nullptr;
        static const XMLByte empty[] = {0};
        return new MemBufInputSource(empty, 0, id ? id->getSystemId() : u"", false);
    }

private:
    std::string m_schema;
};

// The database has no use for a document type declaration; refusing it also keeps the
// scanner away from its DTD paths, which leak on some malformed declarations.
class no_dtd_parser : public XercesDOMParser {
public:
    no_dtd_parser() { getScanner()->setDisallowDTD(true); }
};

// Everything one parse needs, kept alive together; the parser is handed out through an
// aliasing pointer. Members are destroyed in reverse order, the parser first.
struct parse_session {
    // handler stores a reference to xmlFile, so that string must outlive the session; the uiddb
    // constructor's argument does, since the session ends with the constructor.
    parse_session(const std::string& schema, const std::string& xmlFile)
        : resolver(schema), handler(xmlFile) {}
    schema_only_resolver resolver;
    SecurityManager security;
    uiddb_error_handler handler;
    no_dtd_parser parser;
};

}  // namespace

// Throws std::runtime_error carrying the Xerces message when the platform cannot start; since
// m_platform is the first member, the maps are never built then.
uiddb::xerces_platform::xerces_platform() {
    try {
        XMLPlatformUtils::Initialize();
    } catch (...) {
        throw std::runtime_error("Xerces XML reader initialization failed - " + currentExceptionText());
    }
}

// Runs after the maps and any parser are gone, because m_platform is destroyed last.
uiddb::xerces_platform::~xerces_platform() {
    try {
        XMLPlatformUtils::Terminate();
    } catch (...) {
        // Nothing sensible is left to do while tearing down.
    }
}

std::string uiddb::toString(const XMLCh* text) { return uiddb_error_handler::toString(text); }

uint16_t uiddb::toUInt16(const XMLCh* text) { return toUInt16(toString(text)); }

// Examples: "0x1A2B" gives 6699, "010" gives 8, "" gives 0 because strtoul consumes nothing and
// the length is 0, "12z" throws the hex message, and "0x10000" or "-1" (which strtoul wraps to
// ULONG_MAX) throw the range message.
uint16_t uiddb::toUInt16(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // Cleared so that only an ERANGE from this call counts.
    errno = 0;
    const unsigned long value = std::strtoul(begin, &end, 0);
    // A NUL inside the text ends strtoul early; it is left over like any other character.
    if (static_cast<size_t>(end - begin) != text.size())
        throw std::runtime_error("expected 16 bit hex number, but got '" + text + "'");
    if (value > 0xFFFF || errno == ERANGE) throw std::runtime_error("value is greater than 0xFFFF");
    return static_cast<uint16_t>(value);
}

uiddb::uiddb(const std::string& xmlFile, const std::string& xsdFile) {
    std::shared_ptr<XercesDOMParser> parser;
    try {
        // readXMLFile's own runtime_error texts also get the "XML reader initialization failed - "
        // prefix, since catch(...) rethrows them through currentExceptionText.
        parser = readXMLFile(xmlFile, xsdFile);
    } catch (...) {
        throw std::runtime_error("XML reader initialization failed - " + currentExceptionText());
    }
    // The DOM belongs to the parser, so it must be read while parser, which keeps the whole
    // session alive, is still in scope.
    DOMDocument* doc = parser->getDocument();
    if (!doc) throw std::runtime_error("Cannot load the UID database file");
    try {
        extractDatabase(doc);
    } catch (const std::runtime_error&) {
        throw;
    } catch (...) {
        throw std::runtime_error(currentExceptionText());
    }
}

// The maps are cleared in the body; the Xerces platform is ended only afterwards, when m_platform
// is destroyed as the first-declared member.
uiddb::~uiddb() {
    m_set.clear();
    m_clear.clear();
}

std::shared_ptr<XercesDOMParser> uiddb::readXMLFile(const std::string& xmlFile, const std::string& xsdFile) {
    // Absolute, so the resolver recognises the schema however the parser names it.
    std::string schema;
    try {
        // canonical throws when the schema file does not exist, which becomes the schema error
        // below.
        schema = boost::filesystem::canonical(xsdFile).string();
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Error reading schema file - ") + e.what());
    }
    auto session = std::make_shared<parse_session>(schema, xmlFile);
    // Aliasing constructor: the pointer shows the parser but owns the whole session, so resolver,
    // security manager and handler live exactly as long as any copy.
    std::shared_ptr<XercesDOMParser> parser(session, &session->parser);
    // Set before loadGrammar, so the schema load runs with the same limit and resolver as the
    // later parse.
    session->security.setEntityExpansionLimit(EntityExpansionLimit);
    parser->setSecurityManager(&session->security);
    parser->setXMLEntityResolver(&session->resolver);

    {
        // Schema problems are counted against the schema file, not reported as the database's.
        uiddb_error_handler schemaHandler(xsdFile);
        parser->setErrorHandler(&schemaHandler);
        Grammar* grammar = nullptr;
        try {
            grammar = parser->loadGrammar(schema.c_str(), Grammar::SchemaGrammarType, false);
        } catch (...) {
            // The handler is unset on both paths because schemaHandler is a block local and the
            // parser must not keep a pointer to it past the block.
            parser->setErrorHandler(nullptr);
            throw std::runtime_error("Error reading schema file - " + currentExceptionText());
        }
        parser->setErrorHandler(nullptr);
        // Warnings fail the load just as errors do, both for the schema here and for the database
        // below.
        if (!grammar || schemaHandler.getErrorCount() > 0 || schemaHandler.getWarningCount() > 0)
            throw std::runtime_error("Error reading schema file - " + schemaHandler.getSummarizeMsg());
    }

    uiddb_error_handler& handler = session->handler;
    parser->setErrorHandler(&handler);
    // Val_Always with schema and namespaces on makes a database that does not match the schema a
    // validation error, which the handler counts.
    parser->setValidationScheme(XercesDOMParser::Val_Always);
    parser->setDoNamespaces(true);
    parser->setDoSchema(true);
    parser->setValidationSchemaFullChecking(true);
    // transcode allocates with the Xerces memory manager, so the deleter hands the text back
    // through XMLString::release when the function returns.
    std::unique_ptr<XMLCh[], void (*)(XMLCh*)> location(XMLString::transcode(schema.c_str()),
                                                        [](XMLCh* p) { XMLString::release(&p); });
    // Points the file's unqualified elements at the canonical schema path, the same text the
    // resolver lets through.
    parser->setExternalNoNamespaceSchemaLocation(location.get());

    try {
        parser->parse(xmlFile.c_str());
    } catch (...) {
        throw std::runtime_error("Error reading XML file - " + currentExceptionText());
    }
    if (handler.getWarningCount() > 0 || handler.getErrorCount() > 0)
        throw std::runtime_error(handler.getSummarizeMsg());
    return parser;
}

// Returns the first direct child element with the given name, or null; a null parent gives null,
// so extractDatabase can chain lookups without checks.
DOMElement* uiddb::getDBNode(DOMElement* element, const std::string& name) {
    if (!element) return nullptr;
    for (DOMNode* n = element->getFirstChild(); n; n = n->getNextSibling())
        if (n->getNodeType() == DOMNode::ELEMENT_NODE && toString(n->getNodeName()) == name)
            return static_cast<DOMElement*>(n);
    return nullptr;
}

void uiddb::extractUidList(DOMElement* list, uid_map& into) {
    // A list the schema let through without its element reads as empty.
    if (!list) return;
    for (DOMNode* n = list->getFirstChild(); n; n = n->getNextSibling()) {
        if (n->getNodeType() != DOMNode::ELEMENT_NODE || toString(n->getNodeName()) != UidElemName) continue;
        auto* uid = static_cast<DOMElement*>(n);
        uid_entry entry;
        entry.value = toString(uid->getAttribute(ValueAttrName));
        // A missing hwid attribute reads as empty text and so becomes 0; a malformed one throws
        // from toUInt16.
        entry.hwid = toUInt16(uid->getAttribute(HwIdAttrName));
        // A repeated id keeps the last entry, since the map slot is overwritten.
        into[toString(uid->getAttribute(IdAttrName))] = std::move(entry);
    }
}

// Every top-level element named uiddb is read into the same two maps; a missing or zero major
// attribute throws, and minor is not checked.
void uiddb::extractDatabase(DOMDocument* doc) {
    for (DOMNode* n = doc->getFirstChild(); n; n = n->getNextSibling()) {
        if (n->getNodeType() != DOMNode::ELEMENT_NODE || toString(n->getNodeName()) != DeviceDBElemName) continue;
        auto* root = static_cast<DOMElement*>(n);
        if (toUInt16(root->getAttribute(MajorAttrName)) == 0) throw std::runtime_error("Invalid database version");
        DOMElement* uids = getDBNode(root, UidsElemName);
        extractUidList(getDBNode(uids, UidSetElemName), m_set);
        extractUidList(getDBNode(uids, UidClearElemName), m_clear);
    }
}

// std::map keeps keys sorted, so the list comes out in ascending order of id.
std::vector<std::string> uiddb::keys(const uid_map& map) {
    std::vector<std::string> out;
    out.reserve(map.size());
    for (const auto& kv : map) out.push_back(kv.first);
    return out;
}

std::vector<std::string> uiddb::getUidSetList() const { return keys(m_set); }
std::vector<std::string> uiddb::getUidClearList() const { return keys(m_clear); }
bool uiddb::isUidSetExist(std::string id) const { return m_set.count(id) != 0; }
bool uiddb::isUidClearExist(std::string id) const { return m_clear.count(id) != 0; }

std::string uiddb::getValueOfUidSet(std::string id) const {
    auto it = m_set.find(id);
    return it == m_set.end() ? std::string() : it->second.value;
}

std::string uiddb::getValueOfUidClear(std::string id) const {
    auto it = m_clear.find(id);
    return it == m_clear.end() ? std::string() : it->second.value;
}

// -1 marks an unknown id, which a stored uint16_t never produces.
int uiddb::getHwidOfUidSet(std::string id) const {
    auto it = m_set.find(id);
    return it == m_set.end() ? -1 : it->second.hwid;
}

int uiddb::getHwidOfUidClear(std::string id) const {
    auto it = m_clear.find(id);
    return it == m_clear.end() ? -1 : it->second.hwid;
}

}  // namespace morvane::updater
