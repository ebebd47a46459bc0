/*
 * Feeds argument lists to an OptionSet and checks what ends up in the bound variables, in the
 * remaining words and in the message. The first two tests go through parse(), which binds a fresh
 * Opts for each case, so no value carries over from one case to the next. The last test looks at
 * the listing instead and parses nothing.
 */
#include "common/options.h"

#include <gtest/gtest.h>

namespace varnok {
namespace {

// The default of lang is not empty, so a case can tell an option that was not given ("dflt") from
// one given with an empty value ("").
struct Opts {
    std::string root, lang = "dflt";
    bool json = false;
};

// The set holds pointers into o, so values arrive there, while the returned Parsed carries the
// outcome, the message and the remaining words.
OptionSet::Parsed parse(Opts& o, std::vector<std::string> args) {
    OptionSet set("prog");
    set.text("root", &o.root, "client folder");
    set.text("lang", &o.lang, "language");
    set.flag("json", &o.json, "JSON lines");
    return set.parse(args);
}

// Parsing stops at the first word that is not an option, and all that follows lands in rest, even
// if it looks like an option. A "--" stops it too but is dropped, whereas a single "-" is kept. A
// value is split off at the first "=", so "--root=a=b" gives "a=b".
TEST(OptionSet, AcceptedForms) {
    struct Case {
        std::vector<std::string> args;
        std::string root, lang;
        bool json;
        std::vector<std::string> rest;
    } cases[] = {
        {{"--root", "/a", "-json"}, "/a", "dflt", true, {}},
        {{"-root=/a", "--json=false"}, "/a", "dflt", false, {}},
        {{"--json=true", "--lang=", "x"}, "", "", true, {"x"}},
        {{"--root", "-json"}, "-json", "dflt", false, {}},  // a text option takes the next argument as is
        {{"--json", "stop", "--root", "/a"}, "", "dflt", true, {"stop", "--root", "/a"}},
        {{"--json", "--", "--root", "/a"}, "", "dflt", true, {"--root", "/a"}},
        {{"-", "--root", "/a"}, "", "dflt", false, {"-", "--root", "/a"}},
        {{"--root=a=b"}, "a=b", "dflt", false, {}},
        {{"--root", "/a", "--root", "/b"}, "/b", "dflt", false, {}},  // the last one wins
    };
    for (const auto& c : cases) {
        Opts o;
        const auto p = parse(o, c.args);
        ASSERT_EQ(p.outcome, OptionSet::Outcome::ok) << p.message;
        EXPECT_EQ(o.root, c.root);
        EXPECT_EQ(o.lang, c.lang);
        EXPECT_EQ(o.json, c.json);
        EXPECT_EQ(p.rest, c.rest);
    }
}

// Messages name a known or unknown option with one dash however it was typed; a syntax error
// quotes the word unchanged. Help is an outcome of its own with an empty message.
TEST(OptionSet, RejectedFormsAndHelp) {
    struct Case {
        std::vector<std::string> args;
        OptionSet::Outcome outcome;
        std::string message;
    } cases[] = {
        {{"--nope"}, OptionSet::Outcome::error, "flag provided but not defined: -nope"},
        {{"--root"}, OptionSet::Outcome::error, "flag needs an argument: -root"},
        {{"--json=yes"}, OptionSet::Outcome::error, "invalid boolean value \"yes\" for -json: parse error"},
        {{"---root", "x"}, OptionSet::Outcome::error, "bad flag syntax: ---root"},
        {{"-=x"}, OptionSet::Outcome::error, "bad flag syntax: -=x"},
        {{"-h"}, OptionSet::Outcome::help, ""},
        {{"--help"}, OptionSet::Outcome::help, ""},
        {{"-json", "-help"}, OptionSet::Outcome::help, ""},
    };
    for (const auto& c : cases) {
        Opts o;
        const auto p = parse(o, c.args);
        EXPECT_EQ(p.outcome, c.outcome) << c.args[0];
        EXPECT_EQ(p.message, c.message);
    }
}

// The line feed right after "client folder" shows that an empty default is not listed, and the one
// after "-json" that a flag has no type word.
TEST(OptionSet, ListingNamesEveryOptionWithHelpAndDefault) {
    Opts o;
    OptionSet set("prog");
    set.text("root", &o.root, "client folder");
    set.text("lang", &o.lang, "language");
    set.flag("json", &o.json, "JSON lines");
    const std::string l = set.listing();
    EXPECT_NE(l.find("-root string\n    \tclient folder\n"), std::string::npos) << l;
    EXPECT_NE(l.find("-lang string\n    \tlanguage (default \"dflt\")\n"), std::string::npos) << l;
    EXPECT_NE(l.find("-json\n    \tJSON lines\n"), std::string::npos) << l;
}

}  // namespace
}  // namespace varnok
