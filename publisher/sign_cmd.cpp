// varnok-publish sign: wraps and signs a document the publisher wrote by hand.
#include "common/options.h"
#include "publish.h"
#include "trust/bundle.h"

namespace varnok::publish {

int cmdSign(const std::vector<std::string>& args) {
    std::string kind, keyPath;
    OptionSet opts("varnok-publish sign");
    opts.text("kind", &kind, "document kind: release or xplat");
    opts.text("key", &keyPath, "private key PEM file, or - for standard input");
    std::vector<std::string> rest;
    // A result of zero or more is the exit status to end with; a negative one means carry on.
    if (const int rc = opts.parseOrExit(args, &rest); rc >= 0) return rc;
    if (rest.size() != 2) return usageError("sign needs DOC.json and OUT.bundle", opts.listing());
    BundleKind k;
    if (kind == "release") {
        k = BundleKind::release;
    } else if (kind == "xplat") {
        k = BundleKind::xplat;
    } else {
        // An omitted --kind leaves the string empty and ends here too, so k is always set by the
        // time it is used.
        return usageError("--kind must be release or xplat", opts.listing());
    }

    auto key = readPrivateKey(keyPath);
    if (!key) return failed(key.error());
    // The header's share is taken off the limit for this kind, so a document that fits still
    // leaves room for the header in the bundle.
    auto doc = readSmallFile(rest[0], bundleLimit(k) - bundleHeaderSize);
    if (!doc) return failed(doc.error());
    auto bundle = SignBundle(k, *doc, *key);
    if (!bundle) return failed(bundle.error());
    // Whatever the updater would refuse is refused here, with its reason.
    const PublicKey pub = key->publicKey();
    if (k == BundleKind::release) {
        if (auto r = ReadBundle(*bundle, pub); !r) return failed(r.error());
    } else {
        if (auto r = ReadXplatBundle(*bundle, pub); !r) return failed(r.error());
    }
    // Written last, once the bundle has been read back with the public half of the signing key. A
    // failure before this leaves an existing OUT.bundle as it was.
    if (auto st = replaceFile(rest[1], *bundle); !st) return failed(st.error());
    say("signed " + rest[1] + " (" + std::to_string(bundle->size()) + " bytes)");
    return 0;
}

}  // namespace varnok::publish
