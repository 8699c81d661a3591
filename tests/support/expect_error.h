#pragma once

#include "DeviceMgr/api/devmgr_exception.h"

#include <gtest/gtest.h>

#include <string>

namespace pavix_test {

// Runs `fn`, expecting a devmgr_exception with this code and text.
template <typename F>
void expectError(F&& fn, morvane::devicemgrapi::devmgr_exception::ErrorCode code, const std::string& text) {
    try {
        fn();
        ADD_FAILURE() << "no error, expected: " << text;
    } catch (const morvane::devicemgrapi::devmgr_exception& e) {
        EXPECT_EQ(e.getErrorCode(), code) << e.what();
        EXPECT_EQ(std::string(e.what()), text);
    }
}

}  // namespace pavix_test
