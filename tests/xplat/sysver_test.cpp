/*
 * Checks the parsing of getconf's output with fixed strings, then the real measurement against the
 * C library the test itself is linked to. The second part runs getconf, so it needs a glibc system
 * with that program available.
 */
#include <gnu/libc-version.h>

#include <gtest/gtest.h>

#include "xplat/sysver.h"

namespace varnok {
namespace {

TEST(GlibcFromGetconf, TakesOnlyTheExpectedForm) {
    struct Case {
        const char* out;
        const char* want;
    };
    const Case cases[] = {
        {"glibc 2.36\n", "2.36"},
        {"  glibc\t2.31  ", "2.31"},
        {"musl 1.2\n", ""},
        {"glibc\n", ""},
        {"glibc 2.36 extra\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(glibcFromGetconf(c.out), c.want) << c.out;
}

TEST(SystemVersion, MeasuresGlibcOnLinuxOnly) {
    // The C library this test runs on is the one getconf reports.
    EXPECT_EQ(SystemVersion("linux-x86_64"), gnu_get_libc_version());
    // Both Linux platform names must lead to the same measurement.
    EXPECT_EQ(SystemVersion("linux-x86_64-multilib"), gnu_get_libc_version());
    EXPECT_EQ(SystemVersion("windows"), "");
#ifndef __APPLE__
    EXPECT_EQ(SystemVersion("macos"), "");
#endif
}

}  // namespace
}  // namespace varnok
