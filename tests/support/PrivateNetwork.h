// Tests that need a private network namespace of their own (the fixed
// discovery port, a broadcast, a bind to every address, an address nobody
// answers): scripts/run_in_netns.sh makes one for the whole suite and says so
// with SVAPI_PRIVATE_NETNS=1.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace svtest {

inline bool inPrivateNetworkNamespace() {
    const char* flag = std::getenv("SVAPI_PRIVATE_NETNS");
    return flag != nullptr && std::string(flag) == "1";
}

// A fixture whose tests skip where no such namespace could be made.
class PrivateNetworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inPrivateNetworkNamespace()) {
            GTEST_SKIP() << "needs a private network namespace (run through "
                            "scripts/run_in_netns.sh, as root); none could be made";
        }
    }
};

}  // namespace svtest
