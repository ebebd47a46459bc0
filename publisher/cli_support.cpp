// Output, repeated options and small argument checks shared by the commands.
#include <unistd.h>

#include <ctime>
#include <limits>

#include "common/strings.h"
#include "publish.h"

namespace varnok::publish {

namespace {

// write() may take only part of the text, so the rest is sent in further rounds; an error ends the
// output without a report.
void writeAll(int fd, std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = ::write(fd, s.data(), s.size());
        if (n <= 0) return;
        s.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void say(std::string_view line) {
    std::string s(line);
    if (s.empty() || s.back() != '\n') s += '\n';
    writeAll(1, s);
}

void note(std::string_view line) {
    std::string s(line);
    if (s.empty() || s.back() != '\n') s += '\n';
    writeAll(2, s);
}

int failed(const UpdErr& e) {
    note("varnok-publish: " + e.msg);
    return 1;
}

// Exit code 2 sets a wrong command line apart from the 1 that failed() gives for work that went
// wrong.
int usageError(std::string_view msg, std::string_view listing) {
    note("varnok-publish: " + std::string(msg));
    if (!listing.empty()) note(listing);
    return 2;
}

// Takes the option out of args in place and returns its values in order, stopping at the first
// operand, a lone - or --. For the name exclude, {--exclude, a, --exclude=b, dir} gives a and b
// and leaves {dir}.
Result<std::vector<std::string>> takeRepeated(std::vector<std::string>& args, std::string_view name,
                                              const std::vector<std::string>& textOptions) {
    std::vector<std::string> values;
    for (size_t i = 0; i < args.size();) {
        const std::string& a = args[i];
        if (a.size() < 2 || a[0] != '-' || a == "--") break;
        std::string opt = a.substr(a[1] == '-' ? 2 : 1);
        const size_t eq = opt.find('=');
        const bool inlineValue = eq != std::string::npos;
        const std::string optName = opt.substr(0, eq);
        if (optName == name) {
            if (inlineValue) {
                values.push_back(opt.substr(eq + 1));
                args.erase(args.begin() + static_cast<long>(i));
            } else {
                if (i + 1 >= args.size()) return plainErr("flag needs an argument: -" + std::string(name));
                values.push_back(args[i + 1]);
                args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
            }
            continue;
        }
        // The separate value of another option must be skipped along with it: taken for an
        // operand, it would end the walk early.
        bool takesValue = false;
        for (const auto& t : textOptions) takesValue = takesValue || t == optName;
        i += takesValue && !inlineValue ? 2 : 1;
    }
    return values;
}

Result<int64_t> parseSerial(std::string_view text) {
    int64_t n = 0;
    if (text.empty()) return plainErr("--serial: a positive whole number is required");
    for (char c : text) {
        if (c < '0' || c > '9') return plainErr("--serial: " + goQuote(text) + " is not a positive whole number");
        const int d = c - '0';
        // Checked before multiplying, as signed overflow is undefined: with n at
        // 922337203685477580 a further 7 still fits and an 8 is refused.
        if (n > (std::numeric_limits<int64_t>::max() - d) / 10) return plainErr("--serial: " + goQuote(text) + " is too large");
        n = n * 10 + d;
    }
    if (n <= 0) return plainErr("--serial: must be greater than 0");
    return n;
}

}  // namespace varnok::publish
