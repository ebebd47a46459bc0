// The launcher's user interface as the rest of the launcher uses it: the status call `set`, the
// dialog call `ask`, `quit`, `openLogs` and the window-closed rule. Background threads call these;
// the work itself happens on the main thread through the UI host.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/settings.h"
#include "desktop_facts.h"
#include "ui_host.h"

namespace varnok::launcher {

class UI {
public:
    // With a log, every dialog and its answer are noted there.
    UI(UiHost& host, DesktopFacts& desktop, Settings& settings, const Log* log = nullptr);

    // Builds and shows the window; main thread. Fails when it cannot be shown (no display).
    Expected<> buildWindow();

    // Status line, bar (a value 0..100, or none for a moving bar) and detail line. Returns at once.
    void set(const std::string& text, std::optional<double> value, const std::string& detail = "");

    // A modal alert; the position of the chosen button. Blocks the caller; any thread.
    int ask(const std::string& text, const std::vector<std::string>& buttons,
            AlertStyle style = AlertStyle::warning);

    void quit();
    void openLogs();

    // The player closed the window: the launcher ends unless the game runs.
    void windowClosed();

    // Runs work on the main thread and waits for it (inline when already there).
    void onMain(const std::function<void()>& work);

    // A picture of the window named "window" or of an open alert named "dialog", into the
    // snapshot folder when one is set: "mac-<NN>-<pid>-<name>.png".
    std::optional<std::string> nextSnapshotPath(const std::string& name);

    std::optional<std::string> notice;      // shown once before the launch sequence
    std::atomic<bool> gameStarted{false};

private:
    UiHost& host_;
    DesktopFacts& desktop_;
    Settings& settings_;
    const Log* log_;
    std::string lastSnapText_;
    int snapCount_ = 0;
};

// Runs work on the main thread and waits for it (inline when already there). The caller must not
// be what keeps the main thread busy.
void runOnMain(UiHost& host, const std::function<void()>& work);

// The first two words of a status line, split at single blanks.
std::string firstTwoWords(const std::string& text);

}  // namespace varnok::launcher
