// Shortening a text to its box, with a box that holds a number of bytes: what is kept, where the
// ellipsis goes, and that no character is cut in half.
#include <gtest/gtest.h>

#include "fit_text.h"

namespace varnok::testing {
namespace {

using launcher::darwin_backend::Cut;
using launcher::darwin_backend::fitText;

struct FitCase {
    std::string name;
    std::string text;
    Cut cut;
    size_t room;  // bytes the box holds
    std::string expected;
};

class FitTextTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitTextTest, KeepsTheLongestTextThatFits) {
    const FitCase& c = GetParam();
    const std::string shown = fitText(c.text, c.cut, [&](const std::string& s) { return s.size() <= c.room; });
    EXPECT_EQ(shown, c.expected);
}

// "…" is three bytes; "ü" two.
INSTANTIATE_TEST_SUITE_P(
    Cases, FitTextTest,
    ::testing::Values(FitCase{"FitsAsItIs", "Bereit", Cut::end, 6, "Bereit"},
                      FitCase{"EndCut", "Spieldateien werden geprüft", Cut::end, 15, "Spieldateien…"},
                      FitCase{"EndCutNeverHalvesACharacter", "prüfen", Cut::end, 6, "pr…"},
                      FitCase{"EndCutDropsTheBlankBeforeTheEllipsis", "Spiel wird", Cut::end, 9, "Spiel…"},
                      FitCase{"MiddleCutKeepsStartAndEnd", "/home/anna/Spiel/Daten/Karte.pak", Cut::middle, 23,
                              "/home/anna…/Karte.pak"},
                      FitCase{"MiddleCutNeverHalvesACharacter", "üüüüüüüü", Cut::middle, 11, "üü…üü"},
                      FitCase{"NothingFitsButTheEllipsis", "Spieldateien", Cut::end, 2, "…"},
                      FitCase{"EmptyStaysEmpty", "", Cut::middle, 0, ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace varnok::testing
