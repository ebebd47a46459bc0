// The client update step: `varnok-update prepare` with JSON output, its progress shown live, its
// error output kept in updater.log, a failed run turned into the retry / logs / quit dialog.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/log.h"
#include "core/settings.h"
#include "core/texts.h"
#include "core/ui.h"

namespace varnok::launcher {

// What a status line change looks like.
struct StatusView {
    std::string text;
    double value = 0;
    std::string detail;
    bool operator==(const StatusView&) const = default;
};

// What one output line asks for: a status to show, an error record to keep, or nothing.
struct LineEffect {
    std::optional<StatusView> status;
    std::optional<nlohmann::json> error;
    std::optional<std::pair<double, double>> bytes;  // a download's done and total bytes
};
LineEffect readUpdaterLine(std::string_view line);

// The error dialog's message for the last error record (null when none came).
std::string errorMessage(const nlohmann::json& record, const Texts& texts, const std::string& updaterLog);

// How a run of the step ended: the client is ready, the player asked to run it again, or the
// launcher stops.
enum class UpdateOutcome { ready, again, stop };

// Background thread.
UpdateOutcome update(const Settings& settings, const Texts& texts, UI& ui, const Log& log);

}  // namespace varnok::launcher
