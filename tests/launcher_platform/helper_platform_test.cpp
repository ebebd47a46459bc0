// The platform of helper mode: no toolkit, and the system's default for SIGTERM, so a swap helper
// can be asked to end like any process.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_backend.h"

namespace varnok::testing {
namespace {

TEST(HelperPlatformDeathTest, SigtermEndsTheHelper) {
    EXPECT_EXIT(
        {
            auto platform = makeTestHelperPlatform();
            ::raise(SIGTERM);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

TEST(HelperPlatform, KnowsTheProcessTable) {
    auto platform = makeTestHelperPlatform();
    EXPECT_TRUE(platform->isAlive(int(::getpid())));
    const auto self = platform->pidPath(int(::getpid()));
    ASSERT_TRUE(self);
    EXPECT_EQ(*self, platform->executablePath());
}

}  // namespace
}  // namespace varnok::testing
