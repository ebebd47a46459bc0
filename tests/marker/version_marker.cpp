// Built against a configuration with a package-channel test modulus: the version line must say so.
#include <gtest/gtest.h>

#include "common/version.h"

namespace varnok {
namespace {

TEST(VersionLine, TestKeyBuildCarriesTheMarker) {
    EXPECT_EQ(testModulus(), "c0ffee");
    EXPECT_EQ(versionLine(),
              "varnok-update 0.2.7-xplat compat=1.4.5 TEST-KEY BUILD (xplat channel only; never ship)\n");
}

}  // namespace
}  // namespace varnok
