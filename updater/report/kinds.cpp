/*
 * Maps an error kind to its name and its user-text key through two parallel tables indexed by the
 * enum's value, so their order must follow Kind.
 */
#include "report/kinds.h"

#include <array>

namespace varnok {

namespace {
constexpr std::array<std::string_view, 10> kNames{
    "other", "other", "network", "integrity", "outdated", "game_running", "modules", "disk", "busy", "close_clients"};
constexpr std::array<std::string_view, 10> kKeys{
    "err_other",  "err_other",   "err_network", "err_integrity", "err_outdated", "err_game_running",
    "err_modules", "err_disk", "err_busy", "err_close_clients"};

// A value past the table, such as 10, falls back to slot 1, "other".
size_t slot(Kind k) {
    const auto i = static_cast<size_t>(k);
    return i < kNames.size() ? i : 1;
}
}  // namespace

std::string_view kindName(Kind k) { return kNames[slot(k)]; }
std::string_view kindTextKey(Kind k) { return kKeys[slot(k)]; }

}  // namespace varnok
