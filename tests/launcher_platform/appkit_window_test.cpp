// The AppKit launcher window under a real X server (GNUstep here), judged by its pictures and by
// the texts its boxes show: where things are, what the bar shows, long texts, closing.
#include <cairo.h>

#include <algorithm>
#include <list>

#include "appkit_inspect.h"
#include "gui_fixture.h"
#include "texts/texts.h"

namespace varnok::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kContentWidth = 520, kContentHeight = 170;

const std::string kStatus = "Die Spieldateien werden überprüft und beschädigte Pakete erneut heruntergeladen";
const std::string kDetail =
    "/home/spielerin/.local/share/VarnokQX3/Installationen/Hauptspiel/Datenpakete/Landschaften/"
    "Nordküste/Gelände_hochauflösend_0042.pak";

// Frames in the content area, top-left origin; the picture adds the title bar above.
struct Box {
    int x, y, w, h;
};
constexpr Box kIcon{20, 24, 96, 96};
constexpr Box kStatusBox{130, 24, 370, 36};
constexpr Box kBar{130, 70, 370, 20};
constexpr Box kDetailBox{130, 96, 370, 44};

bool dark(Picture::Rgb p) { return p.luminance() < 110; }
bool red(Picture::Rgb p) { return p.r > 200 && p.g < 60 && p.b < 60; }

// A picture of the window, with the content area's coordinates: the frame may draw a border
// around the content, the same on each side, and the title bar above.
struct Shot {
    explicit Shot(const std::string& png)
        : pic(png), left((pic.width() - kContentWidth) / 2), top(pic.height() - kContentHeight - left) {}
    int count(Box b, bool (*pred)(Picture::Rgb)) const { return pic.count(left + b.x, top + b.y, b.w, b.h, pred); }
    bool sameArea(const Shot& other, Box b) const { return pic.sameArea(other.pic, left + b.x, top + b.y, b.w, b.h); }
    // Pixels that stand out from the window's background (themes differ in its shade).
    int inked(Box b) const {
        const int background = pic.at(left + 4, top + kContentHeight - 4).luminance();
        return pic.count(left + b.x, top + b.y, b.w, b.h,
                         [background](Picture::Rgb p) { return std::abs(p.luminance() - background) > 40; });
    }
    Picture pic;
    int left;  // the border's width
    int top;   // the title bar's height and the border
};

class AppKitWindowTest : public GuiTest {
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

    // Columns of the bar's frame that differ from the empty bar of `empty`.
    static int filledColumns(const Shot& shot, const Shot& empty) {
        int n = 0;
        for (int x = kBar.x + 3; x < kBar.x + kBar.w - 3; ++x)
            if (!shot.sameArea(empty, {x, kBar.y, 1, kBar.h})) ++n;
        return n;
    }

    std::string icon;
};

class AppKitBarValueTest : public AppKitWindowTest, public ::testing::WithParamInterface<double> {};

TEST_P(AppKitBarValueTest, SnapshotShowsTitleBarIconTextsAndTheBarAtItsValue) {
    const double value = GetParam();
    platform->buildWindow("VarnokQX3", icon, [] {});
    platform->showStatus(kStatus, 0, kDetail);
    ASSERT_TRUE(platform->snapshotWindow(dir / "empty.png"));
    platform->showStatus(kStatus, value, kDetail);
    std::string png = dir / "window.png";
    ASSERT_TRUE(platform->snapshotWindow(png));
    keepSnapshot(png, "appkit-window-" + std::to_string(int(value)) + ".png");

    Shot shot(png), empty(dir / "empty.png");
    ASSERT_TRUE(shot.pic.ok());
    ASSERT_GE(shot.left, 0);
    ASSERT_LE(shot.left, 4) << "a frame wider than a border";
    ASSERT_GT(shot.top, 10) << "no title bar above the content";
    EXPECT_GT(shot.pic.count(180, 0, 160, shot.top, dark), 30) << "no title in the title bar";
    EXPECT_EQ(shot.count(kIcon, red), kIcon.w * kIcon.h) << "icon not filling its 96 x 96 frame";
    EXPECT_EQ(shot.count({0, 0, kContentWidth, kContentHeight}, red), kIcon.w * kIcon.h) << "icon pixels outside its frame";
    EXPECT_GT(shot.count(kStatusBox, dark), 600);
    EXPECT_GT(shot.count({kStatusBox.x, kStatusBox.y + 18, kStatusBox.w, 18}, dark), 200) << "no second line";
    EXPECT_GT(shot.inked(kDetailBox), 300);
    EXPECT_EQ(shot.count({kStatusBox.x, kStatusBox.y + kStatusBox.h, kStatusBox.w, 6}, dark), 0)
        << "status text runs into the bar";
    EXPECT_NEAR(filledColumns(shot, empty), int((kBar.w - 6) * value / 100), 8);
}

INSTANTIATE_TEST_SUITE_P(Values, AppKitBarValueTest, ::testing::Values(0.0, 42.0, 100.0));

TEST_F(AppKitWindowTest, WithoutAnIconFileTheWindowHasNoIcon) {
    platform->buildWindow("VarnokQX3", dir / "missing.png", [] {});
    platform->showStatus("Bereit", 100, "");
    ASSERT_TRUE(platform->snapshotWindow(dir / "window.png"));
    Shot shot(dir / "window.png");
    ASSERT_TRUE(shot.pic.ok());
    EXPECT_EQ(shot.inked(kIcon), 0);
    EXPECT_GT(shot.count(kStatusBox, dark), 50);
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

const std::string kEllipsis = "\u2026";

class AppKitLongTextTest : public AppKitWindowTest, public ::testing::WithParamInterface<LongTextCase> {};

// However long the texts, the window keeps its size: the status line wraps to two lines and ends
// in an ellipsis, the detail line loses its middle, and nothing is drawn past the boxes.
TEST_P(AppKitLongTextTest, WindowKeepsItsSize) {
    const LongTextCase& c = GetParam();
    appkit::WindowFacts shortSeen, longSeen;
    runLoop([&] {
        platform->buildWindow("VarnokQX3", icon, [] {});
        platform->showStatus("Bereit", 60, "");
        ASSERT_TRUE(platform->snapshotWindow(dir / "short.png"));
        shortSeen = appkit::windowFacts("VarnokQX3");
        platform->showStatus(c.status, 60, c.detail);
        // Once the loop has had its turn: a window that asked to grow would have grown by then.
        platform->postAfter(200ms, [&] {
            ASSERT_TRUE(platform->snapshotWindow(dir / "long.png"));
            longSeen = appkit::windowFacts("VarnokQX3");
            platform->terminate();
        });
    });
    keepSnapshot(dir / "long.png", "appkit-window-long-" + c.name + ".png");
    ASSERT_TRUE(shortSeen.found && longSeen.found);
    EXPECT_EQ(shortSeen.contentWidth, kContentWidth);
    EXPECT_EQ(shortSeen.contentHeight, kContentHeight);
    EXPECT_EQ(longSeen.contentWidth, kContentWidth);
    EXPECT_EQ(longSeen.contentHeight, kContentHeight);

    Shot before(dir / "short.png"), after(dir / "long.png");
    ASSERT_TRUE(before.pic.ok() && after.pic.ok());
    EXPECT_EQ(after.pic.width(), before.pic.width());
    EXPECT_EQ(after.pic.height(), before.pic.height());

    ASSERT_EQ(longSeen.texts.size(), 2u);
    const appkit::ShownText& status = longSeen.texts[0];
    const appkit::ShownText& detail = longSeen.texts[1];
    EXPECT_LE(status.lines, 2);
    EXPECT_LE(detail.lines, 2);
    EXPECT_EQ(status.text != c.status, c.statusCut) << status.text;
    EXPECT_EQ(detail.text != c.detail, c.detailCut) << detail.text;
    // The status keeps its start and loses its end; the detail keeps both and loses its middle.
    const std::string statusStart = c.status.substr(0, 12);
    EXPECT_EQ(status.text.substr(0, statusStart.size()), statusStart);
    if (c.statusCut) {
        EXPECT_EQ(status.lines, 2);
        EXPECT_TRUE(status.text.ends_with(kEllipsis)) << status.text;
    }
    if (c.detailCut) {
        EXPECT_EQ(detail.lines, 2);
        EXPECT_TRUE(detail.text.starts_with(c.detail.substr(0, 20))) << detail.text;
        EXPECT_TRUE(detail.text.ends_with("_END.pak")) << detail.text;
    }

    // What the boxes say is what the picture shows: text in the boxes, none past them.
    EXPECT_GT(after.count({kStatusBox.x, kStatusBox.y, kStatusBox.w, 18}, dark), 200) << "no first line";
    if (status.lines == 2) {
        EXPECT_GT(after.count({kStatusBox.x, kStatusBox.y + 18, kStatusBox.w, 18}, dark), 200) << "no second line";
    }
    EXPECT_EQ(after.count({kStatusBox.x + kStatusBox.w, kStatusBox.y, kContentWidth - kStatusBox.x - kStatusBox.w - 2,
                           kStatusBox.h},
                          dark),
              0)
        << "status text past the right edge of its box";
    EXPECT_EQ(after.count({kStatusBox.x, kStatusBox.y + kStatusBox.h, kStatusBox.w, 6}, dark), 0)
        << "status text runs into the bar";
    EXPECT_EQ(after.count(kIcon, red), kIcon.w * kIcon.h) << "the icon moved";
    EXPECT_TRUE(after.sameArea(before, kBar)) << "the bar moved or changed";
    if (!c.detail.empty()) {
        EXPECT_GT(after.inked(kDetailBox), 100) << "no detail text";
    }
    const int belowDetail = kDetailBox.y + kDetailBox.h;
    EXPECT_EQ(after.inked({kDetailBox.x, belowDetail, kDetailBox.w, kContentHeight - belowDetail - 2}), 0)
        << "detail text below its box";
}

INSTANTIATE_TEST_SUITE_P(Texts, AppKitLongTextTest, ::testing::ValuesIn(longTextCases()),
                         [](const auto& info) { return info.param.name; });

// Without a value the bar keeps moving; a value stops it where the value says.
TEST_F(AppKitWindowTest, BarMovesUntilAValueComes) {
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
            moved = !Shot(first).sameArea(Shot(later), kBar);
            if (!moved && ++*tries < 300) return platform->postAfter(100ms, watch);
            keepSnapshot(later, "appkit-window-moving.png");
            platform->showStatus(kStatus, 30, kDetail);
            ASSERT_TRUE(platform->snapshotWindow(first));
            platform->postAfter(500ms, [&] {
                ASSERT_TRUE(platform->snapshotWindow(later));
                stoppedStill = Shot(first).sameArea(Shot(later), kBar);
                platform->terminate();
            });
        };
        platform->postAfter(100ms, watch);
    });
    EXPECT_TRUE(moved) << "the bar did not move without a value";
    EXPECT_TRUE(stoppedStill) << "the bar kept moving after a value came";
}

// Closing the window is the player's wish the launcher acts on; the backend only reports it.
TEST_F(AppKitWindowTest, ClosingHidesTheWindowReportsItAndKeepsTheApplication) {
    int closed = 0;
    bool visibleAfterClose = true, visibleAfterShow = false, pressed = false;
    runLoop([&] {
        platform->buildWindow("VarnokQX3 Schließen", icon, [&] {
            ++closed;
            platform->post([&] {
                visibleAfterClose = appkit::windowFacts("VarnokQX3 Schließen").visible;
                platform->showWindow();
                visibleAfterShow = appkit::windowFacts("VarnokQX3 Schließen").visible;
                platform->terminate();
            });
        });
        pressed = appkit::pressCloseButton("VarnokQX3 Schließen");
    });
    EXPECT_TRUE(pressed);
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(visibleAfterClose);
    EXPECT_TRUE(visibleAfterShow);
}

TEST_F(AppKitWindowTest, SnapshotFailsWithoutAWindowOrAPlaceToWrite) {
    EXPECT_FALSE(platform->snapshotWindow(dir / "none.png"));
    EXPECT_FALSE(exists(dir / "none.png"));
    platform->buildWindow("VarnokQX3", icon, [] {});
    EXPECT_FALSE(platform->snapshotWindow(dir / "no/such/folder/x.png"));
    EXPECT_TRUE(platform->snapshotWindow(dir / "x.png"));
}

}  // namespace
}  // namespace varnok::testing
