// The package-directory bundle as it arrives from the feed, read with the package channel's key.
#include <cstdint>

#include "support.h"
#include "trust/bundle.h"
#include "trust/jsondoc.h"

using namespace varnok;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes = fuzz::text(data, size);
    // The key is read once, on the first input; if there is none, value() throws and no bundle is
    // read.
    static const PublicKey key = xplatKey().value();
    auto r = ReadXplatBundle(bytes, key);
    if (!r) {
        fuzz::require(r.error().kind == Kind::integrity, "every refusal of a bundle has kind integrity");
        return 0;
    }
    // The strict lower bound means at least one byte follows the header, and it keeps the substr
    // calls below within the text.
    fuzz::require(bytes.size() > bundleHeaderSize && bytes.size() <= maxXplatBundle, "size within bounds");
    fuzz::require(bytes.substr(0, 8) == xplatMagic, "package directory magic");
    fuzz::require(ValidateXplat(*r).has_value(), "an accepted package directory validates");
    jsondoc::Parsed doc = jsondoc::parse(bytes.substr(bundleHeaderSize));
    fuzz::require(doc.state == jsondoc::Parsed::State::ok, "the signed document is one JSON value");
    auto again = decodeXplat(doc.root);
    // The result is tested on two levels, because decoding can succeed without yielding a
    // directory.
    fuzz::require(again && again->has_value() && **again == *r, "the document decodes to the accepted directory");
    return 0;
}
