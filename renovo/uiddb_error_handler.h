#pragma once
// Collects the parser's messages for one database file as text lines, in the order they came.
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/util/XercesDefs.hpp>

#include <sstream>
#include <string>

namespace morvane::updater {

class uiddb_error_handler : public xercesc::ErrorHandler {
public:
    // `file` is the caller's string and must outlive the handler.
    explicit uiddb_error_handler(const std::string& file);
    ~uiddb_error_handler() override;

    void warning(const xercesc::SAXParseException& exc) override;
    void error(const xercesc::SAXParseException& exc) override;
    void fatalError(const xercesc::SAXParseException& exc) override;
    void resetErrors() override;

    void summarize() {}
    std::string getSummarizeMsg() const { return m_messages.str(); }
    int getWarningCount() const { return m_warnings; }
    int getErrorCount() const { return m_errors; }

    static std::string toString(const XMLCh* text);

private:
    void add(const char* kind, const xercesc::SAXParseException& exc);

    const std::string& m_file;
    std::ostringstream m_messages;
    int m_warnings = 0;
    int m_errors = 0;
};

}  // namespace morvane::updater
