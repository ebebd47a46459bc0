/*
 * Pins the exact bytes the JSON writer produces, for single strings through appendJsonString and
 * for whole objects through toJson and JsonRecord. The expected texts are literals, so a change in
 * escaping, key order or spacing shows up here.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

namespace varnok {
namespace {

// Each byte that cannot be part of valid UTF-8 becomes its own U+FFFD, so the three bytes of a
// surrogate give three. The literal "\xFF" "b" is split because b is a hex digit and would join
// the escape.
TEST(JsonWriter, StringEscapes) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a<b>&c", "\"a\\u003cb\\u003e\\u0026c\""},
        {"\xE2\x80\xA8|\xE2\x80\xA9", "\"\\u2028|\\u2029\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\n\t\x01", "\"\\n\\t\\u0001\""},
        {"\xC3\xA4 \xE2\x80\xA6", "\"\xC3\xA4 \xE2\x80\xA6\""},                 // valid UTF-8 kept
        {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},                                // invalid byte
        {"\xC3", "\"\xEF\xBF\xBD\""},                                           // truncated sequence
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},           // surrogate
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                           // overlong
    };
    for (const auto& c : cases) {
        std::string out;
        appendJsonString(out, c.in);
        EXPECT_EQ(out, c.want);
    }
}

// Sorting is by byte value, which puts "B" before "a". The record keeps the order of the calls,
// and raw() inserts its text without quotes. The big number is the largest int64_t and must not
// lose digits.
TEST(JsonWriter, ObjectsSortKeysRecordsKeepOrder) {
    JsonObject o{{"type", "x"}, {"b", int64_t{-3}}, {"a", true}, {"B", false}};
    EXPECT_EQ(toJson(o), "{\"B\":false,\"a\":true,\"b\":-3,\"type\":\"x\"}");
    EXPECT_EQ(toJson({}), "{}");
    JsonRecord r;
    r.field("z", 1).field("a", "x").raw("m", "[1,2]").field("big", int64_t{9223372036854775807}).field("ok", true);
    EXPECT_EQ(r.str(), "{\"z\":1,\"a\":\"x\",\"m\":[1,2],\"big\":9223372036854775807,\"ok\":true}");
}

}  // namespace
}  // namespace varnok
