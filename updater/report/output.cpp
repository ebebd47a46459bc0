/*
 * Turns progress, result objects and errors into the output form chosen for the command. Each call
 * branches on the mode: JSON lines, zenity's text and percent lines, or plain text, with progress
 * on the error output. The progress calls share lastPct_, lastAt_ and printedAny_ to hold back
 * repeated or too frequent output, so a call's effect depends on what was printed before. An error
 * goes through report, which settles the final kind, writes the messages and hands back the exit
 * status.
 */
#include "report/output.h"

#include <array>
#include <chrono>

#include "common/protocol.h"
#include "texts/texts.h"

namespace varnok {

namespace pr = protocol;

namespace {

// The share of the whole progress bar, in percent, that a stage moves through from lo to hi.
struct Band {
    std::string_view stage;
    int lo, hi;
};
// The working stages join end to end, so the bar does not jump back between them; current and done
// sit at 97, and the step to 100 comes from emit in zenity mode.
constexpr std::array<Band, 7> kBands{{{pr::stage::manifest, 0, 2},
                                      {pr::stage::check, 2, 10},
                                      {pr::stage::download, 10, 90},
                                      {pr::stage::install, 90, 97},
                                      {pr::stage::verify, 97, 99},
                                      {pr::stage::current, 97, 97},
                                      {pr::stage::done, 97, 97}}};

constexpr int64_t kPlainGapNs = 2'000'000'000;
constexpr int64_t kMiB = 1048576;

int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whatever is neither string nor integer must be a bool, otherwise std::get throws.
std::string plainValue(const JsonScalar& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
    return std::get<bool>(v) ? "true" : "false";
}

// A missing key reads as an empty string, so an object without a type matches none of the special
// cases in emit.
std::string field(const JsonObject& obj, std::string_view key) {
    const auto it = obj.find(key);
    return it == obj.end() ? std::string() : plainValue(it->second);
}

}  // namespace

int percent(std::string_view stage, int64_t done, int64_t total) {
    for (const auto& b : kBands) {
        if (b.stage != stage) continue;
        // A total of zero or less gives the band's start. Download with 50 of 200 is 10 + 80 *
        // 0.25 = 30; fractions are cut off, not rounded.
        const double f = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0.0;
        return static_cast<int>(b.lo + (b.hi - b.lo) * f);
    }
    return 0;
}

// An empty clock is replaced by the steady clock, which wall-clock changes do not disturb; the
// gaps are differences between its readings.
Reporter::Reporter(OutputMode mode, std::string lang, std::string command, int outFd, int errFd, Clock clock,
                   int64_t jsonGapNs)
    : mode_(mode),
      lang_(std::move(lang)),
      command_(std::move(command)),
      out_(outFd),
      err_(errFd),
      clock_(clock ? std::move(clock) : Clock(steadyNow)),
      jsonGapNs_(jsonGapNs) {}

std::string Reporter::text(std::string_view key) const { return std::string(textFor(key, lang_)); }

std::string Reporter::label(std::string_view stage, std::string_view msg) const {
    std::string l;
    if (stage == pr::stage::current || stage == pr::stage::done) {
        l = text("stage_ready");
    } else {
        l = text("stage_" + std::string(stage));
    }
    if (stage == pr::stage::install || stage == pr::stage::download) {
        l += ' ';
        l += msg;
    }
    return l;
}

// The first object passes whatever the time. With a gap of 150 ms, one printed at 1000 ms holds
// back another at 1149 ms but not at 1150 ms.
bool Reporter::throttled(int64_t now) const { return printedAny_ && now - lastAt_ < jsonGapNs_; }

void Reporter::progress(std::string_view stage, std::string_view msg, int64_t done, int64_t total) {
    const int pct = percent(stage, done, total);
    const int64_t now = clock_();
    switch (mode_) {
        case OutputMode::json: {
            // Only download events are dropped; other stages get through at once, though they
            // restart the gap for the next download event.
            if (stage == pr::stage::download && throttled(now)) return;
            JsonObject obj{{pr::field::type, pr::record::progress},
                           {pr::field::stage, std::string(stage)},
                           {pr::field::msg, std::string(msg)},
                           {pr::field::done, done},
                           {pr::field::total, total},
                           {pr::field::pct, int64_t{pct}},
                           {pr::field::label, label(stage, msg)}};
            writeOut(out_, toJson(obj) + "\n");
            break;
        }
        case OutputMode::zenity:
            // A download line appears when the percent changes, even if the path differs sooner.
            // lastPct_ starts at -1, so 0 percent is printed too.
            if (stage == pr::stage::download && pct == lastPct_) return;
            writeOut(out_, "# " + label(stage, msg) + "\n" + std::to_string(pct) + "\n");
            lastPct_ = pct;
            break;
        case OutputMode::plain:
            // The closing stages are printed however recent the last line is; others wait until
            // more than two seconds have passed.
            if (stage != pr::stage::done && stage != pr::stage::current && printedAny_ &&
                now - lastAt_ <= kPlainGapNs) {
                return;
            }
            // Goes to the error output, which keeps the standard output for the results that emit
            // prints.
            writeOut(err_, "[" + std::string(stage) + "] " + std::string(msg) + " " + std::to_string(done) + "/" +
                               std::to_string(total) + "\n");
            break;
        case OutputMode::resultLines: return;
    }
    // Reached only after something was written, so dropped events do not push the next one further
    // back.
    printedAny_ = true;
    lastAt_ = now;
}

void Reporter::packageProgress(int64_t done, int64_t total) {
    // Multiplied before dividing to keep the percent: 150 of 400 gives 37. A total below 1 counts
    // as 0 percent.
    const int pct = total < 1 ? 0 : static_cast<int>(done * 100 / total);
    switch (mode_) {
        case OutputMode::zenity:
            if (pct == lastPct_) return;
            lastPct_ = pct;
            // Sizes are cut down to whole MiB, so 13000000 bytes show as 12.
            writeOut(out_, "# " + text("xplat_downloading") + " " + std::to_string(done / kMiB) + " / " +
                               std::to_string(total / kMiB) + " MB\n" + std::to_string(pct) + "\n");
            return;
        case OutputMode::json: {
            const int64_t now = clock_();
            // Unlike download events in progress, the last one gets no exception: a final 100
            // percent inside the gap is dropped.
            if (throttled(now)) return;
            printedAny_ = true;
            lastAt_ = now;
            const JsonObject obj{{pr::field::type, pr::record::progress},
                                 {pr::field::stage, pr::stage::xplatDownload},
                                 {pr::field::done, done},
                                 {pr::field::total, total},
                                 {pr::field::pct, int64_t{pct}},
                                 {pr::field::label, text("xplat_downloading")}};
            writeOut(out_, toJson(obj) + "\n");
            return;
        }
        case OutputMode::plain:
        case OutputMode::resultLines: return;
    }
}

void Reporter::emit(const JsonObject& obj) {
    const std::string type = field(obj, pr::field::type);
    switch (mode_) {
        case OutputMode::json:
        case OutputMode::resultLines: writeOut(out_, toJson(obj) + "\n"); break;
        case OutputMode::zenity:
            // Other objects print nothing here; report writes its own text line for errors in this
            // mode.
            if (type == pr::record::ready || type == pr::record::done) zenityStep("stage_ready", 100);
            break;
        case OutputMode::plain: {
            if (type == pr::record::progress) return;
            if (type == pr::record::error) {
                writeOut(err_, "FEHLER [" + field(obj, pr::field::kind) + "]: " + field(obj, pr::field::msg) + "\n");
                return;
            }
            // Gives lines such as map[a:1 b:true], with the pairs in the object's own order.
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

void Reporter::emitRecord(std::string_view json) {
    if (mode_ != OutputMode::zenity) writeOut(out_, std::string(json) + "\n");
}

void Reporter::zenityStep(std::string_view key, int pct) {
    if (mode_ == OutputMode::zenity) writeOut(out_, "# " + text(key) + "\n" + std::to_string(pct) + "\n");
}

void Reporter::say(std::string_view text) { writeOut(out_, text); }

void Reporter::note(std::string_view line) { writeOut(err_, line); }

// In plain mode the error output gets two lines, the varnok-update one and the FEHLER one from
// emit. JSON mode puts the error object on the standard output as well.
int Reporter::report(const UpdErr& e) {
    Kind kind = e.effectiveKind();
    // Changed before the name, the user text and the exit status are derived, so all three agree
    // on close_clients.
    if (command_ == "prepare" && kind == Kind::game_running) kind = Kind::close_clients;
    const std::string name(pr::kindName(kind));
    std::string user = text(pr::kindTextKey(kind));
    if (kind == Kind::modules) {
        // Only the first %s is filled in, and a %s inside the message itself stays as it is.
        const auto at = user.find("%s");
        if (at != std::string::npos) user.replace(at, 2, e.msg);
    }
    if (mode_ == OutputMode::zenity) writeOut(out_, "# " + user + "\n");
    writeOut(err_, "varnok-update: " + name + ": " + e.msg + "\n");
    // Without --json the package channel shows its errors on the error output alone.
    if (mode_ != OutputMode::resultLines) {
        emit(JsonObject{{pr::field::type, pr::record::error},
                        {pr::field::kind, name},
                        {pr::field::msg, e.msg},
                        {pr::field::user, user}});
    }
    return pr::exitStatus(kind);
}

}  // namespace varnok
