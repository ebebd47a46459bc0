#include "core/update_step.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "core/tools.h"
#include "fs/makedirs.h"
#include "json_fields.h"

namespace varnok::launcher {

LineEffect readUpdaterLine(std::string_view line) {
    LineEffect e;
    nlohmann::json obj = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    if (!obj.is_object() || obj.empty()) return e;
    auto type = obj.find("type");
    if (type == obj.end() || !type->is_string()) return e;
    if (*type == "progress") {
        StatusView v;
        v.value = numberOr(obj, "pct", 0);
        v.text = textOr(obj, "label");
        const bool numbers = obj.contains("done") && obj["done"].is_number() && obj.contains("total") &&
                             obj["total"].is_number();
        if (textOr(obj, "stage") == "download" && numbers && obj["total"].get<double>() > 0) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "%.0f / %.0f MB", obj["done"].get<double>() / 1000000,
                          obj["total"].get<double>() / 1000000);
            v.detail = buf;
        }
        e.status = v;
    } else if (*type == "error") {
        e.error = std::move(obj);
    }
    return e;
}

namespace {

// The updater's error kinds; each has its text under "err_" + kind in the catalogue.
constexpr std::string_view kKinds[] = {"other",        "network", "integrity", "outdated",     "game_running",
                                       "modules",      "disk",    "busy",      "close_clients"};

// The kind's own text for an error line that brought no user text; empty when there is none.
std::string kindText(const nlohmann::json& record, const Texts& texts) {
    const std::string kind = textOr(record, "kind");
    if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds)) return "";
    const std::string key = "err_" + kind;
    if (!texts.has(key)) return "";
    std::string text = texts.T(key);
    if (kind == "modules") {
        // Its one placeholder takes the refused file's name, which the updater sends as msg.
        const std::string file = textOr(record, "msg");
        const size_t at = text.find("%s");
        if (file.empty() || at == std::string::npos) return "";
        text.replace(at, 2, file);
    }
    return text;
}

}  // namespace

std::string errorMessage(const nlohmann::json& record, const Texts& texts, const std::string& updaterLog) {
    const bool isRecord = record.is_object() && !record.empty();
    std::string msg = isRecord ? textOr(record, "user") : "";
    bool namesLog = !isRecord || textOr(record, "kind") == "other";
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

int update(const Settings& settings, const Texts& texts, UI& ui, const Log& log) {
    ui.set(texts.T("stage_manifest"), 0);
    (void)makeDirs(settings.clientDir);
    (void)makeDirs(settings.logsDir);
    const std::string updaterLog = settings.logsDir + "/updater.log";
    // A fresh file for every run; without it the updater's error output is discarded.
    UniqueFd errLog = freshLogFile(settings.logsDir, "updater.log");
    const int errFd = errLog.get();

    nlohmann::json record;  // null until an error line arrives
    int status = -1;
    Child child;
    std::string why;
    const std::vector<std::string> args{"prepare", "--root", settings.clientDir, "--json", "--lang", settings.lang};
    if (!startChild(settings.updater, args, errFd >= 0 ? ErrorOutput::toFd : ErrorOutput::discard, errFd, child,
                    why)) {
        record = {{"kind", "other"}, {"user", texts.T("err_other") + " " + why}};
    } else {
        LineReading how;
        how.child = child.pid;
        how.note = [&](std::string_view what) { log("updater output: " + std::string(what)); };
        forEachLine(
            child.out,
            [&](std::string_view line) {
                LineEffect e = readUpdaterLine(line);
                if (e.status) ui.set(e.status->text, e.status->value, e.status->detail);
                if (e.error) record = std::move(*e.error);
            },
            how);
        ::close(child.out);
        status = waitChild(child.pid);
    }
    errLog.reset();
    log("updater exit " + std::to_string(status));

    if (status == 0) {
        ui.set(texts.T("stage_ready"), 100);
        return 0;
    }
    const int answer = ui.ask(errorMessage(record, texts, updaterLog),
                              {texts.T("btn_retry"), texts.T("btn_logs"), texts.T("btn_quit")});
    if (answer == 0) return 1;
    if (answer == 1) ui.openLogs();
    return 2;
}

}  // namespace varnok::launcher
