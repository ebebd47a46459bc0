#include "core/update_step.h"

#include <unistd.h>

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

std::string errorMessage(const nlohmann::json& record, const Texts& texts, const std::string& updaterLog) {
    std::string msg = record.is_object() && record.contains("user") && record["user"].is_string()
                          ? record["user"].get<std::string>()
                          : texts.T("err_other");
    const bool noRecord = !record.is_object() || record.empty();
    if (noRecord || (record.contains("kind") && record["kind"] == "other")) msg += "\n" + updaterLog;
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
