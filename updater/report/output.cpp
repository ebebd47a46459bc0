#include "report/output.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "report/kinds.h"
#include "texts/texts.h"

namespace varnok {

namespace {

struct Band {
    std::string_view stage;
    int lo, hi;
};
constexpr std::array<Band, 7> kBands{{{"manifest", 0, 2},
                                      {"check", 2, 10},
                                      {"download", 10, 90},
                                      {"install", 90, 97},
                                      {"verify", 97, 99},
                                      {"current", 97, 97},
                                      {"done", 97, 97}}};

constexpr int64_t kJsonDownloadGapNs = 150'000'000;
constexpr int64_t kPlainGapNs = 2'000'000'000;

int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string plainValue(const JsonScalar& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
    return std::get<bool>(v) ? "true" : "false";
}

std::string field(const JsonObject& obj, std::string_view key) {
    const auto it = obj.find(key);
    return it == obj.end() ? std::string() : plainValue(it->second);
}

}  // namespace

int percent(std::string_view stage, int64_t done, int64_t total) {
    for (const auto& b : kBands) {
        if (b.stage != stage) continue;
        const double f = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0.0;
        return static_cast<int>(b.lo + (b.hi - b.lo) * f);
    }
    return 0;
}

Reporter::Reporter(OutputMode mode, std::string lang, std::string command, int outFd, int errFd, Clock clock)
    : mode_(mode),
      lang_(std::move(lang)),
      command_(std::move(command)),
      out_(outFd),
      err_(errFd),
      clock_(clock ? std::move(clock) : Clock(steadyNow)) {}

std::string Reporter::label(std::string_view stage, std::string_view msg) const {
    std::string l;
    if (stage == "current" || stage == "done") {
        l = textFor("stage_ready", lang_);
    } else {
        l = textFor("stage_" + std::string(stage), lang_);
    }
    if (stage == "install" || stage == "download") {
        l += ' ';
        l += msg;
    }
    return l;
}

void Reporter::progress(std::string_view stage, std::string_view msg, int64_t done, int64_t total) {
    const int pct = percent(stage, done, total);
    const int64_t now = clock_();
    switch (mode_) {
        case OutputMode::json: {
            if (stage == "download" && printedAny_ && now - lastAt_ < kJsonDownloadGapNs) return;
            JsonObject obj{{"type", "progress"},
                           {"stage", std::string(stage)},
                           {"msg", std::string(msg)},
                           {"done", done},
                           {"total", total},
                           {"pct", int64_t{pct}},
                           {"label", label(stage, msg)}};
            writeOut(out_, toJson(obj) + "\n");
            break;
        }
        case OutputMode::zenity:
            if (stage == "download" && pct == lastPct_) return;
            writeOut(out_, "# " + label(stage, msg) + "\n" + std::to_string(pct) + "\n");
            lastPct_ = pct;
            break;
        case OutputMode::plain:
            if (stage != "done" && stage != "current" && printedAny_ && now - lastAt_ <= kPlainGapNs) return;
            writeOut(err_, "[" + std::string(stage) + "] " + std::string(msg) + " " + std::to_string(done) + "/" +
                               std::to_string(total) + "\n");
            break;
    }
    printedAny_ = true;
    lastAt_ = now;
}

void Reporter::emit(const JsonObject& obj) {
    const std::string type = field(obj, "type");
    switch (mode_) {
        case OutputMode::json:
            writeOut(out_, toJson(obj) + "\n");
            break;
        case OutputMode::zenity:
            if (type == "ready" || type == "done") {
                writeOut(out_, "# " + std::string(textFor("stage_ready", lang_)) + "\n100\n");
            }
            break;
        case OutputMode::plain: {
            if (type == "progress") return;
            if (type == "error") {
                writeOut(err_, "FEHLER [" + field(obj, "kind") + "]: " + field(obj, "msg") + "\n");
                return;
            }
            std::string line = "map[";
            bool first = true;
            for (const auto& [k, v] : obj) {
                if (!first) line += ' ';
                first = false;
                line += k + ":" + plainValue(v);
            }
            writeOut(out_, line + "]\n");
            break;
        }
    }
}

int Reporter::report(const UpdErr& e) {
    Kind kind = e.effectiveKind();
    if (command_ == "prepare" && kind == Kind::game_running) kind = Kind::close_clients;
    std::string user(textFor(kindTextKey(kind), lang_));
    if (kind == Kind::modules) {
        const auto at = user.find("%s");
        if (at != std::string::npos) user.replace(at, 2, e.msg);
    }
    if (mode_ == OutputMode::zenity) writeOut(out_, "# " + user + "\n");
    writeOut(err_, "varnok-update: " + std::string(kindName(kind)) + ": " + e.msg + "\n");
    emit(JsonObject{{"type", "error"}, {"kind", std::string(kindName(kind))}, {"msg", e.msg}, {"user", user}});
    return exitStatus(kind);
}

void Reporter::fail(const UpdErr& e) { std::exit(report(e)); }

}  // namespace varnok
