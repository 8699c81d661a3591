/*
 * Implements the parser's error callbacks: each warning, error or fatal error appends a line like
 * "Error: uiddb.xml 12:5 <message>" to one stream, and warnings and errors are counted apart.
 */
#include "uiddb_error_handler.h"

#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/TransService.hpp>

namespace morvane::updater {

uiddb_error_handler::uiddb_error_handler(const std::string& file) : m_file(file) {}

uiddb_error_handler::~uiddb_error_handler() = default;

void uiddb_error_handler::add(const char* kind, const xercesc::SAXParseException& exc) {
    m_messages << kind << m_file << " " << exc.getLineNumber() << ":" << exc.getColumnNumber() << " "
               << toString(exc.getMessage()) << "\n";
}

void uiddb_error_handler::warning(const xercesc::SAXParseException& exc) {
    add("Warning: ", exc);
    ++m_warnings;
}

void uiddb_error_handler::error(const xercesc::SAXParseException& exc) {
    add("Error: ", exc);
    ++m_errors;
}

// Fatal errors share the error counter, so callers check just two counts.
void uiddb_error_handler::fatalError(const xercesc::SAXParseException& exc) {
    add("Fatal Error: ", exc);
    ++m_errors;
}

// Resets the counts but keeps the text already collected.
void uiddb_error_handler::resetErrors() {
    m_warnings = 0;
    m_errors = 0;
}

// Whole text, however long: a unique-ID value holds many image rows.
std::string uiddb_error_handler::toString(const XMLCh* text) {
    // Null and empty input both give an empty string without calling the transcoder.
    if (!text || !*text) return std::string();
    xercesc::TranscodeToStr utf8(text, "UTF-8");
    return std::string(reinterpret_cast<const char*>(utf8.str()), utf8.length());
}

}  // namespace morvane::updater
