// What the updater tells its caller: result objects, progress and the final error, in one of
// three modes (JSON lines, zenity dialog lines, plain text).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fd_io.h"
#include "common/json_writer.h"

namespace varnok {

enum class OutputMode { plain, json, zenity };

// Integer percent of a stage's band; unknown stages give 0, a done above total is not clamped.
int percent(std::string_view stage, int64_t done, int64_t total);


class Reporter {
public:
    using Clock = std::function<int64_t()>;  // monotonic nanoseconds

    Reporter(OutputMode mode, std::string lang, std::string command, int outFd = 1, int errFd = 2,
             Clock clock = {});

    OutputMode mode() const { return mode_; }
    const std::string& lang() const { return lang_; }

    // The progress label: stage text, or the ready text for current/done, plus the path
    // for install and download.
    std::string label(std::string_view stage, std::string_view msg) const;

    void progress(std::string_view stage, std::string_view msg, int64_t done, int64_t total);
    void emit(const JsonObject& obj);

    // Prints the error in every channel of the mode and returns the exit status.
    int report(const UpdErr& e);
    [[noreturn]] void fail(const UpdErr& e);

private:
    OutputMode mode_;
    std::string lang_;
    std::string command_;
    int out_, err_;
    Clock clock_;
    int lastPct_ = -1;
    int64_t lastAt_ = 0;
    bool printedAny_ = false;
};

}  // namespace varnok
