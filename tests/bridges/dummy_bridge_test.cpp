// The placeholder SWD/JTAG bridge: a frequency table and a flag, no traffic.
#include "bridge_support.h"

#include "DeviceMgr/api/devmgr_exception.h"
#include "DeviceMgr/interfaces/dummy_swd_jtag_bridge_interface.h"

#include <gtest/gtest.h>

using morvane::devicemgrapi::devmgr_exception;
using morvane::devicemgrapi::interface_base;
using morvane::devicemgrapi::interface_desc;
using morvane::devices::dummy_swd_jtag_bridge_interface;
using pavix_bench::generic_model;
using namespace bridge_test;

namespace {

// The three tables cover the empty, single-entry and multi-entry cases. kTables marks only the
// nine-entry one as configurable.
const std::vector<unsigned int> kNoFrequencies;
const std::vector<unsigned int> kOneFrequency{4000000};
const std::vector<unsigned int> kNineFrequencies{100000,  200000,  400000,  1000000, 2000000,
                                                 4000000, 8000000, 12000000, 15000000};

// The table is held by pointer so the test can check that the bridge hands back this very vector,
// not an equal one. name feeds the generated test name.
struct table_case {
    const char* name;
    const std::vector<unsigned int>* table;
    bool configurable;
};

const table_case kTables[] = {
    {"Empty", &kNoFrequencies, false},
    {"One", &kOneFrequency, false},
    {"Nine", &kNineFrequencies, true},
};

// Each table is crossed with JTAG (true) or SWD (false). The parent and the bench firmware let the
// tests show that the bridge never reaches either.
class Placeholder : public ::testing::TestWithParam<std::tuple<table_case, bool>> {
protected:
    on_probe bench{path::bulk};
    counting_device parent{bench.dev, bench.log};
};

// Passes only if fn throws devmgr_exception with ERR_INVALID_REQUEST and exactly this text. If fn
// returns normally, FAIL() ends this helper with a failure and the caller carries on.
void expectNotConfigurable(const std::function<void()>& fn) {
    try {
        fn();
        FAIL() << "no error";
    } catch (const devmgr_exception& e) {
        EXPECT_EQ(e.getErrorCode(), devmgr_exception::ERR_INVALID_REQUEST);
        EXPECT_STREQ(e.what(), "Do not support configurable frequencies");
    }
}

// Index 3 is non-zero, so the descriptor is shown to report the index given to the constructor
// rather than a default.
TEST_P(Placeholder, OffersTheTableButNeverAClock) {
    const auto& [c, jtag] = GetParam();
    dummy_swd_jtag_bridge_interface bridge(&parent, 3, *c.table, jtag);

    const interface_desc& d = bridge.getInterfaceDescriptor();
    EXPECT_EQ(d.getType(), jtag ? interface_desc::IF_JTAG : interface_desc::IF_SWD);
    EXPECT_EQ(d.getIndex(), 3);
    EXPECT_EQ(d.getName(), jtag ? "JTAG Bridge Interface" : "SWD Bridge Interface");

    EXPECT_EQ(bridge.isFreqConfigurable(), c.configurable);
    // The class-wide table itself, not a copy.
    EXPECT_EQ(&bridge.getFrequencies(), c.table);
    // Every listed frequency, and 0, which no table lists, is refused in the same way, so the
    // refusal never depends on the value. The final count shows that none of these calls sent
    // anything to the probe.
    for (unsigned int hz : *c.table) expectNotConfigurable([&] { bridge.setFrequency(hz); });
    expectNotConfigurable([&] { bridge.setFrequency(0); });
    expectNotConfigurable([&] { bridge.getCurrentFrequency(); });
    expectNotConfigurable([&] { bridge.getCurrentFrequency(); });
    EXPECT_EQ(bench.fw<generic_model>().receivedCount(), 0u);
}

// Unlike the USB bridge, a second enable() does not throw here. Neither enable() nor disable()
// emits a signal or calls the parent.
TEST_P(Placeholder, EnableAndDisableOnlyFlipTheFlag) {
    const auto& [c, jtag] = GetParam();
    dummy_swd_jtag_bridge_interface bridge(&parent, 0, *c.table, jtag);
    int signals = 0;
    bridge.getEnabledSignal().connect([&](interface_base*) { ++signals; });
    bridge.getDisabledSignal().connect([&](interface_base*) { ++signals; });

    EXPECT_FALSE(bridge.isEnabled());
    bridge.enable();
    EXPECT_TRUE(bridge.isEnabled());
    bridge.enable();  // no "already enabled" here
    bridge.disable();
    EXPECT_FALSE(bridge.isEnabled());
    EXPECT_EQ(signals, 0);
    EXPECT_EQ(parent.enables, 0);
    EXPECT_EQ(parent.disables, 0);
}

// 3 tables × 2 protocols give 6 instances, named for example "NineJtag" or "EmptySwd".
INSTANTIATE_TEST_SUITE_P(Tables, Placeholder, ::testing::Combine(::testing::ValuesIn(kTables), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Jtag" : "Swd");
                         });

}  // namespace
