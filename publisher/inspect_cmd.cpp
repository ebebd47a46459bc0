// varnok-publish inspect: checks a bundle as the updater would and prints its document.
#include "common/options.h"
#include "common/strings.h"
#include "publish.h"
#include "trust/bundle.h"

namespace varnok::publish {

// The first bytes of the file choose the reader, that reader checks the bundle against the
// built-in key or the one from --pubkey, and only then is anything printed.
int cmdInspect(const std::vector<std::string>& args) {
    std::string pubPath;
    OptionSet opts("varnok-publish inspect");
    opts.text("pubkey", &pubPath, "public key PEM file (default: the key built into this program)");
    std::vector<std::string> rest;
    // A negative rc means carry on; any other value is already the exit status.
    if (const int rc = opts.parseOrExit(args, &rest); rc >= 0) return rc;
    if (rest.size() != 1) return usageError("inspect needs one FILE.bundle", opts.listing());

    auto pinned = PinnedKey();
    if (!pinned) return failed(pinned.error());
    PublicKey key = *pinned;
    if (!pubPath.empty()) {
        auto pem = readSmallFile(pubPath, 1 << 20);
        if (!pem) return failed(pem.error());
        auto k = PublicKey::fromPem(*pem);
        if (!k) return failed(UpdErr{Kind::none, pubPath + ": " + k.error().msg});
        key = *k;
    }
    const std::string& file = rest[0];
    // The kind is not known before the bytes are read, so one size limit serves both kinds.
    auto bytes = readSmallFile(file, maxReleaseBundle);
    if (!bytes) return failed(bytes.error());
    // substr shortens the view for a file of fewer than 8 bytes, even an empty one, instead of
    // failing.
    const std::string_view magic = std::string_view(*bytes).substr(0, 8);
    std::string summary;
    if (magic == releaseMagic) {
        auto r = ReadBundle(*bytes, key);
        if (!r) return failed(UpdErr{r.error().kind, file + ": " + r.error().msg});
        summary = "release manifest, serial " + std::to_string(r->Serial) + ", " + std::to_string(r->Files.size()) +
                  " files";
    } else if (magic == xplatMagic) {
        auto r = ReadXplatBundle(*bytes, key);
        if (!r) return failed(UpdErr{r.error().kind, file + ": " + r.error().msg});
        summary = "package directory, serial " + std::to_string(r->Serial) + ", " +
                  std::to_string(r->Platforms.size()) + " platforms";
    } else {
        return failed(plainErr(file + ": not a signed bundle (unknown magic " + goQuote(magic) + ")").error());
    }
    note(file + ": " + summary + "; signature valid");
    // Reached only after one of the two readers accepted the bundle. The document goes to stdout
    // without the header and the summary to stderr, so the output can be piped on.
    say(std::string_view(*bytes).substr(bundleHeaderSize));
    return 0;
}

}  // namespace varnok::publish
