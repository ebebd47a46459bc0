// Errors are values: every operation returns its first error, only `fail` ends the process.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace varnok {

// The nine kinds a caller acts on. `none` marks an error that is not the updater's own
// (a system or decoder error); it counts as `other` when reported.
enum class Kind : int {
    none = 0,
    other = 1,
    network = 2,
    integrity = 3,
    outdated = 4,
    game_running = 5,
    modules = 6,
    disk = 7,
    busy = 8,
    close_clients = 9,
};

struct UpdErr {
    Kind kind = Kind::none;
    std::string msg;

    // The kind the error reports as: the first kind in its chain, `other` when there is none.
    Kind effectiveKind() const { return kind == Kind::none ? Kind::other : kind; }
    bool operator==(const UpdErr&) const = default;
};

template <class T>
using Result = std::expected<T, UpdErr>;
using Status = std::expected<void, UpdErr>;

// An updater error of a kind.
inline std::unexpected<UpdErr> errf(Kind kind, std::string msg) {
    return std::unexpected(UpdErr{kind, std::move(msg)});
}

// An error that is not the updater's own (counts as `other`).
inline std::unexpected<UpdErr> plainErr(std::string msg) {
    return std::unexpected(UpdErr{Kind::none, std::move(msg)});
}

// A system call's failure as "<op> <path>: <reason>", e.g. "open /a/b: permission denied".
std::unexpected<UpdErr> sysErr(std::string_view op, std::string_view path, int errnum);

// Adds context in front of an error and keeps its kind (the chain rule).
inline UpdErr wrap(std::string_view prefix, UpdErr inner) {
    inner.msg = std::string(prefix) + ": " + inner.msg;
    return inner;
}
inline std::unexpected<UpdErr> wrapErr(std::string_view prefix, UpdErr inner) {
    return std::unexpected(wrap(prefix, std::move(inner)));
}

}  // namespace varnok
