/*
 * Runs the updater's prepare command and turns its JSON lines into window status and a final
 * outcome. readUpdaterLine interprets a single line without side effects; update shows the
 * progress it finds and keeps the error record for later. The exit status alone decides success.
 * Otherwise errorMessage builds the dialog text from the record, and the button pressed decides
 * whether to try again or stop.
 */
#include "core/update_step.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "common/protocol.h"
#include "core/download_meter.h"
#include "core/tools.h"
#include "fs/makedirs.h"
#include "json_fields.h"

namespace varnok::launcher {

namespace pr = protocol;
namespace fld = protocol::field;

LineEffect readUpdaterLine(std::string_view line) {
    LineEffect e;
    nlohmann::json obj = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    // Lines that are not JSON objects, or lack a string type, give an empty effect, so stray
    // output from the updater passes without harm to the display.
    if (!obj.is_object() || obj.empty()) return e;
    auto type = obj.find(fld::type);
    if (type == obj.end() || !type->is_string()) return e;
    if (*type == pr::record::progress) {
        StatusView v;
        v.value = numberOr(obj, fld::pct, 0);
        v.text = textOr(obj, fld::label);
        const bool numbers = obj.contains(fld::done) && obj[fld::done].is_number() && obj.contains(fld::total) &&
                             obj[fld::total].is_number();
        // Byte counts are shown only for the download stage, with both numbers present and a total
        // above zero. A done of 52400000 and a total of 210000000 read "52 / 210 MB", a megabyte
        // being a million bytes.
        if (textOr(obj, fld::stage) == pr::stage::download && numbers && obj[fld::total].get<double>() > 0) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "%.0f / %.0f MB", obj[fld::done].get<double>() / 1000000,
                          obj[fld::total].get<double>() / 1000000);
            v.detail = buf;
            // Also handed on as raw numbers, so that update can replace the plain detail with the
            // download meter's.
            e.bytes = {obj[fld::done].get<double>(), obj[fld::total].get<double>()};
        }
        e.status = v;
    } else if (*type == pr::record::error) {
        // The whole record is kept, as errorMessage later reads several of its fields.
        e.error = std::move(obj);
    }
    return e;
}

namespace {

// The kind's own text for an error line that brought no user text; empty when there is none.
std::string kindText(const nlohmann::json& record, const Texts& texts) {
    const std::string kind = textOr(record, fld::kind);
    const auto known = std::find_if(pr::kinds.begin(), pr::kinds.end(), [&](const auto& k) { return k.name == kind; });
    if (known == pr::kinds.end()) return "";
    const std::string key(known->textKey);
    if (!texts.has(key)) return "";
    std::string text = texts.T(key);
    if (known->kind == Kind::modules) {
        // Its one placeholder takes the refused file's name, which the updater sends as msg.
        const std::string file = textOr(record, fld::msg);
        const size_t at = text.find("%s");
        // Without a file name or a placeholder the text would be incomplete, so it counts as
        // missing and errorMessage falls back to the general one.
        if (file.empty() || at == std::string::npos) return "";
        text.replace(at, 2, file);
    }
    return text;
}

}  // namespace

// Takes the record's own user text first, then its kind's text, then err_other. The log path is
// added when there is no record, no user text, or the kind is other. A user text of "Disk full"
// with another kind therefore stands alone.
std::string errorMessage(const nlohmann::json& record, const Texts& texts, const std::string& updaterLog) {
    const bool isRecord = record.is_object() && !record.empty();
    std::string msg = isRecord ? textOr(record, fld::user) : "";
    bool namesLog = !isRecord || textOr(record, fld::kind) == pr::kindName(Kind::other);
    if (msg.empty()) {
        // The updater said nothing the player can read: its kind speaks, and the details are in
        // the log.
        msg = isRecord ? kindText(record, texts) : "";
        if (msg.empty()) msg = texts.T("err_other");
        namesLog = true;
    }
    if (namesLog) msg += "\n" + updaterLog;
    return msg;
}

UpdateOutcome update(const Settings& settings, const Texts& texts, UI& ui, const Log& log) {
    ui.set(texts.T("stage_manifest"), 0);
    (void)makeDirs(settings.clientDir);
    (void)makeDirs(settings.logsDir);
    const std::string updaterLog = settings.logsDir + "/updater.log";
    // A fresh file for every run; without it the updater's error output is discarded.
    UniqueFd errLog = freshLogFile(settings.logsDir, "updater.log");
    // Only borrowed: errLog keeps the descriptor open until the child has been waited for.
    const int errFd = errLog.get();

    nlohmann::json record;  // null until an error line arrives
    int status = -1;
    std::vector<std::string> args{"prepare", "--root", settings.clientDir, "--json", "--lang", settings.lang};
    for (const std::string& a : settings.feedArgs()) args.push_back(a);
    const auto started =
        startChild(settings.updater, args, {errFd >= 0 ? ErrorOutput::toFd : ErrorOutput::discard, errFd});
    if (!started) {
        // A failed start is dressed as an error record, so it takes the same way through
        // errorMessage; its kind makes the log path appear as well.
        record = {{fld::kind, pr::kindName(Kind::other)},
                  {fld::user, texts.T("err_other") + " " + started.error().text}};
    } else {
        const Child child = *started;
        // Registered for as long as the child's output is read and its end awaited, so
        // endWatchedChildren can end it from another thread in that time.
        const WatchedChild watch(child.pid);
        DownloadMeter meter(texts);
        LineReading how;
        how.child = child.pid;
        how.note = [&](std::string_view what) { log("updater output: " + std::string(what)); };
        forEachLine(
            child.out,
            [&](std::string_view line) {
                LineEffect e = readUpdaterLine(line);
                if (e.status && e.bytes) {
                    e.status->detail = meter.detail(e.bytes->first, e.bytes->second, DownloadMeter::Clock::now());
                }
                if (e.status) ui.set(e.status->text, e.status->value, e.status->detail);
                // A later error line replaces an earlier one; the dialog shows the last.
                if (e.error) record = std::move(*e.error);
            },
            how);
        ::close(child.out);
        status = waitChild(child.pid);
    }
    errLog.reset();
    log("updater exit " + std::to_string(status));

    if (status == pr::exitOk) {
        ui.set(texts.T("stage_ready"), 100);
        return UpdateOutcome::ready;
    }
    const int answer = ui.ask(errorMessage(record, texts, updaterLog),
                              {texts.T("btn_retry"), texts.T("btn_logs"), texts.T("btn_quit")});
    // The answer is an index into the buttons above: 0 tries again, 1 opens the logs and then
    // stops, and anything else just stops.
    if (answer == 0) return UpdateOutcome::again;
    if (answer == 1) ui.openLogs();
    return UpdateOutcome::stop;
}

}  // namespace varnok::launcher
