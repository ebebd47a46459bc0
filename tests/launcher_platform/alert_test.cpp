// Alerts as real GTK dialogs: the answer each way of ending one gives, their layout, their
// pictures, and the timer that runs while one is open. GTK only: it finds and presses the
// dialog's own widgets; the AppKit alerts have theirs in appkit_alert_test.mm.
#include <gtk/gtk.h>

#include "gtk_alert.h"
#include "gui_fixture.h"
#include "widget_snapshot.h"

namespace varnok::testing {
namespace {

using namespace std::chrono_literals;
using launcher::Alert;
using launcher::AlertStyle;
using launcher::OpenAlert;
using launcher::linux_backend::kTitleBarHeight;

// The alert most tests here show. A button's position in the list is its answer: "Aktualisieren"
// 0, "Später" 1, "Beenden" 2. Adding or reordering buttons therefore changes the numbers the tests
// below expect.
const Alert kUpdate{"Eine neue Version ist verfügbar",
                    "Möchtest du VarnokQX3 jetzt aktualisieren? Das Spiel wird dafür kurz beendet.",
                    {"Aktualisieren", "Später", "Beenden"},
                    AlertStyle::warning};

// Searches GTK's list of toplevel windows, so a test needs no handle from the backend. Hidden
// dialogs don't count, and null means no alert is showing; the answer test relies on that to see
// that the dialog is gone after runAlert. If several were visible, the last in the list would win.
GtkWidget* openDialog() {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
        if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
    // Frees only the list; the windows in it still belong to GTK.
    g_list_free(all);
    return found;
}

// Works because the backend uses a button's position as its GTK response id. Null when no button
// has that position.
GtkWidget* button(GtkWidget* dialog, int position) {
    return gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), position);
}

// One way of ending an alert: `act` runs from the alert's timer while the dialog is open, and
// `expected` is what runAlert must then return.
struct AnswerCase {
    std::string name;
    std::function<void(OpenAlert&, GtkWidget* dialog)> act;
    int expected;
};

class AlertAnswerTest : public GuiTest, public ::testing::WithParamInterface<AnswerCase> {};

// runAlert returns only once the alert has ended, so everything done to the dialog happens in the
// timer callback. The count is checked afterwards, so a timer that never ran or ran again fails
// the test.
TEST_P(AlertAnswerTest, RunAlertReturnsTheAnswerOfHowTheAlertEnded) {
    int timerRuns = 0;
    int answer = platform->runAlert(kUpdate, 0ms, [&](OpenAlert& open) {
        ++timerRuns;
        GtkWidget* dialog = openDialog();
        ASSERT_NE(dialog, nullptr);
        GetParam().act(open, dialog);
    });
    EXPECT_EQ(timerRuns, 1);
    EXPECT_EQ(answer, GetParam().expected);
    EXPECT_EQ(openDialog(), nullptr) << "the dialog outlived runAlert";
}

// The three buttons give 0 to 2, yet end(7) and end(-1) must come back unchanged; -1 is also
// GTK_RESPONSE_NONE, so the backend can't take that number as "no answer". Escape is sent as
// GtkDialog's "close" signal, which is what GTK binds that key to. The names become test names, so
// they must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Ways, AlertAnswerTest,
    ::testing::Values(
        AnswerCase{"EndWithTheLastPosition", [](OpenAlert& a, GtkWidget*) { a.end(2); }, 2},
        AnswerCase{"EndOutOfRange", [](OpenAlert& a, GtkWidget*) { a.end(7); }, 7},
        AnswerCase{"EndWithGtksOwnNoneResponse", [](OpenAlert& a, GtkWidget*) { a.end(-1); }, -1},
        AnswerCase{"ClickTheMiddleButton", [](OpenAlert&, GtkWidget* d) { gtk_button_clicked(GTK_BUTTON(button(d, 1))); },
                   1},
        AnswerCase{"EnterTakesTheFirstButton",
                   [](OpenAlert&, GtkWidget* d) { gtk_window_activate_default(GTK_WINDOW(d)); }, 0},
        // Closing without a choice is the cancelling answer, the last button.
        AnswerCase{"CloseButton", [](OpenAlert&, GtkWidget* d) { gtk_window_close(GTK_WINDOW(d)); }, 2},
        AnswerCase{"Escape", [](OpenAlert&, GtkWidget* d) { g_signal_emit_by_name(d, "close"); }, 2}),
    [](const auto& c) { return c.param.name; });

using AlertTest = GuiTest;

class AlertStyleTest : public GuiTest, public ::testing::WithParamInterface<AlertStyle> {};

TEST_P(AlertStyleTest, ButtonsStandInTheGivenOrderWithTheFirstAsDefault) {
    Alert alert = kUpdate;
    alert.style = GetParam();
    // The checks sit in the callback; without this flag the test would pass if the timer never
    // ran.
    bool looked = false;
    platform->runAlert(alert, 50ms, [&](OpenAlert& open) {
        GtkWidget* dialog = openDialog();
        ASSERT_NE(dialog, nullptr);
        looked = true;
        GtkMessageType type;
        g_object_get(dialog, "message-type", &type, nullptr);
        EXPECT_EQ(type, GetParam() == AlertStyle::warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO);
        for (int i = 0; i < 3; ++i) {
            ASSERT_NE(button(dialog, i), nullptr);
            EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(button(dialog, i))), alert.buttons[static_cast<size_t>(i)]);
        }
        // The loop above shows only which id carries which label; the left edges show the order on
        // screen.
        GtkAllocation a0, a1, a2;
        gtk_widget_get_allocation(button(dialog, 0), &a0);
        gtk_widget_get_allocation(button(dialog, 1), &a1);
        gtk_widget_get_allocation(button(dialog, 2), &a2);
        EXPECT_LT(a0.x, a1.x);
        EXPECT_LT(a1.x, a2.x);
        EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(dialog)), button(dialog, 0));

        std::string png = dir / "alert.png";
        ASSERT_TRUE(open.snapshot(png));
        keepSnapshot(png, GetParam() == AlertStyle::warning ? "dialog-warning.png" : "dialog-info.png");
        Picture pic(png);
        // The picture holds a title bar kTitleBarHeight high above the dialog, so only the height
        // exceeds GTK's own size.
        EXPECT_EQ(pic.width(), gtk_widget_get_allocated_width(dialog));
        EXPECT_EQ(pic.height(), kTitleBarHeight + gtk_widget_get_allocated_height(dialog));
        // Dark pixels stand for drawn text: a few for the title in the bar, many more for the
        // texts and buttons below it.
        EXPECT_GT(pic.count(0, 0, pic.width(), kTitleBarHeight, [](auto p) { return p.luminance() < 110; }), 30);
        EXPECT_GT(pic.count(0, kTitleBarHeight, pic.width(), pic.height() - kTitleBarHeight,
                            [](auto p) { return p.luminance() < 110; }),
                  1000);
        // A failed snapshot must return false and leave the alert open, so that it can still be
        // ended with 0.
        EXPECT_FALSE(open.snapshot(dir / "no/such/folder/alert.png"));
        open.end(0);
    });
    EXPECT_TRUE(looked);
}

INSTANTIATE_TEST_SUITE_P(Styles, AlertStyleTest, ::testing::Values(AlertStyle::warning, AlertStyle::informational));

// Long German sentences and file paths wrap inside a dialog that still fits the screen.
TEST_F(AlertTest, LongTextsWrapAndAreNeverCut) {
    // The path has no blank to break at, so it fits only if the label may also break inside a
    // word.
    Alert alert{"Das Spiel konnte nicht vollständig aktualisiert werden, weil der Speicherplatz nicht ausreicht",
                "Auf dem Laufwerk fehlen noch 3,2 GB. Bitte gib Speicherplatz frei und versuche es erneut. "
                "Betroffen ist die Datei "
                "/home/spielerin/.local/share/VarnokQX3/Installationen/Hauptspiel/Datenpakete/Landschaften/"
                "Nordküste/Gelände_hochauflösend_0042_mit_einem_sehr_langen_Namen_ohne_Leerzeichen.pak.",
                {"Erneut versuchen", "Ordner öffnen", "Abbrechen"},
                AlertStyle::warning};
    bool looked = false;
    platform->runAlert(alert, 50ms, [&](OpenAlert& open) {
        GtkWidget* dialog = openDialog();
        ASSERT_NE(dialog, nullptr);
        looked = true;
        std::string png = dir / "long.png";
        ASSERT_TRUE(open.snapshot(png));
        keepSnapshot(png, "dialog-long.png");
        EXPECT_LE(gtk_widget_get_allocated_width(dialog), 720);

        // The message area holds the headline and the text as separate labels. The returned list
        // is the caller's to free, the labels are not.
        GList* labels = gtk_container_get_children(
            GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))));
        int checked = 0;
        for (GList* l = labels; l; l = l->next) {
            if (!GTK_IS_LABEL(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
            GtkLabel* label = GTK_LABEL(l->data);
            PangoLayout* layout = gtk_label_get_layout(label);
            int w = 0, h = 0;
            // The size the laid-out text needs; if it exceeded the label's allocation in either
            // direction, part of the text would be cut off.
            pango_layout_get_pixel_size(layout, &w, &h);
            EXPECT_FALSE(pango_layout_is_ellipsized(layout)) << gtk_label_get_text(label);
            EXPECT_LE(w, gtk_widget_get_allocated_width(GTK_WIDGET(label))) << gtk_label_get_text(label);
            EXPECT_LE(h, gtk_widget_get_allocated_height(GTK_WIDGET(label))) << gtk_label_get_text(label);
            EXPECT_GE(pango_layout_get_line_count(layout), 2) << gtk_label_get_text(label);
            ++checked;
        }
        g_list_free(labels);
        // Both labels must have been measured, otherwise the loop could pass by skipping them.
        EXPECT_EQ(checked, 2);
        open.end(2);
    });
    EXPECT_TRUE(looked);
}

// The timer belongs to the alert: once the alert has ended it must not run (its OpenAlert
// would name a dialog that is gone).
TEST_F(AlertTest, AnAlertEndedBeforeItsTimerNeverRunsIt) {
    int timerRuns = 0, answer = -5;
    runLoop([&] {
        // Posted before runAlert because that call blocks; the click then runs from the alert's
        // own loop, well before the 300 ms are up.
        platform->post([&] {
            GtkWidget* dialog = openDialog();
            ASSERT_NE(dialog, nullptr);
            gtk_button_clicked(GTK_BUTTON(button(dialog, 1)));
        });
        answer = platform->runAlert(kUpdate, 300ms, [&](OpenAlert&) { ++timerRuns; });
        // Keeps the loop running past the timer's due time: with the alert ended at about 0 ms, a
        // leftover timer would fire at 300 ms and be counted before the loop stops at about 800
        // ms.
        platform->postAfter(800ms, [&] { platform->terminate(); });
    });
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(timerRuns, 0);
}

}  // namespace
}  // namespace varnok::testing
