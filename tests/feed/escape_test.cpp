/*
 * Two parameter tables pin down how the feed treats the text of addresses. One passes relative
 * paths through escapePath and compares the encoded string; the other passes base addresses to
 * NewHttpFeed and checks either the resulting feed or the one error all refusals share. Neither
 * table needs a server, since no request is made, and a new rule is covered by adding a row.
 */
#include <gtest/gtest.h>

#include "feed/feed.h"

namespace varnok {
namespace {

struct EscapeCase {
    const char* path;
    const char* want;
};

class EscapePathTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapePathTest, EncodesEachElementAsAPathSegment) {
    EXPECT_EQ(escapePath(GetParam().path), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EscapePathTest,
    ::testing::Values(EscapeCase{"pack/root.pck", "pack/root.pck"},
                      EscapeCase{"xplat/Varnok QX3 1.2.3.tar.xz", "xplat/Varnok%20QX3%201.2.3.tar.xz"},
                      // The kept punctuation stays as it is.
                      EscapeCase{"a-b_c.d~e$f&g+h:i=j@k", "a-b_c.d~e$f&g+h:i=j@k"},
                      // Separators of other URL parts are encoded inside an element.
                      EscapeCase{"x;y,z?w#v", "x%3By%2Cz%3Fw%23v"},
                      EscapeCase{"100%/a\"b'c", "100%25/a%22b%27c"},
                      EscapeCase{"\xc3\xa4/\x01\x7f\xff", "%C3%A4/%01%7F%FF"},
                      // Elements are kept apart, even empty ones.
                      EscapeCase{"a//b/", "a//b/"}, EscapeCase{"", ""}));

struct BaseCase {
    const char* base;
    bool ok;
};

class BaseUrlTest : public ::testing::TestWithParam<BaseCase> {};

TEST_P(BaseUrlTest, AcceptsOnlyHttpSchemesWithAFolderPath) {
    Result<HttpFeed> f = NewHttpFeed(GetParam().base);
    if (GetParam().ok) {
        ASSERT_TRUE(f.has_value()) << f.error().msg;
        EXPECT_EQ(f->root(), GetParam().base);
        EXPECT_EQ(f->userAgent(), "VarnokQX3-Patcher/1");
    } else {
        ASSERT_FALSE(f.has_value());
        EXPECT_EQ(f.error().msg, "Feed-Protokoll");
        EXPECT_EQ(f.error().effectiveKind(), Kind::other);
    }
}

// The slash must end the path, not the string: "/?channel=beta" passes because its path is "/",
// while "/feed?x=/" fails although its last character is a slash.
INSTANTIATE_TEST_SUITE_P(Cases, BaseUrlTest,
                         ::testing::Values(BaseCase{"https://patch.example.net/feed/", true},
                                           BaseCase{"http://127.0.0.1:8080/", true},
                                           BaseCase{"https://example.net/?channel=beta", true},
                                           BaseCase{"https://example.net/feed", false},
                                           BaseCase{"https://example.net", false},
                                           BaseCase{"https://example.net/feed?x=/", false},
                                           BaseCase{"ftp://example.net/feed/", false},
                                           BaseCase{"file:///srv/feed/", false},
                                           BaseCase{"example.net/feed/", false},
                                           BaseCase{"", false}));

}  // namespace
}  // namespace varnok
