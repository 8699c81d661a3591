// A client that knows only the public header sees a DAPLink probe under the name the library
// gives it, and opens it by that name, through the real libusb under umockdev.
#include "Pavix/Pavix.h"
#include "model/daplink_model.h"
#include "model/families.h"
#include "support/client_fixture.h"
#include "umockdev/bench_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Polls every 5 ms until the limit, then checks once more, so a condition that turns true right at
// the deadline still counts.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto end = clock_type::now() + limit;
    while (clock_type::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// Adds nothing to client_fixture, which provides plug, api and names.
class DapLinkClient : public bench_probes::client_fixture {
protected:
};

TEST_F(DapLinkClient, ListedWithTheFamilyInFrontAndOpenedByThatName) {
    pavix_bench::probe_desc d =
        pavix_bench::familyProbe(pavix_bench::readFamilies(pavix_bench::defaultDevdbPath()), "DAPLink");
    d.serial = "DLC-0001";
    auto probe = plug(d);
    auto& fw = probe->modelAs<pavix_bench::daplink_model>();
    api = createPavix();
    ASSERT_EQ(api->initialize(PavixDevAll, nullptr), PavixOk);
    // The listed name has the family in front of the product string and serial.
    const std::string name = "Tallvex3 DAPLink CMSIS-DAP-DLC-0001";
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& n : names())
                if (n == name) return true;
            return false;
        },
        std::chrono::seconds(10)));
    // Clears the records before openDevice, so the counts that follow are the open's own: two
    // DAP_Info (0x00) exchanges and one 0xA1.
    fw.clearRecords();
    EXPECT_GE(api->openDevice(name.c_str()), 0);
    EXPECT_EQ(fw.commandCount(0x00), 2u);
    EXPECT_EQ(fw.commandCount(0xA1), 1u);
    PavixDeviceProps* props = nullptr;
    ASSERT_EQ(api->getDeviceProps(&props), PavixOk);
    EXPECT_STREQ(props->name, name.c_str());
    EXPECT_STREQ(props->shortHardwareId, "DAPLINK-DLC-0001");
    EXPECT_EQ(props->fwMajor, 1u);  // the model's default version
    // The properties are handed back through the same API object.
    api->releaseDeviceProps(props);
    api->closeDevice();
}

}  // namespace
