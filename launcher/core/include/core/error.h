// The launcher's errors are values: a function that can fail returns Expected<T>, and the error's
// text is what the log or the player is told. Errors of the file toolkit (UpdErr) become the
// launcher's with their message.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "common/error.h"

namespace varnok::launcher {

struct Error {
    std::string text;
};

template <class T = void>
using Expected = std::expected<T, Error>;

inline std::unexpected<Error> failure(std::string text) { return std::unexpected(Error{std::move(text)}); }

inline std::unexpected<Error> failure(const UpdErr& e) { return failure(e.msg); }

}  // namespace varnok::launcher
