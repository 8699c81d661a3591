/*
 * Exercises logmgr, a stream-style logger: a logmsg header opens a message, later pieces append to
 * it, and logmgr::end or logmgr::flush hands the formatted line to the sink registered for that
 * message type. The tests cover the filtering a sink entry applies (type, level threshold,
 * included and excluded modules) and check that accepts agrees with delivery. They also cover the
 * prefix and CRLF ending of each type, hex and dec carrying over between messages, domain_error
 * for out-of-range types, logging from inside a sink, and the module name constants. Each test
 * builds its own logmgr, so no entry or format state carries from one test to the next.
 */
#include "Logger/logmgr.h"
#include "Logger/modules.h"
#include "support/capture_sink.h"

#include <gtest/gtest.h>

#include <stdexcept>

using morvane::logger::logmgr;
using morvane::logger::logmsg;
using T = logmsg::msgtype;

namespace {

// Gives each test a fresh manager with no entries and a capture sink that records every delivered
// line; each test registers the sink only for the types it needs.
struct LogFixture : ::testing::Test {
    logmgr log;
    std::shared_ptr<pavix_test::capture_sink> sink = std::make_shared<pavix_test::capture_sink>();
};

// One row of the filter table: the entry's type and threshold, the message's type and level, and
// whether the line must arrive.
struct FilterCase {
    T sinkType;
    int threshold;
    T msgType;
    int level;
    bool delivered;
};

class LogFilter : public ::testing::TestWithParam<FilterCase> {};

// A fresh manager per row keeps one row's threshold from affecting the next.
TEST_P(LogFilter, DeliversExactlyWhenVisible) {
    const FilterCase c = GetParam();
    logmgr log;
    auto sink = std::make_shared<pavix_test::capture_sink>();
    log.setSink(c.sinkType, sink);
    // setLevel only sets the threshold of an entry that exists already.
    log.setLevel(c.sinkType, c.threshold);
    // The query hot paths use to skip building a line agrees with what is delivered.
    EXPECT_EQ(log.accepts(c.msgType, c.level, "devmgr"), c.delivered);
    // No module lists are set here, so only the type and the level decide whether "devmgr" gets
    // through.
    log << logmsg("devmgr", c.msgType, c.level) << "x" << logmgr::end;
    EXPECT_EQ(sink->lines().size(), c.delivered ? 1u : 0u);
}

// accepts follows each change to the entry. Excluding devmgr hides it while pavix still passes; an
// included list of {"oper"} then hides pavix too, so modules outside a non-empty included list are
// rejected. A null sink and a removed entry both count as no sink, and T::None is never accepted.
TEST_F(LogFixture, AcceptsFollowsModulesAndSinkRemoval) {
    EXPECT_FALSE(log.accepts(T::Error, 0, "devmgr"));  // no sink at all
    log.setSink(T::Error, sink);
    EXPECT_TRUE(log.accepts(T::Error, 0, "devmgr"));
    log.setExcludedModules(T::Error, {"devmgr"});
    EXPECT_FALSE(log.accepts(T::Error, 0, "devmgr"));
    EXPECT_TRUE(log.accepts(T::Error, 0, "pavix"));
    log.setIncludedModules(T::Error, {"oper"});
    EXPECT_FALSE(log.accepts(T::Error, 0, "pavix"));
    EXPECT_TRUE(log.accepts(T::Error, 0, "oper"));
    log.setSink(T::Error, nullptr);
    EXPECT_FALSE(log.accepts(T::Error, 0, "oper"));
    log.setSink(T::Error, sink);
    log.removeSink(T::Error);
    EXPECT_FALSE(log.accepts(T::Error, 0, "oper"));
    EXPECT_FALSE(log.accepts(T::None, 0, "oper"));
}

// The rows imply that a Debug threshold is a bit mask in which level n needs bit n-1: level 3
// passes with 0x4 but not with 0x3, and level 0 fails even with 0xFF. An Info, Warning or Error
// threshold is a ceiling: level 1 needs at least 1, level 0 passes at 0, and Warning level 6 fails
// at 5.
INSTANTIATE_TEST_SUITE_P(
    Table, LogFilter,
    ::testing::Values(
        FilterCase{T::Debug, 0xFF, T::Debug, 0, false},  // debug level 0 never passes
        FilterCase{T::Debug, 0x4, T::Debug, 3, true},    // bit 2 set
        FilterCase{T::Debug, 0x3, T::Debug, 3, false},   // bit 2 clear
        FilterCase{T::Debug, 0x1, T::Debug, 1, true},
        FilterCase{T::Debug, 0x1, T::Debug, 2, false},   // entry/exit traces stay hidden
        FilterCase{T::Debug, -1, T::Debug, 40, false},   // beyond the mask width
        FilterCase{T::Info, 0, T::Info, 1, false},
        FilterCase{T::Info, 1, T::Info, 1, true},
        FilterCase{T::Info, 0, T::Info, 0, true},
        FilterCase{T::Error, 0, T::Error, 0, true},
        FilterCase{T::Error, 0, T::Warning, 0, false},   // no entry for the type
        FilterCase{T::Warning, 5, T::Warning, 6, false}));

// One sink serves every type. Plain adds no prefix, the other types add "Type: ", and every
// delivered line ends in CRLF.
TEST_F(LogFixture, LineFormatOfEachType) {
    for (T t : {T::Debug, T::Info, T::Plain, T::Trace, T::Warning, T::Error}) log.setSink(t, sink);
    // Mask 0x1 lets Debug level 1 through; without it the Debug line below would be dropped and
    // only three lines would arrive.
    log.setLevel(T::Debug, 1);
    log << logmsg("pavix", T::Info, 0) << "Start API initialization" << logmgr::end;
    log << logmsg("pavix", T::Plain, 0) << "abc" << logmgr::end;
    log << logmsg("pavix", T::Debug, 1) << "d" << logmgr::end;
    // Pieces are joined with nothing added between them, so the two spaces in "Error =  " reach
    // the sink unchanged.
    log << logmsg("pavix", T::Error, 0) << "Error =  " << "boom" << logmgr::end;
    auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Info: Start API initialization\r\n");
    EXPECT_EQ(lines[1], "abc\r\n");
    EXPECT_EQ(lines[2], "Debug: d\r\n");
    EXPECT_EQ(lines[3], "Error: Error =  boom\r\n");
}

// Context, line and column appear between the type prefix and the text, as "x line: 12 col: 3: ".
TEST_F(LogFixture, ContextLineAndColumnInPrefix) {
    log.setSink(T::Warning, sink);
    logmsg m("devmgr", T::Warning, 0);
    m.setContext("x");
    m.setLine(12);
    m.setColumn(3);
    log << m << "w" << logmgr::end;
    EXPECT_EQ(sink->lines().at(0), "Warning: x line: 12 col: 3: w\r\n");
}

// hex set in one message stays in force for the following messages until dec is sent. In hex, the
// int -1 prints as its 32-bit pattern ffffffff. dec restores signed output, and doubles print as
// 1.5.
TEST_F(LogFixture, HexSurvivesIntoNextMessageUntilDec) {
    log.setSink(T::Info, sink);
    log << logmsg("devmgr", T::Info, 0) << logmgr::hex << 255 << " " << 16 << logmgr::end;
    log << logmsg("devmgr", T::Info, 0) << 255 << " " << -1 << logmgr::end;
    log << logmsg("devmgr", T::Info, 0) << logmgr::dec << 255 << " " << -1 << " " << 1.5 << logmgr::end;
    auto lines = sink->lines();
    EXPECT_EQ(lines[0], "Info: ff 10\r\n");
    EXPECT_EQ(lines[1], "Info: ff ffffffff\r\n");
    EXPECT_EQ(lines[2], "Info: 255 -1 1.5\r\n");
}

// flush delivers the text so far without CRLF and closes the message. The bare piece and end that
// follow find no message in progress, so nothing more is delivered.
TEST_F(LogFixture, FlushDeliversWithoutLineEndAndEndsMessage) {
    log.setSink(T::Info, sink);
    log << logmsg("devmgr", T::Info, 0) << "partial" << logmgr::flush;
    log << "ignored: no message in progress" << logmgr::end;
    ASSERT_EQ(sink->lines().size(), 1u);
    EXPECT_EQ(sink->lines()[0], "Info: partial");
}

// A non-empty included list limits delivery to its modules. An empty list lifts that limit, after
// which the excluded list hides only the modules it names.
TEST_F(LogFixture, ModuleScope) {
    log.setSink(T::Info, sink);
    log.setIncludedModules(T::Info, {"pavix"});
    log << logmsg("devmgr", T::Info, 0) << "hidden" << logmgr::end;
    log << logmsg("pavix", T::Info, 0) << "shown" << logmgr::end;
    log.setIncludedModules(T::Info, {});
    log.setExcludedModules(T::Info, {"pavix"});
    log << logmsg("pavix", T::Info, 0) << "hidden" << logmgr::end;
    log << logmsg("devmgr", T::Info, 0) << "shown" << logmgr::end;
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{"Info: shown\r\n", "Info: shown\r\n"}));
}

// Types 0, 7 and -1 all fall outside the accepted range, and each of removeSink, setSink and
// setLevel rejects them. The message names the method that threw.
TEST_F(LogFixture, InvalidTypesThrow) {
    EXPECT_THROW(log.removeSink(static_cast<T>(0)), std::domain_error);
    EXPECT_THROW(log.setSink(static_cast<T>(7), sink), std::domain_error);
    try {
        log.setLevel(static_cast<T>(-1), 1);
        FAIL();
    } catch (const std::domain_error& e) {
        EXPECT_STREQ(e.what(), "Invalid message type to setLevel method");
    }
}

// The threshold 5 set before the sink was registered does not survive: once setSink runs, the
// entry passes level 0 and drops level 1.
TEST_F(LogFixture, SetLevelOnMissingEntryCreatesItWithThresholdZero) {
    log.setLevel(T::Info, 5);
    log.setSink(T::Info, sink);
    log << logmsg("pavix", T::Info, 1) << "level 1" << logmgr::end;
    log << logmsg("pavix", T::Info, 0) << "level 0" << logmgr::end;
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"Info: level 0\r\n"});
}

// A sink that logs from inside the sink on the same thread must neither deadlock nor damage
// the line being delivered. The line is out of the record before the sink runs: a piece and
// an end the sink sends without a header of its own find no message in progress, so they
// neither grow nor deliver the outer line a second time.
class reentrant_sink : public morvane::logger::logsink {
public:
    explicit reentrant_sink(logmgr& log) : m_log(log) {}
    // Records every line but re-enters the manager only for the first one, so the message it logs
    // does not trigger a further round of logging.
    void putString(const logmsg& msg, const std::string& line) override {
        lines.push_back(line);
        if (lines.size() == 1) {
            m_log << " (stray piece)" << logmgr::end;
            m_log << logmsg("pavix", T::Info, 0) << "from sink" << logmgr::end;
        }
    }
    std::vector<std::string> lines;

private:
    logmgr& m_log;
};

// The expected order shows that the sink's own message is delivered during the outer delivery and
// the stray piece reaches no one. The following message arrives intact.
TEST(LogReentrancy, SinkMayLogOnSameThread) {
    logmgr log;
    auto sink = std::make_shared<reentrant_sink>(log);
    log.setSink(T::Info, sink);
    log << logmsg("pavix", T::Info, 0) << "outer" << logmgr::end;
    log << logmsg("pavix", T::Info, 0) << "next" << logmgr::end;
    EXPECT_EQ(sink->lines,
              (std::vector<std::string>{"Info: outer\r\n", "Info: from sink\r\n", "Info: next\r\n"}));
}

// A header that arrives while a message is still open drops the unfinished text and does not
// deliver it.
TEST_F(LogFixture, AbandonedChainIsReplacedByNextHeader) {
    log.setSink(T::Info, sink);
    log << logmsg("pavix", T::Info, 0) << "cut short by an exception";
    log << logmsg("pavix", T::Info, 0) << "whole" << logmgr::end;
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"Info: whole\r\n"});
}

// Tl2 holds "Tallvex2", yet that name is not among the five in SupportedModules.
TEST(LogModules, Names) {
    using namespace morvane::modules;
    EXPECT_EQ(Devmgr, "devmgr");
    EXPECT_EQ(Tl2, "Tallvex2");
    EXPECT_EQ(SupportedModules.size(), 5u);
    EXPECT_EQ(SupportedModules.count("Tallvex2"), 0u);
}

}  // namespace
