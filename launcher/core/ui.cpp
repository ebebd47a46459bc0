/*
 * Puts status, dialogs and quitting on the host's main thread. set, quit and openLogs post their
 * work and return at once, while ask goes through runOnMain and blocks its caller until the dialog
 * has ended. With a snapshot folder or scripted answers set, a timer also pictures the window and
 * dialogs and answers the latter.
 */
#include "core/ui.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <future>

#include "common/strings.h"

namespace varnok::launcher {

namespace {

// How long after a status change the window is pictured, and after an alert opens before it is
// pictured and a scripted answer is given.
constexpr std::chrono::milliseconds kWindowSnapDelay{300};
constexpr std::chrono::milliseconds kAnswerDelay{800};

}  // namespace

// "Checking for updates …" gives "Checking for"; a text with fewer than two spaces comes back
// whole.
std::string firstTwoWords(const std::string& text) {
    const size_t first = text.find(' ');
    if (first == std::string::npos) return text;
    const size_t second = text.find(' ', first + 1);
    return second == std::string::npos ? text : text.substr(0, second);
}

UI::UI(UiHost& host, DesktopFacts& desktop, Settings& settings, const Log* log)
    : host_(host), desktop_(desktop), settings_(settings), log_(log) {}

Expected<> UI::buildWindow() {
    // The UI host reports a window it cannot show by throwing; from here on it is a value.
    try {
        host_.buildWindow("VarnokQX3", settings_.res + "/VarnokQX3.png", [this] { windowClosed(); });
    } catch (const std::exception& e) {
        return failure(e.what());
    }
    return {};
}

std::optional<std::string> UI::nextSnapshotPath(const std::string& name) {
    if (!settings_.snapDir) return std::nullopt;
    // Window and dialog pictures share this counter, so the names sort in the order taken: the
    // third picture of process 4711, a dialog, is mac-03-4711-dialog.png.
    ++snapCount_;
    char buf[64];
    std::snprintf(buf, sizeof buf, "mac-%02d-%d-", snapCount_, int(::getpid()));
    return *settings_.snapDir + "/" + buf + name + ".png";
}

void UI::set(const std::string& text, std::optional<double> value, const std::string& detail) {
    // Captures copies, because the caller's strings may be gone by the time the posted work runs.
    host_.post([this, text, value, detail] {
        host_.showStatus(text, value, detail);
        const std::string words = firstTwoWords(text);
        // Only a change in the first two words calls for a new picture, so a text that differs
        // further on, such as in a running number, does not produce one each time.
        if (words != lastSnapText_) {
            lastSnapText_ = words;
            if (settings_.snapDir) {
                host_.postAfter(kWindowSnapDelay, [this] {
                    if (auto path = nextSnapshotPath("window")) host_.snapshotWindow(*path);
                });
            }
        }
    });
}

void runOnMain(UiHost& host, const std::function<void()>& work) {
    // Posting and then waiting on the main thread would deadlock, since the thread would wait for
    // work only it can run.
    if (host.isMainThread()) {
        work();
        return;
    }
    std::promise<void> done;
    // Capturing by reference is possible because this frame stays until done is set.
    host.post([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

void UI::onMain(const std::function<void()>& work) {
    runOnMain(host_, work);
}

int UI::ask(const std::string& text, const std::vector<std::string>& buttons, AlertStyle style) {
    int answer = -1;
    onMain([&] {
        const Alert alert{"VarnokQX3", text, buttons, style};
        std::optional<std::chrono::milliseconds> timer;
        // Without snapshots or scripted answers there is no timer, and the dialog waits for the
        // player.
        if (settings_.snapDir || !settings_.testAnswers.empty()) timer = kAnswerDelay;
        answer = host_.runAlert(alert, timer, [this](OpenAlert& open) {
            if (auto path = nextSnapshotPath("dialog")) open.snapshot(*path);
            // Each dialog uses up one answer from the front. Once they run out, dialogs stay open
            // for a person.
            if (!settings_.testAnswers.empty()) {
                const int a = settings_.testAnswers.front();
                settings_.testAnswers.pop_front();
                open.end(a);
            }
        });
    });
    // An answer that is a valid index is logged as its button's label, and anything else as the
    // bare number.
    if (log_) {
        // One line, whatever the text holds: the log is read line by line.
        (*log_)("dialog: " + replaceAll(text, "\n", " / ") + " -> " +
                (answer >= 0 && size_t(answer) < buttons.size() ? buttons[size_t(answer)] : std::to_string(answer)));
    }
    return answer;
}

void UI::quit() {
    host_.post([this] { host_.terminate(); });
}

void UI::openLogs() {
    const std::string dir = settings_.logsDir;
    host_.post([this, dir] { desktop_.openFolder(dir); });
}

void UI::windowClosed() {
    // Once the game has started, closing the window no longer ends the launcher.
    if (!gameStarted) quit();
}

}  // namespace varnok::launcher
