/*
 * Parses command lines of the form -name, -name=value or -name value, with one or two dashes
 * alike. Callers first register their variables through text and flag; parse then writes straight
 * into them and gathers what follows the options. parseOrExit wraps that for a main function,
 * printing the listing where needed and turning the outcome into an exit code. Registration has to
 * come before parsing, and the registered variables must outlive it.
 */
#include "common/options.h"

#include <algorithm>

#include "common/strings.h"
#include <unistd.h>

namespace varnok {

namespace {

// A write may take only part of the text, so the rest is offered again; on an error the remainder
// is given up.
void toStderr(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        const ssize_t n = ::write(2, s.data() + off, s.size() - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

// What a switch accepts after "=": 1, t, T, true, TRUE, True and 0, f, F, false, FALSE, False.
bool parseBool(const std::string& v, bool* out) {
    static const std::vector<std::string> yes{"1", "t", "T", "TRUE", "true", "True"};
    static const std::vector<std::string> no{"0", "f", "F", "FALSE", "false", "False"};
    // The comma expression stores the value and then yields true for success. Text in neither list
    // leaves *out unchanged.
    if (std::find(yes.begin(), yes.end(), v) != yes.end()) return *out = true, true;
    if (std::find(no.begin(), no.end(), v) != no.end()) return *out = false, true;
    return false;
}

}  // namespace

// The text target holds at this moment is kept as the default that listing shows, so it must be
// set before registering.
void OptionSet::text(std::string name, std::string* target, std::string help) {
    opts_.push_back({std::move(name), false, target, nullptr, std::move(help), *target});
}

void OptionSet::flag(std::string name, bool* target, std::string help) {
    opts_.push_back({std::move(name), true, nullptr, target, std::move(help), ""});
}

// Returns the first match, so of two options registered under one name the later is never reached.
// The pointer is good only until another option is registered, which may move the vector's
// elements.
OptionSet::Opt* OptionSet::find(const std::string& name) {
    for (auto& o : opts_) {
        if (o.name == name) return &o;
    }
    return nullptr;
}

// Values are stored as they are met, so when a later argument fails, the targets of the earlier
// ones have already changed.
OptionSet::Parsed OptionSet::parse(std::span<const std::string> args) {
    Parsed p;
    size_t i = 0;
    auto error = [&](std::string m) {
        p.outcome = Outcome::error;
        p.message = std::move(m);
        return p;
    };
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The first argument that is no option ends the parsing, and a lone "-" counts as such; it
        // and everything after it go to rest.
        if (a.size() < 2 || a[0] != '-') break;
        size_t dashes = 1;
        if (a[1] == '-') {
            dashes = 2;
            if (a.size() == 2) {  // "--" ends the options
                ++i;
                break;
            }
        }
        std::string name = a.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return error("bad flag syntax: " + a);
        std::string value;
        bool hasValue = false;
        // Only the first '=' splits: -a=b=c gives the name a and the value b=c. With -a= the value
        // is empty but present, so the next argument is not taken.
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        Opt* o = find(name);
        if (o == nullptr) {
            // Checked only after the lookup failed, so a program may register h or help as an
            // option of its own.
            if (name == "h" || name == "help") {
                p.outcome = Outcome::help;
                return p;
            }
            return error("flag provided but not defined: -" + name);
        }
        // A switch never takes the next argument: in "-v false" v becomes true, and "false" ends
        // the options and lands in rest.
        if (o->isFlag) {
            bool b = true;
            if (hasValue && !parseBool(value, &b)) {
                return error("invalid boolean value " + goQuote(value) + " for -" + name + ": parse error");
            }
            *o->sw = b;
            continue;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) return error("flag needs an argument: -" + name);
            // The next argument is taken whatever it looks like, even when it starts with a dash.
            value = args[++i];
        }
        *o->text = value;
    }
    p.rest.assign(args.begin() + static_cast<long>(std::min(i, args.size())), args.end());
    return p;
}

std::string OptionSet::listing() const {
    std::string s = "Usage of " + program_ + ":\n";
    std::vector<const Opt*> sorted;
    for (const auto& o : opts_) sorted.push_back(&o);
    // Sorts pointers, so opts_ keeps its registration order.
    std::sort(sorted.begin(), sorted.end(), [](const Opt* a, const Opt* b) { return a->name < b->name; });
    for (const Opt* o : sorted) {
        s += "  -" + o->name;
        if (!o->isFlag) s += " string";
        s += "\n    \t" + o->help;
        if (!o->isFlag && !o->def.empty()) s += " (default " + goQuote(o->def) + ")";
        s += "\n";
    }
    return s;
}

// Returns -1 when the program should go on, else the exit code: 0 after help, 2 after an error.
// rest may be null and is filled only on success.
int OptionSet::parseOrExit(std::span<const std::string> args, std::vector<std::string>* rest) {
    Parsed p = parse(args);
    switch (p.outcome) {
        case Outcome::ok:
            if (rest) *rest = std::move(p.rest);
            return -1;
        case Outcome::help:
            toStderr(listing());
            return 0;
        case Outcome::error:
            toStderr(p.message + "\n" + listing());
            return 2;
    }
    return 2;
}

}  // namespace varnok
