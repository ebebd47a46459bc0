// The signed bundle: magic, document length, RSA signature, JSON document. Every document the
// updater trusts from the feed (or keeps on disk) is read through these two readers.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "trust/keys.h"
#include "trust/release.h"
#include "trust/xplat.h"

namespace varnok {

enum class BundleKind { release, xplat };

inline constexpr std::string_view releaseMagic = "VKQX3UP1";
inline constexpr std::string_view xplatMagic = "VKQX3XP1";
inline constexpr size_t bundleHeaderSize = 396;  // magic 8, length 4, signature 384
inline constexpr size_t signatureSize = 384;
inline constexpr int keyBits = 3072;
inline constexpr size_t maxReleaseBundle = 2097152;  // 2 MiB
inline constexpr size_t maxXplatBundle = 65536;      // 64 KiB

std::string_view bundleMagic(BundleKind kind);
size_t bundleLimit(BundleKind kind);

// Reads a release-manifest bundle: size and magic, length, key, signature, UTF-8, JSON, then
// Validate. Every failure has kind integrity; nothing is changed.
Result<Release> ReadBundle(std::string_view bytes, const PublicKey& key);

// The same for a package-directory bundle, validated with ValidateXplat.
Result<XplatRelease> ReadXplatBundle(std::string_view bytes, const PublicKey& key);

}  // namespace varnok
