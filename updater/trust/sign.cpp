/*
 * Loads an RSA private key from PEM text and uses it to produce signed bundles. SignBundle checks
 * the document's size, has signDocument make an RSA signature with PKCS #1 v1.5 padding over its
 * SHA-256 digest, and lets assembleBundle join the parts. The signature covers the document alone,
 * not the magic or the length in front of it.
 */
#include "trust/sign.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace varnok {

namespace {

// Refuses a passphrase prompt: the key must be readable without a terminal.
int noPassphrase(char*, int, int, void* asked) {
    *static_cast<bool*>(asked) = true;
    // A negative result tells OpenSSL that there is no passphrase, so the read fails instead of
    // waiting for input. The flag set above lets fromPem tell an encrypted key from a missing one.
    return -1;
}

}  // namespace

Result<PrivateKey> PrivateKey::fromPem(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return plainErr("private key: out of memory");
    bool asked = false;
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, noPassphrase, &asked);
    BIO_free(bio);
    ERR_clear_error();
    if (k == nullptr) {
        if (asked) return plainErr("private key: encrypted keys are not supported (decrypt it with openssl pkey)");
        return plainErr("private key: no PEM private key found");
    }
    PrivateKey p;
    // Ownership passes to p before the checks below, so their early returns free the key.
    p.key_.reset(k, EVP_PKEY_free);
    if (EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) {
        return plainErr(std::string("private key: not an RSA key (") + OBJ_nid2sn(EVP_PKEY_get_base_id(k)) +
                        "); an RSA-3072 key is required");
    }
    // bits() reads the key held by p, so this has to come after the reset above.
    if (p.bits() != keyBits) {
        return plainErr("private key: RSA key of " + std::to_string(p.bits()) +
                        " bits; an RSA-3072 key is required");
    }
    return p;
}

int PrivateKey::bits() const { return key_ ? EVP_PKEY_get_bits(key_.get()) : 0; }

PublicKey PrivateKey::publicKey() const {
    if (!key_) return {};
    // Re-encode only the public half so nothing private travels with the result.
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself, and it must be released with
    // OPENSSL_free.
    const int len = i2d_PUBKEY(key_.get(), &der);
    if (len <= 0) return {};
    // d2i_PUBKEY moves the pointer it is given, so it gets a copy; der has to keep the start of
    // the buffer for the free.
    const unsigned char* p = der;
    EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, len);
    OPENSSL_free(der);
    if (pub == nullptr) return {};
    return PublicKey::adopt(pub);
}

Result<std::string> signDocument(std::string_view doc, const PrivateKey& key) {
    if (key.empty()) return plainErr("sign: no private key");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    size_t len = 0;
    // pctx belongs to ctx and must not be freed separately. The EVP_DigestSign call with a null
    // buffer signs nothing and only reports how much room a signature needs.
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(doc.data()), doc.size()) != 1) {
        ERR_clear_error();
        return plainErr("sign: signing failed");
    }
    std::string sig(len, '\0');
    // This call signs and sets len to the bytes actually written. Any length but signatureSize is
    // treated as a failure.
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(doc.data()), doc.size()) != 1 ||
        len != signatureSize) {
        ERR_clear_error();
        return plainErr("sign: signing failed");
    }
    sig.resize(len);
    return sig;
}

std::string assembleBundle(std::string_view magic, int32_t length, std::string_view signature, std::string_view doc) {
    std::string out;
    out.reserve(magic.size() + 4 + signature.size() + doc.size());
    out.append(magic);
    const auto u = static_cast<uint32_t>(length);
    // The length is written lowest byte first on any machine: 1000 is 0x3E8 and becomes E8 03 00
    // 00.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((u >> (8 * i)) & 0xFF);
    out.append(signature);
    out.append(doc);
    return out;
}

Result<std::string> SignBundle(BundleKind kind, std::string_view doc, const PrivateKey& key) {
    if (doc.empty()) return plainErr("sign: empty document");
    // The limit applies to the whole bundle, so the header's share is taken off. The check also
    // comes before the size is narrowed to 32 bits below.
    if (doc.size() > bundleLimit(kind) - bundleHeaderSize) {
        return plainErr("sign: document of " + std::to_string(doc.size()) + " bytes exceeds the " +
                        std::to_string(bundleLimit(kind) - bundleHeaderSize) + "-byte limit of a " +
                        (kind == BundleKind::release ? "release manifest" : "package directory"));
    }
    auto sig = signDocument(doc, key);
    if (!sig) return std::unexpected(sig.error());
    return assembleBundle(bundleMagic(kind), static_cast<int32_t>(doc.size()), *sig, doc);
}

}  // namespace varnok
