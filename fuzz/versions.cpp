// Version and date texts from signed documents and local state: up to three texts, one a line.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support.h"
#include "trust/release.h"
#include "trust/xplat.h"

using namespace varnok;

namespace {

int sign(int64_t a, int64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// The order of two parsed versions, absent parts as 0.
int order(const std::array<int64_t, 4>& a, const std::array<int64_t, 4>& b) {
    // parseVersion marks absent parts with -1; raised to 0 here, they make 1.2, read as {1, 2, -1,
    // -1}, equal to 1.2.0.
    for (size_t i = 0; i < 4; ++i) {
        if (int c = sign(std::max<int64_t>(a[i], 0), std::max<int64_t>(b[i], 0))) return c;
    }
    return 0;
}

void oneText(std::string_view t) {
    if (parseDate(t)) {
        // The length test comes first, so a shorter accepted text fails the property before any
        // part of it is parsed again.
        fuzz::require(t.size() >= 10 && parseDate(t.substr(0, 10)), "every accepted date starts with a real day");
    }

    const auto v = parseVersion(t);
    if (v) {
        // Counts up to the first negative part: {1, 2, 3, -1} gives 3, and the text built below is
        // "1.2.3".
        size_t parts = 0;
        while (parts < 4 && (*v)[parts] >= 0) ++parts;
        fuzz::require(parts >= 2, "two to four parts");
        for (size_t i = parts; i < 4; ++i) fuzz::require((*v)[i] == -1, "absent parts are -1 after the last one");
        std::string canonical;
        for (size_t i = 0; i < parts; ++i) canonical += (i ? "." : "") + std::to_string((*v)[i]);
        fuzz::require(parseVersion(canonical) == v, "the numbers written out parse to the same version");
        // cmpVersion gives an optional, and an empty one is not equal to 0, so this also demands
        // that the text is comparable.
        fuzz::require(cmpVersion(canonical, canonical) == 0, "a parsed version compares with itself");
    }

    const std::string core = CoreVersion(t);
    fuzz::require(t.starts_with(core) && core.find('-') == std::string::npos, "the core is the part before any -");
    fuzz::require(CoreVersion(core) == core, "the core of a core is itself");

    // A text that cmpVersion cannot read gives an empty result and is skipped; a result of 0 still
    // counts as a value and is checked.
    if (const auto self = cmpVersion(t, t)) fuzz::require(*self == 0, "a version compares equal to itself");

    if (isTripleVersion(t)) fuzz::require(isSystemVersion(t), "a three-number version is a system version");
    if (isSystemVersion(t)) {
        // A part at index 1 means at least two numbers, and -1 at index 3 means no fourth: 1.2.3
        // gives {1, 2, 3, -1}.
        fuzz::require(v && (*v)[1] >= 0 && (*v)[3] == -1, "a system version parses with two or three parts");
        fuzz::require(cmpVersion(t, t) == 0, "a system version compares with itself");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto t = fuzz::firstLines(fuzz::text(data, size), 3);
    for (std::string_view x : t) oneText(x);

    for (size_t i = 0; i < t.size(); ++i) {
        for (size_t k = 0; k < t.size(); ++k) {
            const auto ab = cmpVersion(t[i], t[k]);
            const auto ba = cmpVersion(t[k], t[i]);
            fuzz::require(ab.has_value() == ba.has_value(), "comparable both ways or neither");
            if (!ab) continue;
            fuzz::require(*ab == -*ba, "cmpVersion is antisymmetric");
            // The first differing part decides without reading the parts after it, so only
            // an equal pair has been read in full.
            if (*ab == 0) fuzz::require(cmpVersion(t[i], t[i]) == 0, "a version equal to another equals itself");
            // Both version readers agree on the order of texts both accept.
            const auto pa = parseVersion(t[i]);
            // The two readers may accept different texts, so the orders are compared only when
            // both texts of the pair also parse.
            const auto pb = parseVersion(t[k]);
            if (pa && pb) fuzz::require(*ab == order(*pa, *pb), "cmpVersion orders as parseVersion reads");
        }
    }
    if (t.size() == 3) {
        const auto ab = cmpVersion(t[0], t[1]);
        const auto bc = cmpVersion(t[1], t[2]);
        const auto ac = cmpVersion(t[0], t[2]);
        if (ab && bc && ac) {
            if (*ab == *bc) fuzz::require(*ac == *ab, "cmpVersion is transitive");
            // If 1.2 equals 1.2.0 and 1.2.0 is below 1.3, then 1.2 must be below 1.3 too: ab is 0,
            // and ac and bc are both -1.
            if (*ab == 0) fuzz::require(*ac == *bc, "equal versions compare alike");
        }
    }
    return 0;
}
