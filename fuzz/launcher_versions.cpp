// The launcher's own version texts (an app bundle's CFBundleShortVersionString): up to three
// texts, one a line.
#include <cstdint>
#include <string>
#include <vector>

#include "core/bundle_check.h"
#include "support.h"

using namespace varnok;
using launcher::cmpVersion;
using launcher::versionParts;

namespace {

// Equal when they differ only in trailing zeros.
bool sameParts(std::vector<std::int64_t> a, std::vector<std::int64_t> b) {
    while (!a.empty() && a.back() == 0) a.pop_back();
    while (!b.empty() && b.back() == 0) b.pop_back();
    return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto t = fuzz::firstLines(fuzz::text(data, size), 3);
    for (std::string_view x : t) {
        const auto parts = versionParts(x);
        // A "-" ends the number part, so no part can be negative.
        std::string written;
        for (std::int64_t p : parts) {
            fuzz::require(p >= 0, "no version part is negative");
            written += (written.empty() ? "" : ".") + std::to_string(p);
        }
        fuzz::require(versionParts(written) == parts, "the parts written out read as the same parts");
        fuzz::require(cmpVersion(x, x) == 0, "a version equals itself");
    }
    for (std::string_view a : t) {
        for (std::string_view b : t) {
            const int ab = cmpVersion(a, b);
            fuzz::require(ab >= -1 && ab <= 1 && ab == -cmpVersion(b, a), "cmpVersion is antisymmetric");
            fuzz::require((ab == 0) == sameParts(versionParts(a), versionParts(b)),
                          "equal exactly when the parts are, trailing zeros aside");
        }
    }
    if (t.size() == 3) {
        const int ab = cmpVersion(t[0], t[1]);
        const int bc = cmpVersion(t[1], t[2]);
        if (ab == bc) fuzz::require(cmpVersion(t[0], t[2]) == ab, "cmpVersion is transitive");
    }
    return 0;
}
