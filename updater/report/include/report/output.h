// What the updater tells its caller: result objects, progress and the final error of every
// command, in the output mode the command line chose.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fd_io.h"
#include "common/json_writer.h"

namespace varnok {

enum class OutputMode {
    plain,        // client commands without --json/--zenity: text for a person at a terminal
    json,         // --json: JSON lines
    zenity,       // --zenity: "# text" and percent lines for a zenity progress dialog
    resultLines,  // package channel without --json/--zenity: result objects as JSON lines, nothing else
};

// The least time between two throttled JSON progress objects. The client commands let a download
// event through 150 ms after the last object, the package channel only more than 200 ms after it.
inline constexpr int64_t kClientJsonGapNs = 150'000'000;
inline constexpr int64_t kXplatJsonGapNs = 200'000'000 + 1;

// Integer percent of a stage's band; unknown stages give 0, a done above total is not clamped.
int percent(std::string_view stage, int64_t done, int64_t total);

class Reporter {
public:
    using Clock = std::function<int64_t()>;  // monotonic nanoseconds

    Reporter(OutputMode mode, std::string lang, std::string command, int outFd = 1, int errFd = 2, Clock clock = {},
             int64_t jsonGapNs = kClientJsonGapNs);

    OutputMode mode() const { return mode_; }
    const std::string& lang() const { return lang_; }

    // The catalogue text of a key in the user language (the key itself when unknown).
    std::string text(std::string_view key) const;

    // The progress label: stage text, or the ready text for current/done, plus the path
    // for install and download.
    std::string label(std::string_view stage, std::string_view msg) const;

    // A stage of a client command.
    void progress(std::string_view stage, std::string_view msg, int64_t done, int64_t total);
    // Bytes of a package download (done of total).
    void packageProgress(int64_t done, int64_t total);

    // A result object (keys sorted).
    void emit(const JsonObject& obj);
    // A result record already in JSON form, its fields in declared order; nothing in zenity mode.
    void emitRecord(std::string_view json);
    // "# <text of key>\n<pct>\n", in zenity mode only.
    void zenityStep(std::string_view key, int pct);
    // Text on the standard output as given, in every mode: the answer of a command that has no
    // output mode (version, texts, text) and the repair message of xplat-recover.
    void say(std::string_view text);
    // A line on the error output, as given (the caller adds the line feed).
    void note(std::string_view line);

    // Prints the error in every channel of the mode and returns the exit status; ending the
    // process is the caller's business.
    int report(const UpdErr& e);

private:
    bool throttled(int64_t now) const;

    OutputMode mode_;
    std::string lang_;
    std::string command_;
    int out_, err_;
    Clock clock_;
    int64_t jsonGapNs_;
    int lastPct_ = -1;
    int64_t lastAt_ = 0;
    bool printedAny_ = false;
};

}  // namespace varnok
