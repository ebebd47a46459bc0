// The launcher window under a real X server, judged by its pictures: where things are, that the
// texts are drawn, what the bar shows, and what closing it does. GTK only: it reads GTK's and
// Pango's own layout; the AppKit window has its tests in appkit_window_test.mm.
#include <gtk/gtk.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <vector>

#include "gui_fixture.h"
#include "launcher_window.h"
#include "texts/texts.h"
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

// The visible toplevel titled `title` (the newest when there are several).
GtkWindow* findWindow(const std::string& title) {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        GtkWindow* w = GTK_WINDOW(l->data);
        const char* t = gtk_window_get_title(w);
        if (t && title == t && gtk_widget_get_visible(GTK_WIDGET(w))) found = w;
    }
    g_list_free(all);
    return found;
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

// The longest text of a language's catalogue, as a status line could show it.
std::string longestText(std::string_view lang) {
    std::string_view longest;
    for (const auto& e : textCatalogue()) {
        const std::string_view t = e.text[langIndex(lang)];
        if (t.size() > longest.size()) longest = t;
    }
    return std::string(longest);
}

// A file name of 300 characters without a place to break, with an end that must stay readable.
std::string longFileName() {
    std::string name = "Gelaende_";
    while (name.size() < 292) name += "Nordkueste_";
    name.resize(292);
    return name + "_END.pak";
}

struct LongTextCase {
    std::string name;
    std::string status;
    std::string detail;
    bool statusCut;  // too long for two lines of the status box
    bool detailCut;  // too long for two lines of the detail box
    friend void PrintTo(const LongTextCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<LongTextCase> longTextCases() {
    std::vector<LongTextCase> out;
    for (std::string_view lang : languages)
        out.push_back({"Longest" + std::string(lang), longestText(lang), "12.0 MB / 80.5 MB", true, false});
    out.push_back({"FirstStartEn", std::string(textFor("prefix_setup", "en")), "", false, false});
    out.push_back({"DownloadLabel", std::string(textFor("stage_download", "en")) + " " + longFileName(), "1 MB / 9 MB",
                   true, false});
    out.push_back({"DetailFileName", std::string(textFor("stage_download", "de")), longFileName(), false, true});
    out.push_back({"BothLong", longestText("fr"), longFileName(), true, true});
    return out;
}

// What a label draws of its text after layout: how many lines, whether it was cut, and whether
// its first and its last character are among what is drawn.
struct Drawn {
    int lines = 0;
    bool cut = false, start = false, end = false;
};

Drawn drawn(GtkLabel* label) {
    PangoLayout* layout = gtk_label_get_layout(label);
    Drawn d;
    d.lines = pango_layout_get_line_count(layout);
    d.cut = pango_layout_is_ellipsized(layout);
    const int length = int(std::strlen(pango_layout_get_text(layout)));
    for (int i = 0; i < d.lines; ++i)
        for (GSList* r = pango_layout_get_line_readonly(layout, i)->runs; r; r = r->next) {
            const PangoItem* item = static_cast<PangoGlyphItem*>(r->data)->item;
            if (item->analysis.flags & PANGO_ANALYSIS_FLAG_IS_ELLIPSIS) continue;
            d.start = d.start || item->offset == 0;
            d.end = d.end || item->offset + item->length == length;
        }
    return d;
}

// The window's labels from top to bottom: the status line, then the detail line.
std::vector<GtkLabel*> labelsOf(GtkWidget* window) {
    std::vector<GtkLabel*> out;
    std::function<void(GtkWidget*)> visit = [&](GtkWidget* w) {
        if (GTK_IS_LABEL(w)) out.push_back(GTK_LABEL(w));
        if (!GTK_IS_CONTAINER(w)) return;
        GList* children = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* c = children; c; c = c->next) visit(GTK_WIDGET(c->data));
        g_list_free(children);
    };
    visit(window);
    std::sort(out.begin(), out.end(), [](GtkLabel* a, GtkLabel* b) {
        GtkAllocation x, y;
        gtk_widget_get_allocation(GTK_WIDGET(a), &x);
        gtk_widget_get_allocation(GTK_WIDGET(b), &y);
        return x.y < y.y;
    });
    return out;
}

class LongTextTest : public WindowTest, public ::testing::WithParamInterface<LongTextCase> {
protected:
    struct Seen {
        int width = 0, height = 0;                    // the window's allocation
        int requestedWidth = 0, requestedHeight = 0;  // the size it asks for
        std::string png;
        Drawn status, detail;
    };

    // Shows the texts and lets the loop lay the window out and grant it the size it asks for (or
    // ten seconds pass), then pictures it.
    void showAndSettle(const std::string& status, const std::string& detail, const std::string& png,
                       std::function<void(Seen)> then) {
        platform->showStatus(status, 60, detail);
        auto tries = std::make_shared<int>(0);
        std::function<void()>& look = looks_.emplace_back();
        look = [=, this, &look] {
            GtkWidget* w = GTK_WIDGET(findWindow("VarnokQX3"));
            ASSERT_NE(w, nullptr);
            GtkRequisition asked;
            gtk_widget_get_preferred_size(w, nullptr, &asked);
            Seen seen{gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w), asked.width, asked.height,
                      png};
            const bool settled = gtk_widget_get_mapped(w) && seen.width == asked.width && seen.height == asked.height;
            if (!settled && ++*tries < 200) return platform->postAfter(50ms, look);
            ASSERT_TRUE(platform->snapshotWindow(png));
            const auto labels = labelsOf(w);
            ASSERT_EQ(labels.size(), 2u);
            seen.status = drawn(labels[0]);
            seen.detail = drawn(labels[1]);
            then(seen);
        };
        platform->postAfter(0ms, look);
    }

private:
    std::list<std::function<void()>> looks_;  // each stays in place while the loop may call it
};

// However long the texts, the window keeps its size: the status line wraps to two lines and ends
// in an ellipsis, the detail line loses its middle, and the bar stays where it is.
TEST_P(LongTextTest, WindowKeepsItsSize) {
    const LongTextCase& c = GetParam();
    Seen shortSeen, longSeen;
    runLoop([&] {
        platform->buildWindow("VarnokQX3", icon, [] {});
        showAndSettle("Bereit", "", dir / "short.png", [&](Seen s) {
            shortSeen = s;
            showAndSettle(c.status, c.detail, dir / "long.png", [&](Seen l) {
                longSeen = l;
                platform->terminate();
            });
        });
    });
    ASSERT_FALSE(longSeen.png.empty());
    keepSnapshot(longSeen.png, "window-long-" + c.name + ".png");

    EXPECT_EQ(shortSeen.width, kContentWidth);
    EXPECT_EQ(shortSeen.height, kContentHeight);
    EXPECT_EQ(longSeen.width, kContentWidth) << "asks for " << longSeen.requestedWidth;
    EXPECT_EQ(longSeen.height, kContentHeight) << "asks for " << longSeen.requestedHeight;
    EXPECT_EQ(longSeen.requestedWidth, kContentWidth);
    EXPECT_EQ(longSeen.requestedHeight, kContentHeight);

    Picture before(shortSeen.png), after(longSeen.png);
    ASSERT_TRUE(before.ok() && after.ok());
    EXPECT_EQ(after.width(), before.width());
    EXPECT_EQ(after.height(), before.height());
    ASSERT_EQ(after.width(), kContentWidth);
    ASSERT_EQ(after.height(), kTitleBarHeight + kContentHeight);

    // The status keeps its start and loses its end; the detail keeps both and loses its middle.
    EXPECT_TRUE(longSeen.status.start);
    EXPECT_LE(longSeen.status.lines, 2);
    EXPECT_EQ(longSeen.status.cut, c.statusCut);
    if (c.statusCut) {
        EXPECT_EQ(longSeen.status.lines, 2);
        EXPECT_FALSE(longSeen.status.end);
    }
    EXPECT_LE(longSeen.detail.lines, 2);
    EXPECT_EQ(longSeen.detail.cut, c.detailCut);
    if (c.detailCut) {
        EXPECT_EQ(longSeen.detail.lines, 2);
        EXPECT_TRUE(longSeen.detail.start && longSeen.detail.end) << "the detail lost its start or its end";
    }

    // What the layout says is what the picture shows: text in the boxes, none past them.
    EXPECT_GT(after.count(kStatusBox.x, kStatusBox.y, kStatusBox.w, 18, dark), 200) << "no first line";
    if (longSeen.status.lines == 2) {
        EXPECT_GT(after.count(kStatusBox.x, kStatusBox.y + 18, kStatusBox.w, 18, dark), 200) << "no second line";
    }
    EXPECT_EQ(after.count(kStatusBox.x + kStatusBox.w, kStatusBox.y, kContentWidth - kStatusBox.x - kStatusBox.w,
                          kStatusBox.h, inked),
              0)
        << "status text past the right edge of its box";
    EXPECT_EQ(after.count(kStatusBox.x, kStatusBox.y + kStatusBox.h, kStatusBox.w, 6, dark), 0)
        << "status text runs into the bar";
    EXPECT_EQ(count(after, kIcon, red), kIcon.w * kIcon.h) << "the icon moved";
    EXPECT_NEAR(filledColumns(after), int(kBar.w * 0.6), 8) << "the bar does not show its value";
    if (!c.detail.empty()) {
        EXPECT_GT(count(after, kDetailBox, inked), 100) << "no detail text";
        EXPECT_EQ(after.count(kDetailBox.x + kDetailBox.w, kDetailBox.y, kContentWidth - kDetailBox.x - kDetailBox.w,
                              kDetailBox.h, inked),
                  0)
            << "detail text past the right edge of its box";
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, LongTextTest, ::testing::ValuesIn(longTextCases()),
                         [](const auto& c) { return c.param.name; });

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
