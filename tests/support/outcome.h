// Expected outcome of a call that returns a value or an error: the value, or the error's kind
// and exact message.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>

#include "common/error.h"

namespace varnok::testing {

struct Outcome {
    std::optional<std::string> value;
    Kind kind = Kind::none;
    std::string msg;
};
inline Outcome ok(std::string v = "") { return {std::move(v), Kind::none, ""}; }
inline Outcome err(Kind k, std::string m) { return {std::nullopt, k, std::move(m)}; }

template <class R>
void expectOutcome(const R& r, const Outcome& want, const std::string& label) {
    if (want.value) {
        ASSERT_TRUE(r.has_value()) << label << ": " << r.error().msg;
        if constexpr (!std::is_void_v<typename R::value_type>) {
            EXPECT_EQ(*r, *want.value) << label;
        }
        return;
    }
    ASSERT_FALSE(r.has_value()) << label;
    EXPECT_EQ(r.error().kind, want.kind) << label;
    EXPECT_EQ(r.error().msg, want.msg) << label;
}

}  // namespace varnok::testing
