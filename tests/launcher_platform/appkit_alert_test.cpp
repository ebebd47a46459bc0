// Alerts as real NSAlert panels (GNUstep here): the answer each way of ending one gives, their
// buttons, their pictures, and the timer that runs while one is open.
#include "appkit_inspect.h"
#include "gui_fixture.h"

namespace varnok::testing {
namespace {

using namespace std::chrono_literals;
using launcher::Alert;
using launcher::AlertStyle;
using launcher::OpenAlert;

const Alert kUpdate{"Eine neue Version ist verfügbar",
                    "Möchtest du VarnokQX3 jetzt aktualisieren? Das Spiel wird dafür kurz beendet.",
                    {"Aktualisieren", "Später", "Beenden"},
                    AlertStyle::warning};

// A press that fails must not leave the alert open for ever.
void press(OpenAlert& open, const std::string& title) {
    if (!appkit::pressAlertButton(title)) {
        ADD_FAILURE() << "no button " << title;
        open.end(-99);
    }
}

struct AnswerCase {
    std::string name;
    std::function<void(OpenAlert&)> act;
    int expected;
};

class AppKitAlertAnswerTest : public GuiTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AppKitAlertAnswerTest, RunAlertReturnsTheAnswerOfHowTheAlertEnded) {
    int timerRuns = 0;
    int answer = platform->runAlert(kUpdate, 0ms, [&](OpenAlert& open) {
        ++timerRuns;
        ASSERT_TRUE(appkit::openAlert().open);
        GetParam().act(open);
    });
    EXPECT_EQ(timerRuns, 1);
    EXPECT_EQ(answer, GetParam().expected);
    EXPECT_FALSE(appkit::openAlert().open) << "the alert outlived runAlert";
}

// GNUstep's own answers are 1, 0 and -1: the backend must not hand those on.
INSTANTIATE_TEST_SUITE_P(
    Ways, AppKitAlertAnswerTest,
    ::testing::Values(AnswerCase{"EndWithTheLastPosition", [](OpenAlert& a) { a.end(2); }, 2},
                      AnswerCase{"EndOutOfRange", [](OpenAlert& a) { a.end(7); }, 7},
                      AnswerCase{"EndWithTheLargestNumber", [](OpenAlert& a) { a.end(INT_MAX); }, INT_MAX},
                      AnswerCase{"EndWithMinusOne", [](OpenAlert& a) { a.end(-1); }, -1},
                      AnswerCase{"PressTheFirstButton", [](OpenAlert& a) { press(a, "Aktualisieren"); }, 0},
                      AnswerCase{"PressTheMiddleButton", [](OpenAlert& a) { press(a, "Später"); }, 1},
                      AnswerCase{"PressTheLastButton", [](OpenAlert& a) { press(a, "Beenden"); }, 2},
                      AnswerCase{"ReturnTakesTheFirstButton", [](OpenAlert&) { ASSERT_TRUE(appkit::pressReturnInAlert()); },
                                 0}),
    [](const auto& info) { return info.param.name; });

class AppKitAlertStyleTest : public GuiTest, public ::testing::WithParamInterface<AlertStyle> {};

TEST_P(AppKitAlertStyleTest, TextsAndButtonsStandInAppKitsOrderWithTheFirstAsDefault) {
    Alert alert = kUpdate;
    alert.style = GetParam();
    bool looked = false;
    platform->runAlert(alert, 50ms, [&](OpenAlert& open) {
        const appkit::AlertFacts facts = appkit::openAlert();
        ASSERT_TRUE(facts.open);
        looked = true;
        EXPECT_EQ(facts.title, "VarnokQX3");
        // Whole: GNUstep's panel puts the headline above the text, a Mac's NSAlert in bold.
        EXPECT_NE(facts.shown.find(alert.headline), std::string::npos) << facts.shown;
        EXPECT_NE(facts.shown.find(alert.text), std::string::npos) << facts.shown;
        // AppKit's order, on a Mac as here: the first, default button at the right end.
        const std::vector<std::string> rightToLeft(alert.buttons.rbegin(), alert.buttons.rend());
        EXPECT_EQ(facts.buttons, rightToLeft);
        EXPECT_EQ(facts.defaultButton, alert.buttons[0]);

        std::string png = dir / "alert.png";
        ASSERT_TRUE(open.snapshot(png));
        keepSnapshot(png, GetParam() == AlertStyle::warning ? "appkit-dialog-warning.png" : "appkit-dialog-info.png");
        Picture pic(png);
        ASSERT_TRUE(pic.ok());
        EXPECT_GE(pic.width(), facts.width);
        // A title bar with its title, and the texts below it.
        EXPECT_GT(pic.count(0, 0, pic.width(), 20, [](auto p) { return p.luminance() > 200; }), 30);
        EXPECT_GT(pic.count(0, 24, pic.width(), pic.height() - 24, [](auto p) { return p.luminance() < 110; }), 1000);
        EXPECT_FALSE(open.snapshot(dir / "no/such/folder/alert.png"));
        open.end(0);
    });
    EXPECT_TRUE(looked);
}

INSTANTIATE_TEST_SUITE_P(Styles, AppKitAlertStyleTest, ::testing::Values(AlertStyle::warning, AlertStyle::informational));

using AppKitAlertTest = GuiTest;

// Long German sentences and file paths keep the alert narrower than a small screen.
TEST_F(AppKitAlertTest, LongTextsKeepTheAlertOnTheScreen) {
    Alert alert{"Das Spiel konnte nicht vollständig aktualisiert werden, weil der Speicherplatz nicht ausreicht",
                "Auf dem Laufwerk fehlen noch 3,2 GB. Bitte gib Speicherplatz frei und versuche es erneut. "
                "Betroffen ist die Datei "
                "/home/spielerin/.local/share/VarnokQX3/Installationen/Hauptspiel/Datenpakete/Landschaften/"
                "Nordküste/Gelände_hochauflösend_0042_mit_einem_sehr_langen_Namen_ohne_Leerzeichen.pak.",
                {"Erneut versuchen", "Ordner öffnen", "Abbrechen"},
                AlertStyle::warning};
    bool looked = false;
    platform->runAlert(alert, 50ms, [&](OpenAlert& open) {
        const appkit::AlertFacts facts = appkit::openAlert();
        ASSERT_TRUE(facts.open);
        looked = true;
        std::string png = dir / "long.png";
        ASSERT_TRUE(open.snapshot(png));
        keepSnapshot(png, "appkit-dialog-long.png");
        EXPECT_LE(facts.width, 1024);
        EXPECT_NE(facts.shown.find(alert.headline), std::string::npos) << facts.shown;
        EXPECT_NE(facts.shown.find(alert.text), std::string::npos) << facts.shown;
        open.end(2);
    });
    EXPECT_TRUE(looked);
}

// The timer belongs to the alert: once the alert has ended it must not run (its OpenAlert
// would name a panel that is gone).
TEST_F(AppKitAlertTest, AnAlertEndedBeforeItsTimerNeverRunsIt) {
    int timerRuns = 0, answer = -5;
    runLoop([&] {
        platform->post([&] { EXPECT_TRUE(appkit::pressAlertButton("Später")); });
        answer = platform->runAlert(kUpdate, 300ms, [&](OpenAlert&) { ++timerRuns; });
        platform->postAfter(800ms, [&] { platform->terminate(); });
    });
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(timerRuns, 0);
}

}  // namespace
}  // namespace varnok::testing
