// Texts: the updater's catalogue when it runs, the built-in fallback when it does not.
#include "core/texts.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace varnok::launcher {
namespace {

using varnok::testing::TempDir;
using varnok::testing::writeFile;

// Checks where Texts takes a text from: the catalogue an updater prints, else a built-in text,
// else the key itself. script() writes a small executable shell program into the test's folder and
// returns its path, which load() then runs in the updater's place, so the folder must outlive that
// call. One test runs the built varnok-update instead.
std::string script(const TempDir& t, const std::string& body) {
    const std::string p = t / "updater.sh";
    writeFile(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p;
}

TEST(LauncherTexts, FallbackWithoutAnUpdater) {
    const struct {
        const char* lang;
        const char* key;
        const char* want;
    } cases[] = {
        {"de", "btn_retry", "Erneut versuchen"},
        {"fr", "err_other", "Erreur inattendue. Les détails se trouvent dans le journal :"},
        {"en", "stage_manifest", "Checking for updates \u2026"},
        {"de", "btn_install", "btn_install"},
        {"it", "stage_ready", "stage_ready"},
    };
    for (const auto& c : cases) {
        Texts t(c.lang);
        t.load("/nonexistent/varnok-update");
        EXPECT_FALSE(t.loaded());
        // A key without a built-in text comes back as itself: btn_install stays "btn_install",
        // while btn_retry in German gives "Erneut versuchen".
        EXPECT_EQ(t.T(c.key), c.want) << c.lang << " " << c.key;
    }
}

TEST(LauncherTexts, TheRealUpdatersCatalogue) {
    Texts t("tr");
    t.load(std::string(VARNOK_BIN_DIR) + "/varnok-update");
    ASSERT_TRUE(t.loaded());
    EXPECT_EQ(t.T("lang"), "tr");
    EXPECT_EQ(t.T("btn_quit"), "Çık");
    // An unknown key would be returned unchanged, so a different result proves that the catalogue
    // has this entry.
    EXPECT_NE(t.T("stage_ready"), "stage_ready");
}

TEST(LauncherTexts, AnythingButAnObjectOfTextsLeavesTheCatalogueEmpty) {
    const struct {
        const char* name;
        const char* body;
        bool loaded;
    } cases[] = {
        {"object of texts", R"(echo '{"btn_quit":"Raus","lang":"de"}')", true},
        {"failing run", R"(echo '{"btn_quit":"Raus"}'; exit 3)", false},
        {"an array", R"(echo '["btn_quit"]')", false},
        {"a number inside", R"(echo '{"btn_quit":"Raus","n":1}')", false},
        {"not JSON", "echo nothing", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Texts t("de");
        t.load(script(dir, c.body));
        EXPECT_EQ(t.loaded(), c.loaded) << c.name;
        // The catalogue is taken whole or not at all: the number in "n" also discards the valid
        // "Raus", and so does exit code 3 after well-formed output.
        EXPECT_EQ(t.T("btn_quit"), c.loaded ? "Raus" : "Beenden") << c.name;
    }
}

}  // namespace
}  // namespace varnok::launcher
