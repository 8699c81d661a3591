/*
 * Builds log lines one thread at a time and delivers each to the sink registered for its message
 * type. A header (operator<< with a logmsg) resets the calling thread's record and writes its
 * prefix; later pieces append to that record's text, with numbers in the thread's hex or decimal
 * mode. The end and flush tokens take the text out, reset the record and, when the type has a sink
 * and the message passes the level and module filters, call the sink under the lock. Sink,
 * threshold and module lists live in one entry per type, and an atomic bit mask mirrors which
 * types have a sink so accepts can answer early without locking.
 */
#include "Logger/logmgr.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <type_traits>

namespace morvane::logger {

namespace {

// Gives the word that opens a header; Plain gets none, and operator<< also leaves out the ": "
// after a Plain header.
const char* typeWord(logmsg::msgtype type) {
    switch (type) {
    case logmsg::msgtype::None: return "None";
    case logmsg::msgtype::Debug: return "Debug";
    case logmsg::msgtype::Info: return "Info";
    case logmsg::msgtype::Plain: return "";
    case logmsg::msgtype::Trace: return "Trace";
    case logmsg::msgtype::Warning: return "Warning";
    case logmsg::msgtype::Error: return "Error";
    }
    return "";
}

void checkType(logmsg::msgtype type) {
    const int t = static_cast<int>(type);
    // Accepts Debug through Error; None (0) and any value outside the enum throw.
    if (t < 1 || t > 6) throw std::domain_error("Invalid message type to setLevel method");
}

template <typename T>
void appendNumber(std::string& out, T value, bool hex) {
    char buf[32];
    std::to_chars_result r;
    if (hex) {
        // Hexadecimal shows the two's-complement bits, as a stream in hex mode does.
        r = std::to_chars(buf, buf + sizeof buf, static_cast<std::make_unsigned_t<T>>(value), 16);
    } else {
        r = std::to_chars(buf, buf + sizeof buf, value);
    }
    // Only the characters written are appended; 32 bytes hold any 64-bit value in decimal or hex,
    // e.g. an int of -1 in hex gives ffffffff.
    out.append(buf, r.ptr);
}

}  // namespace

logmsg::logmsg(const char* module, msgtype type, int level)
    : m_module(module ? module : ""), m_type(type), m_level(level) {}

logmsg::logmsg(const std::string& module, msgtype type, int level)
    : m_module(module), m_type(type), m_level(level) {}

logmgr::~logmgr() = default;

// operator[] creates a default record (type None, decimal mode) the first time a thread sends a
// header; callers hold m_mutex.
logmgr::thread_specific_data& logmgr::recordOf(std::thread::id id) {
    return m_data[id];
}

// Null for a thread that has never sent a header, so pieces logged there are dropped.
logmgr::thread_specific_data* logmgr::currentRecord() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_data.find(std::this_thread::get_id());
    return it == m_data.end() ? nullptr : &it->second;
}

logmgr& logmgr::operator<<(const logmsg& msg) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    thread_specific_data& data = recordOf(std::this_thread::get_id());
    // A chain cut short by an exception leaves its message in progress; the new header
    // replaces it rather than taking the whole process down.
    data.m_msg = msg;
    std::string& text = data.m_text;
    text = typeWord(msg.getType());
    if (!msg.getContext().empty()) {
        text += ": ";
        text += msg.getContext();
    }
    if (msg.getLine() > 0) {
        text += " line: ";
        appendNumber(text, msg.getLine(), data.m_hex);
    }
    if (msg.getColumn() > 0) {
        text += " col: ";
        appendNumber(text, msg.getColumn(), data.m_hex);
    }
    if (msg.getType() != msgtype::Plain) text += ": ";
    return *this;
}

logmgr& logmgr::operator<<(const char* text) {
    if (thread_specific_data* data = currentRecord()) {
        // Pieces are kept only while a header is in progress (type not None); after end or flush
        // they are ignored until the next header, and a null pointer adds nothing.
        if (data->m_msg.getType() != msgtype::None && text) data->m_text += text;
    }
    return *this;
}

logmgr& logmgr::operator<<(const std::string& text) {
    if (thread_specific_data* data = currentRecord()) {
        if (data->m_msg.getType() != msgtype::None) data->m_text += text;
    }
    return *this;
}

logmgr& logmgr::operator<<(char c) {
    if (thread_specific_data* data = currentRecord()) {
        if (data->m_msg.getType() != msgtype::None) data->m_text += c;
    }
    return *this;
}

template <typename T>
logmgr& logmgr::appendInteger(T value) {
    if (thread_specific_data* data = currentRecord()) {
        if (data->m_msg.getType() != msgtype::None) appendNumber(data->m_text, value, data->m_hex);
    }
    return *this;
}

logmgr& logmgr::operator<<(int value) { return appendInteger(value); }
logmgr& logmgr::operator<<(unsigned int value) { return appendInteger(value); }
logmgr& logmgr::operator<<(long value) { return appendInteger(value); }
logmgr& logmgr::operator<<(unsigned long value) { return appendInteger(value); }
logmgr& logmgr::operator<<(long long value) { return appendInteger(value); }
logmgr& logmgr::operator<<(unsigned long long value) { return appendInteger(value); }

logmgr& logmgr::operator<<(double value) {
    if (thread_specific_data* data = currentRecord()) {
        if (data->m_msg.getType() != msgtype::None) {
            char buf[64];
            // "%g" with precision 6 is the default format of a standard stream.
            int n = std::snprintf(buf, sizeof buf, "%g", value);
            // snprintf returns the length it wanted to write; the min keeps the append inside the
            // buffer should that length ever exceed it.
            if (n > 0) data->m_text.append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
        }
    }
    return *this;
}

// Floats print through the double path, so 1.5f shows as 1.5.
logmgr& logmgr::operator<<(float value) { return *this << static_cast<double>(value); }

logmgr& logmgr::operator<<(logger_tokens token) {
    switch (token) {
    case end: finishMessage(true); break;
    case flush: finishMessage(false); break;
    case hex:
    case dec:
        // The mode stays on the thread's record across messages until dec is sent, and is ignored
        // on a thread that has no record yet.
        if (thread_specific_data* data = currentRecord()) data->m_hex = (token == hex);
        break;
    }
    return *this;
}

void logmgr::finishMessage(bool lineEnd) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_data.find(std::this_thread::get_id());
    // Nothing happens on a thread with no message in progress, so a second end or flush in a row
    // does nothing.
    if (it == m_data.end() || it->second.m_msg.getType() == msgtype::None) return;
    thread_specific_data& data = it->second;

    // Take the message out of the record first: a sink that logs again on this thread then
    // starts from a clean record instead of clobbering the line being delivered.
    logmsg msg = data.m_msg;
    std::string text = std::move(data.m_text);
    data.m_msg = logmsg("", msgtype::None, 0);
    data.m_text.clear();

    auto entry = m_sinks.find(msg.getType());
    // The record is already cleared here, so a message whose type has no sink, or that the filters
    // hide, is dropped rather than kept.
    if (entry == m_sinks.end() || !entry->second.sink) return;
    if (!levelVisible(msg) || !scopeVisible(msg)) return;
    // end appends CR LF; flush delivers the text as it stands.
    if (lineEnd) text += "\r\n";
    // A copy keeps the sink alive even if it removes itself from the table while running.
    std::shared_ptr<logsink> sink = entry->second.sink;
    sink->putString(msg, text);
}

bool logmgr::levelVisible(const logmsg& msg) const { return levelVisible(msg.getType(), msg.getLevel()); }

bool logmgr::levelVisible(msgtype type, int level) const {
    auto it = m_sinks.find(type);
    if (it == m_sinks.end()) return false;
    const int threshold = it->second.threshold;
    if (type == msgtype::Debug) {
        // For Debug the threshold is a bit mask: level n shows when bit n-1 is set, so a threshold
        // of 5 (binary 101) shows levels 1 and 3, and levels outside 1..32 never show. Other types
        // show every level up to the threshold.
        if (level <= 0 || level > 32) return false;
        return (static_cast<unsigned int>(threshold) >> (level - 1)) & 1u;
    }
    return level <= threshold;
}

bool logmgr::scopeVisible(const logmsg& msg) const { return scopeVisible(msg.getType(), msg.getModule()); }

bool logmgr::scopeVisible(msgtype type, const std::string& module) const {
    auto it = m_sinks.find(type);
    if (it == m_sinks.end()) return false;
    const auto& inc = it->second.includedModules;
    const auto& exc = it->second.excludedModules;
    // A non-empty include list admits only its modules and the exclude list is then ignored;
    // otherwise every module not excluded is admitted.
    if (!inc.empty()) return std::find(inc.begin(), inc.end(), module) != inc.end();
    return std::find(exc.begin(), exc.end(), module) == exc.end();
}

bool logmgr::accepts(msgtype type, int level, const std::string& module) {
    const int t = static_cast<int>(type);
    if (t < 1 || t > 6) return false;
    // The mask answers for types without a sink before any lock is taken; a set bit still needs
    // the table check under the lock.
    if (!(m_sinkTypes.load(std::memory_order_acquire) & (1u << t))) return false;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_sinks.find(type);
    if (it == m_sinks.end() || !it->second.sink) return false;
    return levelVisible(type, level) && scopeVisible(type, module);
}

void logmgr::noteSink(msgtype type, bool present) {
    // Bit t stands for type t, the same bit accepts tests.
    const unsigned bit = 1u << static_cast<int>(type);
    if (present)
        m_sinkTypes.fetch_or(bit, std::memory_order_release);
    else
        m_sinkTypes.fetch_and(~bit, std::memory_order_release);
}

bool logmgr::isLevelVisible() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_data.find(std::this_thread::get_id());
    return it != m_data.end() && levelVisible(it->second.m_msg);
}

bool logmgr::isScopeVisible() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_data.find(std::this_thread::get_id());
    return it != m_data.end() && scopeVisible(it->second.m_msg);
}

logmgr::logsinkmsgtype& logmgr::entryFor(msgtype type) {
    // Creates an empty entry (no sink, threshold 0) when the type has none yet.
    return m_sinks[type];
}

void logmgr::setSink(msgtype type, std::shared_ptr<logsink> sink) {
    checkType(type);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    noteSink(type, sink != nullptr);
    // The mask bit and the entry change under the same lock; a null sink clears the bit.
    entryFor(type).sink = std::move(sink);
}

void logmgr::removeSink(msgtype type) {
    checkType(type);
    std::shared_ptr<logsink> last;  // released after the lock, in case its destructor logs
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        auto it = m_sinks.find(type);
        if (it == m_sinks.end()) return;
        last = std::move(it->second.sink);
        m_sinks.erase(it);
        noteSink(type, false);
    }
}

void logmgr::setLevel(msgtype type, int threshold) {
    checkType(type);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_sinks.find(type);
    // A type without an entry gets an empty one; the threshold applies only to existing entries.
    if (it == m_sinks.end())
        m_sinks.emplace(type, logsinkmsgtype{});
    else
        it->second.threshold = threshold;
}

void logmgr::setIncludedModules(msgtype type, const std::list<std::string>& modules) {
    checkType(type);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Setting a module list creates the type's entry if it is missing, so the list applies once a
    // sink is set.
    entryFor(type).includedModules = modules;
}

void logmgr::setExcludedModules(msgtype type, const std::list<std::string>& modules) {
    checkType(type);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    entryFor(type).excludedModules = modules;
}

}  // namespace morvane::logger
