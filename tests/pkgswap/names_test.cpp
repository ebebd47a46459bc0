// Names of the folders beside the package: versions, kept and set-aside copies, unpack folders.
#include "pkgswap/names.h"

#include <string>

#include <gtest/gtest.h>

namespace varnok::pkgswap {
namespace {

// Runs the name matchers over one table of names and expected answers. Each row carries the
// matcher to call, so the loop needs no knowledge of the form under test, and a further matcher
// with the same signature needs nothing but rows. Many refused names differ from an accepted one
// in a single part, such as 7 date digits instead of 8. isVersion and isUnpackName judge the whole
// text, while the two ending matchers accept a path in front.
struct NameCase {
    const char* name;
    bool (*test)(std::string_view);
    std::string input;
    bool want;
};

TEST(SwapNames, MatchersAcceptExactlyTheirForm) {
    // isVersion allows four digits in a part at most (9999 passes, 10000 fails), and isUnpackName
    // refuses this number as well. hasOldEnding sets no such limit, so 30000 digits must match
    // there, without the matcher running out of stack.
    const std::string huge(30000, '7');
    const NameCase cases[] = {
        {"version", isVersion, "1.2.3", true},
        {"version of zeros", isVersion, "0.0.0", true},
        {"version of four-digit parts", isVersion, "9999.0.10", true},
        {"version with a leading zero", isVersion, "1.02.3", false},
        {"version with five digits", isVersion, "10000.0.0", false},
        {"version of two parts", isVersion, "1.2", false},
        {"version of four parts", isVersion, "1.2.3.4", false},
        {"version with an empty part", isVersion, "1..3", false},
        {"version with a sign", isVersion, "1.2.+3", false},
        {"version with a suffix", isVersion, "1.2.3-beta", false},
        {"version of huge digits", isVersion, huge + ".0.0", false},

        {"old copy", hasOldEnding, "/g/VarnokQX3.old-1.2.0-20250301-120000", true},
        {"old copy with long numbers", hasOldEnding, "/g/P.old-10.200.3000-20250301-120000", true},
        {"old copy without time", hasOldEnding, "/g/VarnokQX3.old-1.2.0-20250301", false},
        {"old copy with a short date", hasOldEnding, "/g/VarnokQX3.old-1.2.0-2025031-120000", false},
        {"old copy with two version parts", hasOldEnding, "/g/VarnokQX3.old-1.2-20250301-120000", false},
        {"old copy with a letter in the time", hasOldEnding, "/g/VarnokQX3.old-1.2.0-20250301-12000a", false},
        {"rolled-back name as old", hasOldEnding, "/g/VarnokQX3.rolledback-1.2.0-20250301-120000", false},
        {"old copy of huge digits", hasOldEnding, "/g/VarnokQX3.old-" + huge + ".2.0-20250301-120000", true},
        {"huge digits without the word", hasOldEnding, "/g/VarnokQX3-" + huge + ".2.0-20250301-120000", false},
        {"only digits", hasOldEnding, huge, false},

        {"rolled-back copy", hasRolledBackEnding, "/g/VarnokQX3.rolledback-1.3.0-20250302-080000", true},
        {"old name as rolled back", hasRolledBackEnding, "/g/VarnokQX3.old-1.3.0-20250302-080000", false},

        {"unpack folder", isUnpackName, ".VarnokQX3-new-1.3.0-0123456789ab", true},
        {"unpack folder with upper-case hex", isUnpackName, ".VarnokQX3-new-1.3.0-0123456789AB", false},
        {"unpack folder with short hex", isUnpackName, ".VarnokQX3-new-1.3.0-0123456789a", false},
        {"unpack folder with a bad version", isUnpackName, ".VarnokQX3-new-1.03.0-0123456789ab", false},
        {"unpack folder without version", isUnpackName, ".VarnokQX3-new--0123456789ab", false},
        {"unpack folder in a path", isUnpackName, "/g/.VarnokQX3-new-1.3.0-0123456789ab", false},
        {"unpack folder of huge digits", isUnpackName, ".VarnokQX3-new-" + huge + ".0.0-0123456789ab", false},
    };
    // input is a string owned by the table, so the string_view handed to the matcher stays valid
    // for the whole call.
    for (const auto& c : cases) EXPECT_EQ(c.test(c.input), c.want) << c.name;
}

}  // namespace
}  // namespace varnok::pkgswap
