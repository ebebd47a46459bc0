/*
 * Checks two string helpers against tables of literal results. goQuote must make invisible or
 * misleading characters readable, and replaceAll must get through a text once without looking at
 * what it inserted.
 */
#include "common/strings.h"

#include <gtest/gtest.h>

namespace varnok {
namespace {

TEST(GoQuote, EscapesWhatAReaderCannotSee) {
    struct Case {
        const char* what;
        std::string in;
        std::string want;
    } cases[] = {
        {"plain", "linux-x86_64", R"("linux-x86_64")"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"named controls", "\t\n\r", R"("\t\n\r")"},
        {"other C0 control and DEL", std::string("\x01\x7f", 2), R"("\x01\x7f")"},
        {"invalid byte", "a\xff", R"("a\xff")"},
        {"C1 control NEL", "x\u0085y", R"("x\u0085y")"},
        {"no-break space", "a\u00a0b", R"("a\u00a0b")"},
        {"zero-width space", "linux-x86\u200b_64", R"("linux-x86\u200b_64")"},
        {"line separator", "a\u2028b", R"("a\u2028b")"},
        {"bidi override", "a\u202eb", R"("a\u202eb")"},
        {"byte order mark", "\ufeffmacos", R"("\ufeffmacos")"},
        {"soft hyphen", "ma\u00adcos", R"("ma\u00adcos")"},
        {"ideographic space", "a\u3000b", R"("a\u3000b")"},
        {"private use", "\ue000", R"("\ue000")"},
        {"noncharacter", "\ufdd0\uffff", R"("\ufdd0\uffff")"},
        {"tag character above the BMP", "a\U000E0041", R"("a\U000e0041")"},
        {"letters and symbols stay", "Größe ü € 日本 😀", "\"Größe ü € 日本 😀\""},
        {"ASCII blank stays", "a b", R"("a b")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(goQuote(c.in), c.want) << c.what;
    }
}

// In "aaa" the first two letters become "b" and the search goes on behind them, so the single "a"
// left over stays: "ba". An empty search text changes nothing.
TEST(ReplaceAll, ReplacesLeftToRightWithoutSearchingWhatItPutIn) {
    struct Case {
        const char* text;
        const char* what;
        const char* with;
        const char* want;
    };
    const Case cases[] = {
        {"{new} after {old}, {new}", "{new}", "0.2.8", "0.2.8 after {old}, 0.2.8"},
        // A value holding the placeholder itself must not loop or be replaced again.
        {"{t}", "{t}", "{t}{t}", "{t}{t}"},
        {"aaa", "aa", "b", "ba"},
        {"nothing", "", "x", "nothing"},
        {"", "{t}", "x", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(replaceAll(c.text, c.what, c.with), c.want) << c.text;
}

}  // namespace
}  // namespace varnok
