// The chunk index of one release file: where its content-defined chunks start and end and their
// digests, so an updater holding an older version can fetch only the chunks it lacks. A compact
// little-endian document, named with its size and digest in the signed manifest:
//   "VQXCHNK1", u32 min, u32 avg, u32 max, u64 file size, u32 chunk count,
//   then per chunk u64 offset, u32 length, 32 bytes SHA-256; nothing after the last one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "fs/chunks.h"
#include "trust/release.h"

namespace varnok {

struct ChunkIndex {
    ChunkParams params;
    int64_t fileSize = 0;
    std::vector<Chunk> chunks;
    bool operator==(const ChunkIndex&) const = default;
};

inline constexpr std::string_view chunkIndexMagic = "VQXCHNK1";
inline constexpr int64_t chunkIndexHeaderBytes = 8 + 4 * 3 + 8 + 4;
inline constexpr int64_t chunkIndexEntryBytes = 8 + 4 + 32;
// The largest index: a file of the largest size cut into chunks of the smallest allowed minimum.
inline constexpr int64_t maxChunkIndexBytes =
    chunkIndexHeaderBytes + (maxFileSize / chunkMinFloor + 1) * chunkIndexEntryBytes;
// Release files below this size are published without an index: fetching them whole costs little.
inline constexpr int64_t chunkIndexMinSize = 1 << 20;

std::string encodeChunkIndex(const ChunkIndex&);

// Untrusted bytes: every rule is checked, and the file size must equal expectedSize (the
// manifest's size of the file). Failure: kind integrity, "ungültiger Blockindex: <reason>".
Result<ChunkIndex> decodeChunkIndex(std::string_view bytes, int64_t expectedSize);

// Where the index of a release file lives below the feed's base URL:
// "releases/<serial>/chunks/<escaped path>.vqxc".
std::string chunkIndexReference(int64_t serial, std::string_view path);

}  // namespace varnok
