// A small option parser: one or two dashes, "=value" or the next argument (-root DIR,
// --root=DIR), bare or "=true"/"=false" switches (--json, --json=false), stops at the first
// non-option or after "--".
#pragma once

#include <span>
#include <string>
#include <vector>

namespace varnok {

class OptionSet {
public:
    explicit OptionSet(std::string program) : program_(std::move(program)) {}

    void text(std::string name, std::string* target, std::string help);
    void flag(std::string name, bool* target, std::string help);

    enum class Outcome { ok, help, error };
    struct Parsed {
        Outcome outcome = Outcome::ok;
        std::string message;            // the parser's complaint for Outcome::error
        std::vector<std::string> rest;  // arguments after the options
    };
    Parsed parse(std::span<const std::string> args);

    // The option list with help texts and defaults.
    std::string listing() const;

    // Parses, and on help or error prints to stderr what the caller must print and returns the
    // exit status (0 for help, 2 for an error); returns -1 when parsing succeeded.
    int parseOrExit(std::span<const std::string> args, std::vector<std::string>* rest = nullptr);

private:
    struct Opt {
        std::string name;
        bool isFlag;
        std::string* text;
        bool* sw;
        std::string help;
        std::string def;
    };
    Opt* find(const std::string& name);
    std::string program_;
    std::vector<Opt> opts_;
};

}  // namespace varnok
