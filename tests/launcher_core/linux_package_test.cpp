// The Linux package's own steps that need no updater: whether this start is the first of a
// package just swapped in, the restarted launcher's environment, the desktop entry.
#include "core/linux_package.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/tempdir.h"

namespace varnok::launcher {
namespace {

using varnok::testing::TempDir;
using varnok::testing::writeFile;

// freshPackage gets the data folder, the package folder and the running version; all three must
// agree with the swap record. Both true cases expect the record's From value back, and a record
// that cannot be read counts as no fresh package, not as an error.
TEST(LinuxPackage, AFreshPackageIsTheOneTheLastSwapPutInThisFolder) {
    TempDir t;
    Settings s;
    s.dataDir = t / "data";
    s.packageDir = t / "games/VarnokQX3";
    // freshPackage is given no path to the record, so this name under the data folder is part of
    // what the test fixes.
    const std::string record = s.dataDir + "/xplat/last-swap.json";
    const std::string ok = R"({"From":"0.2.7","To":"0.2.8","Package":")" + s.packageDir +
                           R"(","Old":"x","UTC":"2026-12-16T10:00:00Z"})";
    const struct {
        const char* name;
        std::optional<std::string> content;  // none: no record
        std::string version;
        bool fresh;
    } cases[] = {
        {"just swapped in", ok, "0.2.8", true},
        {"the package folder written with a trailing slash",
         R"({"From":"0.2.7","To":"0.2.8","Package":")" + s.packageDir + R"(/"})", "0.2.8", true},
        {"another version runs (rolled back, or swapped again)", ok, "0.2.7", false},
        {"another package folder", R"({"From":"0.2.7","To":"0.2.8","Package":"/opt/VarnokQX3"})", "0.2.8", false},
        {"no record", std::nullopt, "0.2.8", false},
        {"not JSON", "{\"To\":", "0.2.8", false},
        {"too large to be a record", ok + std::string(70000, ' '), "0.2.8", false},
        {"version unreadable", ok, "", false},
    };
    for (const auto& c : cases) {
        // Without this, the "no record" case would find the record the case before it wrote.
        std::filesystem::remove_all(s.dataDir);
        if (c.content) writeFile(record, *c.content);
        const auto fresh = freshPackage(s, c.version);
        EXPECT_EQ(fresh.has_value(), c.fresh) << c.name;
        if (fresh) {
            EXPECT_EQ(fresh->from, "0.2.7") << c.name;
        }
    }
}

TEST(LinuxPackage, TheRestartedLauncherTakesTheAnswersMeantForIt) {
    const Environment env{{"HOME", "/home/p"}, {"VARNOK_TEST_ANSWERS", "0"}, {"VARNOK_TEST_ANSWERS_AFTER_SWAP", "1,2"}};
    // The AFTER_SWAP value "1,2" takes the place of "0", and its own variable is gone from the
    // result.
    EXPECT_EQ(restartEnvironment(env), (Environment{{"HOME", "/home/p"}, {"VARNOK_TEST_ANSWERS", "1,2"}}));
    // With nothing set for after the swap, the old answers are dropped and not handed on.
    EXPECT_EQ(restartEnvironment({{"HOME", "/home/p"}, {"VARNOK_TEST_ANSWERS", "0"}}), (Environment{{"HOME", "/home/p"}}));
}

// Paths with blanks and the characters a desktop entry's Exec key reserves stay one argument.
TEST(LinuxPackage, TheDesktopEntryQuotesThePackagePath) {
    const std::string entry = desktopEntry("/home/p/My Games/Var\"nok$");
    // A desktop file's string values are unescaped before the Exec quoting is read, so the
    // backslash before the quote and the dollar is doubled. The file holds Var\\"nok\\$, which
    // unescapes to Var\"nok\$ inside the quotes.
    EXPECT_NE(entry.find("\nExec=\"/home/p/My Games/Var\\\\\"nok\\\\$/VarnokQX3\"\n"), std::string::npos) << entry;
    // Path is no command line, so the same folder stands there unquoted and unescaped.
    EXPECT_NE(entry.find("\nPath=/home/p/My Games/Var\"nok$\n"), std::string::npos) << entry;
}

}  // namespace
}  // namespace varnok::launcher
