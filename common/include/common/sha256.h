// SHA-256 through OpenSSL (hardware-accelerated where the CPU has it).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace varnok {

// A SHA-256 digest as its 32 raw bytes.
using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, size_t len);
    void update(std::string_view s) { update(s.data(), s.size()); }
    // 32 raw bytes; the object is spent afterwards.
    std::string finishRaw();
    // 64 lower-case hexadecimal characters.
    std::string finishHex();
    // The digest so far, and the object starts afresh (for many digests from one context).
    Sha256Digest finishDigest();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

std::string sha256Hex(std::string_view data);

}  // namespace varnok
