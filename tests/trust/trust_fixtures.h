// Signed fixtures for the trust tests: the development key, throw-away keys made at test time, and
// documents that pass validation.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <string>

#include "support/tempdir.h"
#include "trust/bundle.h"
#include "trust/sign.h"

namespace varnok::testing {

inline const PrivateKey& devKey() {
    static const PrivateKey key = [] {
        auto k = PrivateKey::fromPem(readFile(sourcePath("keys/dev-private.pem")));
        if (!k) throw std::runtime_error("dev key: " + k.error().msg);
        return *k;
    }();
    return key;
}

inline PublicKey devPublic() { return devKey().publicKey(); }

// PEM text of a freshly generated key (type "RSA" with bits, or "EC" on P-256).
inline std::string generatedKeyPem(const char* type, unsigned bits) {
    EVP_PKEY* k = std::string(type) == "RSA" ? EVP_RSA_gen(bits) : EVP_EC_gen("P-256");
    if (k == nullptr) throw std::runtime_error("key generation failed");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(len));
    BIO_free(bio);
    EVP_PKEY_free(k);
    return pem;
}

// The public half of a generated key, whatever its size or type.
inline PublicKey publicOf(const std::string& privatePem) {
    BIO* bio = BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (k == nullptr) throw std::runtime_error("cannot read generated key");
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(k, &der);
    const unsigned char* p = der;
    EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, len);
    OPENSSL_free(der);
    EVP_PKEY_free(k);
    return PublicKey::adopt(pub);
}

inline std::string digestOf(char c) { return std::string(64, c); }

// A release that passes validation: the required files plus a few of each class.
inline Release validRelease() {
    Release r;
    r.Format = 1;
    r.Serial = 42;
    r.PublishedUTC = "2024-05-01T12:00:00Z";
    r.Files = {
        {"VarnokQX3.exe", 1000, digestOf('a'), "replace"},
        {"pack/root.pck", 2000, digestOf('b'), "replace"},
        {"pack/locale.pck", 3000, digestOf('c'), "replace"},
        {"pack/uiscript.pck", 0, digestOf('d'), "replace"},
        {"config/locale.cfg", 12, digestOf('e'), "seed"},
        {"README.txt", 5, digestOf('f'), "replace"},
    };
    return r;
}

inline XplatRelease validXplat() {
    XplatRelease r;
    r.Format = 1;
    r.Channel = "varnok-xplat";
    r.Serial = 7;
    r.PublishedUTC = "2024-05-01T12:00:00Z";
    r.MinXplat = "0.2.0";
    r.Platforms["macos"] = {"0.3.1", "xplat/VarnokQX3-macos-0.3.1.dmg", 123456, digestOf('1'), "11.0"};
    r.Platforms["linux-x86_64"] = {"0.3.1", "xplat/VarnokQX3-linux-x86_64-0.3.1.tar.xz", 654321, digestOf('2'),
                                   "2.31"};
    return r;
}

inline std::string signedBundle(BundleKind kind, const std::string& doc, const PrivateKey& key = devKey()) {
    auto b = SignBundle(kind, doc, key);
    if (!b) throw std::runtime_error("sign: " + b.error().msg);
    return *b;
}

}  // namespace varnok::testing
