// The package directory's JSON document as the bundle reader hands it on after the signature:
// parse, decode, validate.
#include <cstdint>

#include "support.h"
#include "trust/jsondoc.h"
#include "trust/release.h"
#include "trust/xplat.h"

using namespace varnok;

namespace {

// Takes a release that ValidateXplat accepted and asserts field by field what acceptance is meant
// to guarantee, so a check loosened there shows up here.
void acceptedHolds(const XplatRelease& r) {
    fuzz::require(r.Format == 1 && r.Channel == xplatName && r.Serial > 0, "format, channel and serial");
    fuzz::require(parseDate(r.PublishedUTC), "a real publication date");
    fuzz::require(isTripleVersion(r.MinXplat), "minXplat is a three-number version");
    fuzz::require(!r.Platforms.empty() && r.Platforms.size() <= knownPlatforms.size(), "one to three platforms");
    for (const auto& [name, p] : r.Platforms) {
        const PlatformInfo* info = findPlatform(name);
        fuzz::require(info != nullptr, "a known platform");
        fuzz::require(isTripleVersion(p.Version) && isSystemVersion(p.MinSystem), "package versions");
        // Platform and version fix the path completely, so it is compared with a recomputed one.
        // The prefix and dot-element check that follows is not redundant, because it holds
        // packagePath itself to staying in xplat/.
        fuzz::require(p.Path == packagePath(*info, p.Version), "the package path is the platform's path");
        fuzz::require(p.Path.starts_with("xplat/") && !fuzz::hasDotElement(p.Path), "the path stays in xplat/");
        fuzz::require(p.Size >= 1 && p.Size <= maxPackageSize, "package size within bounds");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    jsondoc::Parsed doc = jsondoc::parse(fuzz::text(data, size));
    if (doc.state == jsondoc::Parsed::State::syntax) return 0;
    auto decoded = decodeXplat(doc.root);
    if (!decoded) return 0;
    // The decoder's result has two layers: the outer one is empty when decoding failed, the inner
    // one for a null document. The latter reaches ValidateXplat as a null pointer, which it must
    // reject.
    const XplatRelease* r = decoded->has_value() ? &**decoded : nullptr;
    const bool valid = ValidateXplat(r).has_value();
    if (r == nullptr) {
        fuzz::require(!valid, "a null document is no package directory");
        return 0;
    }
    if (valid) acceptedHolds(*r);

    // The round trip also runs for releases that validation refused: whatever decodes must encode
    // and come back equal.
    jsondoc::Parsed again = jsondoc::parse(encodeXplat(*r));
    fuzz::require(again.state == jsondoc::Parsed::State::ok, "an encoded package directory is one JSON value");
    auto back = decodeXplat(again.root);
    fuzz::require(back && back->has_value() && **back == *r, "an encoded package directory decodes to itself");
    return 0;
}
