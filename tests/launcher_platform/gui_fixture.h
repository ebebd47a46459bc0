// Shared pieces of the platform tests: a real X server (Xvfb) for the whole test program, the
// real backend this program was built with, pictures read back from PNG, and the main loop run
// under a watchdog.
#pragma once

#include <cairo.h>
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "support/tempdir.h"
#include "support/xvfb.h"
#include "test_backend.h"

extern char** environ;

namespace varnok::testing {

enum class Display { running, notInstalled, failed };

// One Xvfb for the whole test program, started on first use and ended at exit: the toolkit keeps
// its display connection for the life of the process.
inline Display ensureDisplay() {
    static Xvfb server(true);
    static const Display state = [] {
        if (server.state() == Xvfb::State::notInstalled) return Display::notInstalled;
        if (server.state() != Xvfb::State::running) return Display::failed;
        setenv("DISPLAY", server.display().c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        setenv("GDK_BACKEND", "x11", 1);
        setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus on a bare server
        return Display::running;
    }();
    return state;
}

// A picture read back from a PNG file.
class Picture {
public:
    explicit Picture(const std::string& png) : surface_(cairo_image_surface_create_from_png(png.c_str())) {
        if (cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS) cairo_surface_flush(surface_);
    }
    ~Picture() { cairo_surface_destroy(surface_); }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;

    bool ok() const { return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }
    int width() const { return ok() ? cairo_image_surface_get_width(surface_) : 0; }
    int height() const { return ok() ? cairo_image_surface_get_height(surface_) : 0; }

    struct Rgb {
        int r, g, b;
        int luminance() const { return (r * 30 + g * 59 + b * 11) / 100; }
    };
    Rgb at(int x, int y) const {
        const unsigned char* row = cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
        uint32_t px = reinterpret_cast<const uint32_t*>(row)[x];
        return {int((px >> 16) & 0xff), int((px >> 8) & 0xff), int(px & 0xff)};
    }
    // Pixels of the rectangle for which pred holds.
    int count(int x0, int y0, int w, int h, const std::function<bool(Rgb)>& pred) const {
        int n = 0;
        for (int y = std::max(0, y0); y < std::min(height(), y0 + h); ++y)
            for (int x = std::max(0, x0); x < std::min(width(), x0 + w); ++x) n += pred(at(x, y)) ? 1 : 0;
        return n;
    }
    bool sameArea(const Picture& other, int x0, int y0, int w, int h) const {
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x) {
                Rgb a = at(x, y), b = other.at(x, y);
                if (a.r != b.r || a.g != b.g || a.b != b.b) return false;
            }
        return true;
    }

private:
    cairo_surface_t* surface_;
};

// Keeps a copy of a picture for a person to look at when VARNOK_KEEP_SNAPSHOTS names a folder.
inline void keepSnapshot(const std::string& png, const std::string& name) {
    if (const char* dir = std::getenv("VARNOK_KEEP_SNAPSHOTS"); dir && *dir) {
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(png, std::string(dir) + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
    }
}

// The real backend on the shared X server.
class GuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        Display d = ensureDisplay();
        if (d == Display::notInstalled) GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_EQ(d, Display::running) << "Xvfb did not come up";
        platform = makeTestPlatform();
    }

    // Runs the application; a loop still running after a minute is a failure and is ended.
    void runLoop(const std::function<void()>& launched) {
        auto returned = std::make_shared<bool>(false);
        platform->postAfter(std::chrono::seconds(60), [returned] {
            if (*returned) return;
            ADD_FAILURE() << "the main loop was still running after a minute";
            forceQuitLoop();
        });
        platform->runApplication(launched);
        *returned = true;
    }

    TempDir dir;
    std::unique_ptr<launcher::Platform> platform;
};

}  // namespace varnok::testing
