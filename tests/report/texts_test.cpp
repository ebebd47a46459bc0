/*
 * Checks the text catalogue and the functions that read it. The Catalogue tests walk the entries
 * across all languages for completeness, matching placeholders and required wording. The Lookup
 * test covers the fallbacks of textFor and langIndex, and the TextsObject tests parse the JSON
 * from textsObject and compare it with textFor, so both routes must give the same text.
 */
#include "texts/texts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <set>

#include "build_config.h"
#include "common/strings.h"

namespace varnok {
namespace {

// Collects printf-style and {name} slots without regard to order, since a translation may move
// them, but keeps duplicates, so losing one of two %s is noticed. Matches do not overlap: "%%s"
// yields only "%%".
std::multiset<std::string> placeholders(std::string_view text) {
    static const std::regex re(R"(%[a-z%]|\{[a-z]+\})");
    std::multiset<std::string> out;
    const std::string s(text);
    for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it) {
        out.insert(it->str());
    }
    return out;
}

TEST(Catalogue, EveryKeyHasAUsableTextInEveryLanguage) {
    const auto cat = textCatalogue();
    // Adding or removing a text means changing this count. The assertion also stops the test
    // before front() and back() could be called on an empty catalogue.
    ASSERT_EQ(cat.size(), 57u);
    std::set<std::string_view> keys;
    for (const auto& e : cat) {
        EXPECT_TRUE(keys.insert(e.key).second) << "duplicate key " << e.key;
        const auto english = placeholders(e.text[kEnglish]);
        for (size_t i = 0; i < languages.size(); ++i) {
            const auto t = e.text[i];
            EXPECT_FALSE(t.empty()) << e.key << "/" << languages[i];
            EXPECT_TRUE(validUtf8(t)) << e.key << "/" << languages[i];
            EXPECT_EQ(placeholders(t), english) << e.key << "/" << languages[i];
            // Three full stops are refused; the texts use the single character …, as
            // stage_manifest does.
            EXPECT_EQ(t.find("..."), std::string_view::npos) << e.key << "/" << languages[i];
        }
    }
    EXPECT_EQ(cat.front().key, "err_close_clients");
    EXPECT_EQ(cat.back().key, "mac_other_running");
}

TEST(Catalogue, ModulesTextCarriesExactlyOneFileSlot) {
    for (auto lang : languages) {
        const std::string t(textFor("err_modules", lang));
        // This has to come first: with no slot at all, find and rfind both return npos and the
        // comparison below would pass.
        ASSERT_NE(t.find("%s"), std::string::npos) << lang;
        EXPECT_EQ(t.find("%s"), t.rfind("%s")) << lang;
    }
}

TEST(Catalogue, OutdatedTextsNameTheDownloadPage) {
    for (auto key : {"err_outdated", "xplat_required_manual"}) {
        for (auto lang : languages) {
            EXPECT_NE(textFor(key, lang).find(VARNOK_DOWNLOAD_PAGE), std::string_view::npos) << key << "/" << lang;
        }
    }
    EXPECT_TRUE(textFor("err_outdated", "en").starts_with("This Mac/Linux package is outdated."));
}

// The player can act on the Wine texts only when they name the command, whole, in every language.
TEST(Catalogue, WineTextsNameWhatToInstall) {
    const struct {
        const char* key;
        const char* command;
    } cases[] = {
        {"wine_missing", "(on Debian/Ubuntu: sudo apt install wine)"},
        {"wine32_missing",
         "sudo dpkg --add-architecture i386 && sudo apt update && sudo apt install wine32:i386)"},
    };
    for (const auto& c : cases) {
        for (auto lang : languages) {
            const std::string_view t = textFor(c.key, lang);
            // Cuts off the English lead-in so that translations can word it freely. "(on
            // Debian/Ubuntu: sudo apt install wine)" becomes "sudo apt install wine)", so the
            // closing bracket must directly follow the command in every language.
            const std::string_view command = std::string_view(c.command).substr(std::string_view(c.command).find("sudo"));
            EXPECT_NE(t.find(command), std::string_view::npos) << c.key << "/" << lang << ": " << t;
        }
        EXPECT_NE(textFor(c.key, "en").find(c.command), std::string_view::npos) << c.key;
    }
}

// An unknown language falls back to English, an unknown key to the key itself, so a lookup yields
// an empty text for the empty key without failing.
TEST(Lookup, LanguageAndKeyFallbacks) {
    struct Case {
        const char* key;
        const char* lang;
        std::string want;
    } cases[] = {
        {"stage_check", "en", "Checking client files"},
        {"stage_check", "EN", "Checking client files"},  // case matters: unknown code, English
        {"stage_check", "xx", "Checking client files"},
        {"stage_check", "", "Checking client files"},
        {"stage_manifest", "en", "Checking for updates …"},
        {"nope", "de", "nope"},  // unknown key yields the key
        {"", "de", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(textFor(c.key, c.lang), c.want) << c.key << "/" << c.lang;
    EXPECT_EQ(langIndex("tr"), 2u);
    EXPECT_EQ(langIndex("--lang"), kEnglish);
    EXPECT_NE(textFor("stage_check", "de"), textFor("stage_check", "en"));
}

// The lang field names the language the texts are really in, not the code asked for: "xx" gives
// "en". The size check also relies on no catalogue key being called "lang", as the two would
// merge.
TEST(TextsObject, AllKeysPlusTheLanguageActuallyUsed) {
    struct Case {
        const char* code;
        const char* lang;
    } cases[] = {{"en", "en"}, {"xx", "en"}, {"EN", "en"}, {"tr", "tr"}, {"--lang", "en"}};
    for (const auto& c : cases) {
        const auto j = nlohmann::json::parse(textsObject(c.code));
        ASSERT_TRUE(j.is_object());
        EXPECT_EQ(j.size(), textCatalogue().size() + 1);  // every key and "lang"
        EXPECT_EQ(j["lang"], c.lang) << c.code;
        for (const auto& e : textCatalogue()) {
            EXPECT_EQ(j[std::string(e.key)], std::string(textFor(e.key, c.lang))) << e.key;
        }
    }
}

TEST(TextsObject, WrittenInTheOutputJsonForm) {
    const std::string s = textsObject("en");
    EXPECT_EQ(s.find('\n'), std::string::npos);
    EXPECT_EQ(s.rfind("{\"btn_cancel\":", 0), 0u);  // keys ascending: btn_cancel sorts first
    EXPECT_EQ(s.find("<"), std::string::npos);
}

}  // namespace
}  // namespace varnok
