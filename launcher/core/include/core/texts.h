// Player-facing texts of the launcher: the updater's catalogue in the user language, loaded once
// at start, and a built-in fallback for the few texts needed when the updater cannot run.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace varnok::launcher {

class Texts {
public:
    explicit Texts(std::string lang) : lang_(std::move(lang)) {}

    // The catalogue text, else the fallback text, else the key itself.
    std::string T(std::string_view key) const;
    // Whether T has a text for the key (rather than the bare key).
    bool has(std::string_view key) const { return lookup(key).has_value(); }

    // Runs `<updater> texts <lang>`; an object of texts becomes the catalogue. Anything else
    // (no updater, a failing run, other JSON) leaves it empty. Main thread, before the
    // background work starts.
    void load(const std::string& updater);

    // The catalogue as the updater printed it, for tests.
    void setCatalogue(std::map<std::string, std::string> texts) { texts_ = std::move(texts); }
    bool loaded() const { return !texts_.empty(); }

private:
    std::optional<std::string> lookup(std::string_view key) const;

    std::string lang_;
    std::map<std::string, std::string> texts_;
};

}  // namespace varnok::launcher
