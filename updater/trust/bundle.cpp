/*
 * Opens a signed bundle and turns its JSON document into a checked release record. Both readers
 * pass through openBundle, which checks size, magic, length, key and signature before it parses,
 * and then through finish, which decodes and validates. They differ in the bundle kind, the
 * message texts and the decode and check functions handed in. Apart from the check's own error,
 * which is passed on as it stands, failures here carry Kind::integrity, and the first failing step
 * decides the message.
 */
#include "trust/bundle.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "common/strings.h"
#include "trust/jsondoc.h"

namespace varnok {

namespace {

// The wording of one reader's messages.
struct Texts {
    const char* format;
    const char* incomplete;
    const char* signature;
    const char* utf8;
    const char* decode;  // followed by ": " and the decoder's message
};

constexpr Texts releaseTexts{
    "ungültiges Updateformat",
    "unvollständiges Updateverzeichnis",
    "Die Update-Signatur ist ungültig. Es wurde nichts installiert.",
    "Updateverzeichnis ist kein gültiges UTF-8",
    "ungültiges Releaseverzeichnis",
};

constexpr Texts xplatTexts{
    "ungültiges Paketverzeichnis (xplat.bundle)",
    "unvollständiges Paketverzeichnis (xplat.bundle)",
    "Die Signatur des Paketverzeichnisses ist ungültig.",
    "Paketverzeichnis ist kein gültiges UTF-8",
    "ungültiges Paketverzeichnis",
};

// Checks an RSA signature with PKCS #1 v1.5 padding over the SHA-256 of the document. The
// conditions run left to right, so pctx is set by the init call before the padding call uses it.
// Any result other than 1 counts as refused, errors included.
bool verifySignature(std::string_view doc, std::string_view sig, const PublicKey& key) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                     reinterpret_cast<const unsigned char*>(doc.data()), doc.size()) == 1;
    // A refused signature leaves entries on the thread's error queue; later TLS calls must not see them.
    if (!ok) ERR_clear_error();
    return ok;
}

// Steps 1 to 5 and the JSON parse, shared by both readers.
struct Opened {
    jsondoc::Value root;
    bool extraData = false;  // reported only after the value has decoded
};

Result<Opened> openBundle(std::string_view bytes, const PublicKey& key, BundleKind kind, const Texts& t) {
    // The bound comes first so an oversized input never reaches hashing or parsing.
    if (bytes.size() <= bundleHeaderSize || bytes.size() > bundleLimit(kind) ||
        bytes.substr(0, 8) != bundleMagic(kind)) {
        return errf(Kind::integrity, t.format);
    }
    const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
    // Little-endian: the bytes 05 01 00 00 give 5 + 256 = 261. With the top bit set the number
    // turns negative and fails the next test.
    const auto length = static_cast<int32_t>(b(8) | b(9) << 8 | b(10) << 16 | b(11) << 24);
    // The length must match exactly, so both a cut-off document and bytes appended to it are
    // refused.
    if (length < 1 || static_cast<size_t>(length) != bytes.size() - bundleHeaderSize) {
        return errf(Kind::integrity, t.incomplete);
    }
    if (key.empty() || key.bits() != keyBits) return errf(Kind::integrity, "falscher Schlüssel");
    const std::string_view sig = bytes.substr(12, signatureSize);
    const std::string_view doc = bytes.substr(bundleHeaderSize);
    // Comes before the UTF-8 test and the parser, so neither sees a document whose signature did
    // not match.
    if (!verifySignature(doc, sig, key)) return errf(Kind::integrity, t.signature);
    if (!validUtf8(doc)) return errf(Kind::integrity, t.utf8);
    jsondoc::Parsed parsed = jsondoc::parse(doc);
    if (parsed.state == jsondoc::Parsed::State::syntax) {
        return errf(Kind::integrity, std::string(t.decode) + ": " + parsed.message);
    }
    Opened o;
    o.root = std::move(parsed.root);
    // Kept as a flag instead of an error, so that a decoding error, if there is one, is the
    // message reported.
    o.extraData = parsed.state == jsondoc::Parsed::State::extraData;
    return o;
}

// Steps 6 to 8 after the document opened: decode, extra data, validation.
template <class Record, class Decode, class Check>
Result<Record> finish(const Opened& o, const Texts& t, Decode decode, Check check) {
    auto rec = decode(o.root);
    if (!rec) return errf(Kind::integrity, std::string(t.decode) + ": " + rec.error().msg);
    if (o.extraData) return errf(Kind::integrity, std::string(t.decode) + ": zusätzliche Daten");
    // A document that decodes to no record reaches check as a null pointer. The check must refuse
    // null, because the return below dereferences the record without testing again.
    const Record* r = rec->has_value() ? &**rec : nullptr;
    if (auto ok = check(r); !ok) return std::unexpected(ok.error());
    return std::move(**rec);
}

}  // namespace

std::string_view bundleMagic(BundleKind kind) { return kind == BundleKind::release ? releaseMagic : xplatMagic; }

size_t bundleLimit(BundleKind kind) { return kind == BundleKind::release ? maxReleaseBundle : maxXplatBundle; }

// Takes the release magic and size limit, so a package bundle is turned away by its first eight
// bytes.
Result<Release> ReadBundle(std::string_view bytes, const PublicKey& key) {
    auto o = openBundle(bytes, key, BundleKind::release, releaseTexts);
    if (!o) return std::unexpected(o.error());
    return finish<Release>(*o, releaseTexts, decodeRelease, [](const Release* r) { return Validate(r); });
}

// The same path with the package bundle's magic, limit, wording and validation.
Result<XplatRelease> ReadXplatBundle(std::string_view bytes, const PublicKey& key) {
    auto o = openBundle(bytes, key, BundleKind::xplat, xplatTexts);
    if (!o) return std::unexpected(o.error());
    return finish<XplatRelease>(*o, xplatTexts, decodeXplat, [](const XplatRelease* r) { return ValidateXplat(r); });
}

}  // namespace varnok
