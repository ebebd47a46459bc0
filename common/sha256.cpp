/*
 * Wraps OpenSSL's digest interface to hash data in pieces through update, or in one go through
 * sha256Hex.
 */
#include "common/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "common/strings.h"

namespace varnok {

struct Sha256::Ctx {
    EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
    ctx_->md = EVP_MD_CTX_new();
    if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("sha256 init failed");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_->md); }

void Sha256::update(const void* data, size_t len) { EVP_DigestUpdate(ctx_->md, data, len); }

// Finalizes the context without starting it again, so neither update nor another finish may
// follow; finishHex goes through here and has the same limit.
std::string Sha256::finishRaw() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_->md, out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
}

Sha256Digest Sha256::finishDigest() {
    Sha256Digest out;
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_->md, out.data(), &n);
    // Starts a new digest in the same context, so the object can hash the next input after this
    // call.
    EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr);
    return out;
}

std::string Sha256::finishHex() { return hexLower(finishRaw()); }

std::string sha256Hex(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.finishHex();
}

}  // namespace varnok
