// RSA public keys the updater trusts: the pinned publisher key and the package channel's key.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace varnok {

// An RSA public key; empty when default-constructed. Cheap to copy (shared, immutable).
class PublicKey {
public:
    PublicKey() = default;

    // A PEM "PUBLIC KEY" (SubjectPublicKeyInfo) text, as `openssl pkey -pubout` writes it.
    static Result<PublicKey> fromPem(std::string_view pem);
    // A big-endian modulus and a public exponent.
    static Result<PublicKey> fromModulus(std::string_view modulus, unsigned long exponent);

    bool empty() const { return !key_; }
    bool isRsa() const;
    // Modulus length in bits; 0 for an empty or non-RSA key.
    int bits() const;
    evp_pkey_st* get() const { return key_.get(); }

    // Adopts an EVP_PKEY (takes over the reference).
    static PublicKey adopt(evp_pkey_st* k);

private:
    std::shared_ptr<evp_pkey_st> key_;
};

// The publisher's key built into the program; the error "internal error: pinned key" in a build
// whose pinned key cannot be decoded.
Result<PublicKey> PinnedKey();

// The package channel's key: the pinned key, unless the build sets a test modulus (hex), in which
// case a key with that modulus and exponent 65537 ("internal error: test modulus" when it cannot
// be decoded).
Result<PublicKey> xplatKey();

// The build's test modulus text (hex), empty in shipped builds.
std::string_view buildTestModulus();

// Decodes hexadecimal text (either case, even length) into bytes; nothing on a bad digit.
bool decodeHex(std::string_view hex, std::string* out);

}  // namespace varnok
