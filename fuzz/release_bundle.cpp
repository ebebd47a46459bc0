// The release-manifest bundle as it arrives from the feed, read with the pinned key.
#include <cstdint>

#include "support.h"
#include "trust/bundle.h"
#include "trust/jsondoc.h"

using namespace varnok;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes = fuzz::text(data, size);
    static const PublicKey key = PinnedKey().value();
    auto r = ReadBundle(bytes, key);
    if (!r) {
        fuzz::require(r.error().kind == Kind::integrity, "every refusal of a bundle has kind integrity");
        return 0;
    }
    // Accepted: exactly a header and the document it announces, and that document says the same
    // when decoded on its own.
    fuzz::require(bytes.size() > bundleHeaderSize && bytes.size() <= maxReleaseBundle, "size within bounds");
    fuzz::require(bytes.substr(0, 8) == releaseMagic, "release magic");
    fuzz::require(Validate(*r).has_value(), "an accepted manifest validates");
    jsondoc::Parsed doc = jsondoc::parse(bytes.substr(bundleHeaderSize));
    fuzz::require(doc.state == jsondoc::Parsed::State::ok, "the signed document is one JSON value");
    auto again = decodeRelease(doc.root);
    fuzz::require(again && again->has_value() && **again == *r, "the document decodes to the accepted release");
    return 0;
}
