// The command line of the built varnok-update, run as a real process.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/tempdir.h"
#include "texts/texts.h"

namespace varnok {
namespace {

using testing::runBin;

// Ends with its line feed, so the starts_with check pins the whole first line and not just its
// beginning. The program version in it also stands in VersionLine, and the two change together.
const char* kUsageLine1 = "varnok-update 0.2.7-xplat (update rules of VarnokQX3-Patcher 1.4.5)\n";

TEST(Dispatch, VersionLine) {
    for (const char* word : {"version", "--version"}) {
        const auto r = runBin("varnok-update", {word});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "varnok-update 0.2.7-xplat compat=1.4.5\n");
        EXPECT_EQ(r.err, "");
    }
}

// A call that names no usable command or root ends with status 64 and the usage text on standard
// error. Standard output stays empty, so a caller that reads it gets no stray text.
TEST(Dispatch, UsageTextCases) {
    const std::vector<std::vector<std::string>> cases{
        {},                                   // no command word
        {"text"},                             // text without a key
        {"status"},                           // empty --root
        {"update", "--root="},                // explicitly empty --root
        {"frobnicate", "--root", "/tmp/x"},   // not a client command
        {"Status", "--root", "/tmp/x"},       // command words are case-sensitive
    };
    for (const auto& args : cases) {
        const auto r = runBin("varnok-update", args);
        // The first case has no words at all, so args[0] may not be touched there.
        EXPECT_EQ(r.exitCode, 64) << (args.empty() ? "" : args[0]);
        EXPECT_TRUE(r.err.starts_with(kUsageLine1)) << r.err;
        EXPECT_NE(r.err.find("  xplat-verify   FILE "), std::string::npos);
        EXPECT_EQ(r.out, "");
    }
}

// Once the command word is accepted, a bad option ends with status 2, unlike the 64 of the usage
// text, while asking for help ends with 0. Both write to standard error.
TEST(Dispatch, OptionErrorsAndHelp) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"status", "--nope"}, 2, "flag provided but not defined: -nope\n"},
        {{"verify", "--root"}, 2, "flag needs an argument: -root\n"},
        {{"update", "--root", "/x", "--json=maybe"}, 2, "invalid boolean value \"maybe\" for -json: parse error\n"},
        {{"prepare", "-h"}, 0, ""},
        {{"status", "-help"}, 0, ""},
    };
    for (const auto& c : cases) {
        const auto r = runBin("varnok-update", c.args);
        EXPECT_EQ(r.exitCode, c.status) << c.args[1];
        // The help cases have an empty message, which any text starts with; for them the status
        // and the option list are the real checks.
        EXPECT_TRUE(r.err.starts_with(c.message)) << r.err;
        // The option list with help texts follows in every case.
        EXPECT_NE(r.err.find("-root string\n    \tclient folder\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("-feed string"), std::string::npos);
        EXPECT_EQ(r.out, "");
    }
}

// The word after the command is taken as the language exactly as written. An unknown one, one in
// capitals and "--lang" all give English, even with "de" behind the last.
TEST(Dispatch, TextsCommand) {
    struct Case {
        std::vector<std::string> args;
        std::string lang;
    } cases[] = {
        {{"texts"}, "en"}, {{"texts", "xx"}, "en"}, {{"texts", "EN"}, "en"},
        {{"texts", "tr"}, "tr"}, {{"texts", "--lang", "de"}, "en"},
    };
    for (const auto& c : cases) {
        const auto r = runBin("varnok-update", c.args);
        ASSERT_EQ(r.exitCode, 0);
        ASSERT_TRUE(r.out.ends_with("}\n"));
        // The first line feed is also the last character, so the whole object stands on one line.
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
        const auto j = nlohmann::json::parse(r.out);
        EXPECT_EQ(j.size(), textCatalogue().size() + 1);  // every key and "lang"
        EXPECT_EQ(j["lang"], c.lang);
        EXPECT_EQ(j["err_disk"], std::string(textFor("err_disk", c.lang)));
    }
}

// The output is compared whole, so an added line feed would fail. An unknown key is not an error:
// it is printed back as it came, with status 0.
TEST(Dispatch, TextCommandPrintsWithoutLineFeed) {
    struct Case {
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {{"text", "err_disk", "de"}, std::string(textFor("err_disk", "de"))},
        {{"text", "err_disk"}, "Not enough free disk space for the update."},
        {{"text", "nope"}, "nope"},
        {{"text", "err_modules", "pl"}, std::string(textFor("err_modules", "pl"))},
    };
    for (const auto& c : cases) {
        const auto r = runBin("varnok-update", c.args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, c.want);
    }
    // If German fell back to English, the German case above would still pass, since both sides
    // come from textFor. This rules that out.
    EXPECT_NE(textFor("err_disk", "de"), textFor("err_disk", "en"));
}

}  // namespace
}  // namespace varnok

namespace varnok {
namespace {

// The development private key is only read by the publisher; no shipped program may carry it.
TEST(Dispatch, PrivateKeyIsNotInTheProgram) {
    const std::string pem = testing::readFile(testing::sourcePath("keys/dev-private.pem"));
    const std::string program = testing::readFile(testing::binPath("varnok-update"));
    size_t lines = 0;
    // Starts behind the first line feed, which skips the opening PEM line, and stops at a line
    // feed that ends the file. Each round takes the text between two line feeds.
    for (size_t at = pem.find('\n'); at != std::string::npos && at + 1 < pem.size(); at = pem.find('\n', at + 1)) {
        const std::string line = pem.substr(at + 1, pem.find('\n', at + 1) - at - 1);
        // Compares full lines of the key body; the closing PEM line and a shorter last line are
        // left out.
        if (line.size() < 60 || line.starts_with("-----")) continue;
        ++lines;
        EXPECT_EQ(program.find(line), std::string::npos) << "private key material in varnok-update";
    }
    // Without this, an empty or differently wrapped key file would let the loop pass having
    // compared nothing.
    EXPECT_GT(lines, 10u);
    // The public half is pinned, so the check above does look at the key material that is embedded.
    const std::string pub = testing::readFile(testing::sourcePath("keys/dev-public.pem"));
    // The first 64 characters behind the opening line, which is one full line of base64 in a PEM
    // file.
    const std::string pubLine = pub.substr(pub.find('\n') + 1, 64);
    EXPECT_NE(program.find(pubLine), std::string::npos);
}

}  // namespace
}  // namespace varnok
