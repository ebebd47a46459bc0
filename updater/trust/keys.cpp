/*
 * Builds OpenSSL public keys from PEM text or from a bare RSA modulus, and hands out the keys
 * compiled into the program. Both factories end in adopt, which gives the raw key an owner.
 * PinnedKey and xplatKey each do their parsing once, on first use, and keep the outcome, key or
 * error, for the life of the process. xplatKey uses the pinned key when no test modulus is built
 * in.
 */
#include "trust/keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include "build_config.h"

namespace varnok {

// Takes over the caller's reference: the caller must not free k afterwards, because EVP_PKEY_free
// runs when the last holder lets go.
PublicKey PublicKey::adopt(evp_pkey_st* k) {
    PublicKey p;
    p.key_.reset(k, EVP_PKEY_free);
    return p;
}

Result<PublicKey> PublicKey::fromPem(std::string_view pem) {
    // The BIO reads the caller's bytes in place, so pem has to outlive it.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return plainErr("public key: out of memory");
    EVP_PKEY* k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (k == nullptr) {
        ERR_clear_error();  // a stale queue entry would confuse later TLS calls on this thread
        return plainErr("public key: no PEM public key found");
    }
    return adopt(k);
}

Result<PublicKey> PublicKey::fromModulus(std::string_view modulus, unsigned long exponent) {
    // The bytes are read most significant first: 01 00 01 would become 65537.
    BIGNUM* n = BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()), static_cast<int>(modulus.size()),
                          nullptr);
    BIGNUM* e = BN_new();
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    EVP_PKEY* k = nullptr;
    // The chain stops at the first failure. Whatever was not reached stays null, which the OpenSSL
    // free functions below accept.
    bool ok = n != nullptr && e != nullptr && bld != nullptr && !BN_is_zero(n) && BN_set_word(e, exponent) == 1 &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
              (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
              (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr &&
              EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(e);
    BN_free(n);
    if (!ok || k == nullptr) {
        EVP_PKEY_free(k);
        ERR_clear_error();
        return plainErr("public key: invalid modulus");
    }
    return adopt(k);
}

bool PublicKey::isRsa() const { return key_ && EVP_PKEY_get_base_id(key_.get()) == EVP_PKEY_RSA; }

int PublicKey::bits() const { return isRsa() ? EVP_PKEY_get_bits(key_.get()) : 0; }

// Writes out only after the whole text has been read, so a failure leaves it untouched. Upper and
// lower case may mix: "1fA0" gives the two bytes 1F A0.
bool decodeHex(std::string_view hex, std::string* out) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) return false;
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]);
        const int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes += static_cast<char>(hi << 4 | lo);
    }
    *out = std::move(bytes);
    return true;
}

std::string_view buildTestModulus() { return VARNOK_TEST_MODULUS; }

// A build whose key constants are broken can verify nothing: every use of the key fails.
Result<PublicKey> PinnedKey() {
    static const Result<PublicKey> key = []() -> Result<PublicKey> {
        auto k = PublicKey::fromPem(VARNOK_RELEASE_PUBKEY_PEM);
        if (!k || !k->isRsa()) return plainErr("internal error: pinned key");
        return *k;
    }();
    return key;
}

Result<PublicKey> xplatKey() {
    static const Result<PublicKey> key = []() -> Result<PublicKey> {
        const std::string_view hex = buildTestModulus();
        // A test modulus that is present but malformed gives an error below; it does not fall back
        // to the pinned key.
        if (hex.empty()) return PinnedKey();
        std::string modulus;
        if (!decodeHex(hex, &modulus)) return plainErr("internal error: test modulus");
        auto k = PublicKey::fromModulus(modulus, 65537);
        if (!k) return plainErr("internal error: test modulus");
        return *k;
    }();
    return key;
}

}  // namespace varnok
