// The launcher window under a real X server, judged by its pictures: where things are, that the
// texts are drawn, what the bar shows, and what closing it does.
#include "gui_fixture.h"
#include "launcher_window.h"
#include "widget_snapshot.h"

namespace varnok::testing {
namespace {

using namespace std::chrono_literals;
using launcher::linux_backend::kContentHeight;
using launcher::linux_backend::kContentWidth;
using launcher::linux_backend::kTitleBarHeight;

const std::string kStatus = "Die Spieldateien werden überprüft und beschädigte Pakete erneut heruntergeladen";
const std::string kDetail =
    "/home/spielerin/.local/share/VarnokQX3/Installationen/Hauptspiel/Datenpakete/Landschaften/"
    "Nordküste/Gelände_hochauflösend_0042.pak";

// Frames of the content area, top-left origin, in snapshot coordinates.
struct Box {
    int x, y, w, h;
};
constexpr Box kIcon{20, kTitleBarHeight + 24, 96, 96};
constexpr Box kStatusBox{130, kTitleBarHeight + 24, 370, 36};
constexpr Box kBar{130, kTitleBarHeight + 70, 370, 20};
constexpr Box kDetailBox{130, kTitleBarHeight + 96, 370, 44};

bool dark(Picture::Rgb p) { return p.luminance() < 110; }
bool inked(Picture::Rgb p) { return p.luminance() < 200; }
bool red(Picture::Rgb p) { return p.r > 200 && p.g < 60 && p.b < 60; }
bool barFill(Picture::Rgb p) { return p.b > p.r + 80; }  // the theme's blue

int count(const Picture& pic, Box b, bool (*pred)(Picture::Rgb)) { return pic.count(b.x, b.y, b.w, b.h, pred); }

// Columns of the bar's frame holding some of the bar's fill colour.
int filledColumns(const Picture& pic) {
    int n = 0;
    for (int x = kBar.x; x < kBar.x + kBar.w; ++x) n += pic.count(x, kBar.y, 1, kBar.h, barFill) > 0 ? 1 : 0;
    return n;
}

class WindowTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        icon = dir / "icon.png";  // larger than shown, so it must be scaled
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 256, 256);
        cairo_t* cr = cairo_create(s);
        cairo_set_source_rgb(cr, 1, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        ASSERT_EQ(cairo_surface_write_to_png(s, icon.c_str()), CAIRO_STATUS_SUCCESS);
        cairo_surface_destroy(s);
    }
    std::string icon;
};

class BarValueTest : public WindowTest, public ::testing::WithParamInterface<double> {};

TEST_P(BarValueTest, SnapshotShowsTitleBarIconTextsAndTheBarAtItsValue) {
    const double value = GetParam();
    platform->buildWindow("VarnokQX3", icon, [] {});
    platform->showStatus(kStatus, value, kDetail);
    std::string png = dir / "window.png";
    ASSERT_TRUE(platform->snapshotWindow(png));
    keepSnapshot(png, "window-" + std::to_string(int(value)) + ".png");

    Picture pic(png);
    ASSERT_TRUE(pic.ok());
    ASSERT_EQ(pic.width(), kContentWidth);
    ASSERT_EQ(pic.height(), kTitleBarHeight + kContentHeight);

    EXPECT_GT(pic.count(180, 0, 160, kTitleBarHeight, dark), 30) << "no title in the title bar";
    EXPECT_EQ(count(pic, kIcon, red), kIcon.w * kIcon.h) << "icon not filling its 96 x 96 frame";
    EXPECT_EQ(pic.count(0, kTitleBarHeight, kContentWidth, kContentHeight, red), kIcon.w * kIcon.h)
        << "icon pixels outside its frame";
    // Two lines of status text, the second ellipsized: ink across most of both lines.
    EXPECT_GT(count(pic, kStatusBox, dark), 600);
    EXPECT_GT(pic.count(kStatusBox.x, kStatusBox.y + 18, kStatusBox.w, 18, dark), 200) << "no second line";
    EXPECT_GT(count(pic, kDetailBox, inked), 300);
    EXPECT_EQ(pic.count(kStatusBox.x, kStatusBox.y + kStatusBox.h, kStatusBox.w, 6, dark), 0)
        << "status text runs into the bar";

    const int expectedColumns = int(kBar.w * value / 100);
    EXPECT_NEAR(filledColumns(pic), expectedColumns, 8);
}

INSTANTIATE_TEST_SUITE_P(Values, BarValueTest, ::testing::Values(0.0, 42.0, 100.0));

TEST_F(WindowTest, WithoutAnIconFileTheWindowHasNoIcon) {
    platform->buildWindow("VarnokQX3", dir / "missing.png", [] {});
    platform->showStatus("Bereit", 100, "");
    std::string png = dir / "window.png";
    ASSERT_TRUE(platform->snapshotWindow(png));
    Picture pic(png);
    ASSERT_EQ(pic.height(), kTitleBarHeight + kContentHeight);
    EXPECT_EQ(count(pic, kIcon, inked), 0);
    EXPECT_GT(count(pic, kStatusBox, dark), 50);
}

// Without a value the bar keeps moving; a value stops it where the value says.
TEST_F(WindowTest, BarPulsesUntilAValueComes) {
    std::string first = dir / "first.png", later = dir / "later.png";
    bool moved = false, stoppedStill = false;
    std::function<void()> watch;
    runLoop([&] {
        platform->buildWindow("VarnokQX3", icon, [] {});
        platform->showStatus(kStatus, std::nullopt, kDetail);
        ASSERT_TRUE(platform->snapshotWindow(first));
        // Look again every 100 ms until the bar has moved (for at most half a minute).
        auto tries = std::make_shared<int>(0);
        watch = [&, tries] {
            ASSERT_TRUE(platform->snapshotWindow(later));
            moved = !Picture(first).sameArea(Picture(later), kBar.x, kBar.y, kBar.w, kBar.h);
            if (!moved && ++*tries < 300) return platform->postAfter(100ms, watch);
            keepSnapshot(later, "window-pulsing.png");
            // Laid out by the loop by now, not by the snapshot: still the fixed content size.
            EXPECT_EQ(Picture(later).width(), kContentWidth);
            EXPECT_EQ(Picture(later).height(), kTitleBarHeight + kContentHeight);
            platform->showStatus(kStatus, 30, kDetail);
            ASSERT_TRUE(platform->snapshotWindow(first));
            platform->postAfter(500ms, [&] {
                ASSERT_TRUE(platform->snapshotWindow(later));
                stoppedStill = Picture(first).sameArea(Picture(later), kBar.x, kBar.y, kBar.w, kBar.h);
                EXPECT_NEAR(filledColumns(Picture(later)), int(kBar.w * 0.3), 8);
                platform->terminate();
            });
        };
        platform->postAfter(100ms, watch);
    });
    EXPECT_TRUE(moved) << "the bar did not move without a value";
    EXPECT_TRUE(stoppedStill) << "the bar kept moving after a value came";
}

// Closing the window is the player's wish the launcher acts on; the backend only reports it.
TEST_F(WindowTest, ClosingHidesTheWindowReportsItAndKeepsTheApplication) {
    int closed = 0;
    bool visibleAfterClose = true, visibleAfterShow = false, stillRunning = false;
    GtkWindow* window = nullptr;
    runLoop([&] {
        platform->buildWindow("VarnokQX3 Schließen", icon, [&] {
            ++closed;
            platform->post([&] {
                stillRunning = gtk_main_level() > 0;
                visibleAfterClose = gtk_widget_get_visible(GTK_WIDGET(window));
                platform->showWindow();
                visibleAfterShow = gtk_widget_get_visible(GTK_WIDGET(window));
                platform->terminate();
            });
        });
        window = findWindow("VarnokQX3 Schließen");
        ASSERT_NE(window, nullptr);
        gtk_window_close(window);  // as the title bar's close button does
    });
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(stillRunning);
    EXPECT_FALSE(visibleAfterClose);
    EXPECT_TRUE(visibleAfterShow);
}

TEST_F(WindowTest, SnapshotFailsWithoutAWindowOrAPlaceToWrite) {
    EXPECT_FALSE(platform->snapshotWindow(dir / "none.png"));
    EXPECT_FALSE(exists(dir / "none.png"));
    platform->buildWindow("VarnokQX3", icon, [] {});
    EXPECT_FALSE(platform->snapshotWindow(dir / "no/such/folder/x.png"));
    EXPECT_TRUE(platform->snapshotWindow(dir / "x.png"));
}

}  // namespace
}  // namespace varnok::testing
