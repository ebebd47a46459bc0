// The publisher's side of a bundle: loading the RSA-3072 private key and wrapping a document into
// a signed bundle. Used by varnok-publish and by tests that need real signed fixtures.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "trust/bundle.h"
#include "trust/keys.h"

namespace varnok {

class PrivateKey {
public:
    PrivateKey() = default;

    // A PEM private key ("PRIVATE KEY" or "RSA PRIVATE KEY"), unencrypted. Anything but an RSA key
    // with a 3072-bit modulus is refused; messages never contain key material.
    static Result<PrivateKey> fromPem(std::string_view pem);

    bool empty() const { return !key_; }
    int bits() const;
    PublicKey publicKey() const;
    evp_pkey_st* get() const { return key_.get(); }

private:
    std::shared_ptr<evp_pkey_st> key_;
};

// RSASSA-PKCS1-v1_5 with SHA-256 over doc: 384 bytes.
Result<std::string> signDocument(std::string_view doc, const PrivateKey& key);

// Magic, length, signature and doc; refuses an empty document or one that makes the bundle larger
// than the kind's bound.
Result<std::string> SignBundle(BundleKind kind, std::string_view doc, const PrivateKey& key);

// Assembles a bundle from its parts without checking anything (for building damaged fixtures).
std::string assembleBundle(std::string_view magic, int32_t length, std::string_view signature, std::string_view doc);

}  // namespace varnok
