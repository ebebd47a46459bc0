// The release manifest's JSON document as the bundle reader hands it on after the signature:
// parse, decode, validate.
#include <algorithm>
#include <cstdint>
#include <set>

#include "common/strings.h"
#include "support.h"
#include "trust/jsondoc.h"
#include "trust/policy.h"
#include "trust/release.h"

using namespace varnok;

namespace {

// Checks, from the fields themselves, what must hold once Validate has accepted a release; it is
// not called for one that only decoded.
void acceptedHolds(const Release& r) {
    fuzz::require(r.Format == 1 || r.Format == 2, "format 1 or 2");
    fuzz::require(r.Serial > 0, "serial above 0");
    fuzz::require(parseDate(r.PublishedUTC), "a real publication date");
    fuzz::require(r.Files.size() >= minFiles && r.Files.size() <= maxFiles, "file count within bounds");
    std::set<std::string> seen;
    int64_t total = 0;
    for (const ReleaseFile& f : r.Files) {
        fuzz::require(!f.Path.empty() && f.Path.front() != '/', "a file path is relative");
        fuzz::require(!fuzz::hasDotElement(f.Path), "a file path has no empty, . or .. element");
        fuzz::require(f.Path.find('\\') == std::string::npos, "a file path has no backslash");
        const auto cls = Policy(f.Path);
        fuzz::require(cls && className(*cls) == f.Policy, "the policy of a file is its path's class");
        // Data/A.txt and data/a.txt count as the same path: both give the same lowered key, and
        // insert reports false for the second.
        fuzz::require(seen.insert(asciiLower(f.Path)).second, "a file path occurs once, case aside");
        fuzz::require(f.Size >= 0 && f.Size <= maxFileSize && isLowerHex64(f.SHA256), "size and digest");
        // The size was bounded just above, so a negative one cannot lower the sum and hide an
        // excess.
        total += f.Size;
    }
    fuzz::require(total <= maxReleaseSize, "total size within bounds");
    for (std::string_view req : requiredFiles) {
        fuzz::require(std::any_of(r.Files.begin(), r.Files.end(), [&](const ReleaseFile& f) { return f.Path == req; }),
                      "every required file is listed");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    jsondoc::Parsed doc = jsondoc::parse(fuzz::text(data, size));
    // Only broken syntax ends the run here; with any other parser state the root still goes to
    // decodeRelease, which has to accept or refuse it.
    if (doc.state == jsondoc::Parsed::State::syntax) return 0;
    auto decoded = decodeRelease(doc.root);
    if (!decoded) return 0;
    // Decoding can succeed without yielding a release; Validate then gets a null pointer and must
    // refuse it.
    const Release* r = decoded->has_value() ? &**decoded : nullptr;
    const bool valid = Validate(r).has_value();
    if (r == nullptr) {
        fuzz::require(!valid, "a null document is no release");
        return 0;
    }
    if (valid) acceptedHolds(*r);
    if (auto want = Outdated(*r)) fuzz::require(*want == r->MinPatcher, "outdated names the release's minPatcher");

    // What the publisher writes for a decoded release reads back as the same release.
    jsondoc::Parsed again = jsondoc::parse(encodeRelease(*r));
    fuzz::require(again.state == jsondoc::Parsed::State::ok, "an encoded release is one JSON value");
    auto back = decodeRelease(again.root);
    // This is required of every decoded release, valid or not, so encoding must also keep values
    // that Validate would refuse.
    fuzz::require(back && back->has_value() && **back == *r, "an encoded release decodes to itself");
    return 0;
}
