// The shipped database names, for each probe configuration, the upgrade image the probe is
// checked against before it is sent into its bootloader; the bootloader then loads the image
// its own configuration names. The two must be one file, or a probe is flashed with an image
// nobody checked for it.
#include "devicedb/devicedb_test_util.h"

#include <gtest/gtest.h>

namespace {

using pavix_test::shippedDatabase;
using pavix_test::shippedSchema;

TEST(ShippedImages, EveryFamilyIsCheckedAgainstTheImageItsBootloaderLoads) {
    pavix_test::captured_log log;
    morvane::devices::devicedb db(log.log, shippedDatabase(), shippedSchema());
    std::shared_ptr<morvane::devices::devicedb_config> boot;
    for (const auto& device : db.getDevices())
        for (const auto& config : device->getConfigs())
            if (config->getName() == "Tallvex Bootloader") boot = config;
    ASSERT_NE(boot, nullptr);
    ASSERT_TRUE(boot->hasProperty("fw_upgrade"));

    int checked = 0;
    for (const auto& device : db.getDevices()) {
        for (const auto& config : device->getConfigs()) {
            for (const char* prop : {"fw_upgrade", "fw_downgrade"}) {
                if (!config->hasProperty(prop)) continue;
                ASSERT_TRUE(boot->hasProperty(prop)) << config->getName() << " names a " << prop
                                                     << " image the bootloader has none of";
                EXPECT_EQ(config->getPropertyValue(prop), boot->getPropertyValue(prop))
                    << config->getName() << " (" << device->getName() << "), " << prop;
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 10);  // every third-generation, second-generation and DAPLink configuration
}

}  // namespace
