// Content-defined chunking: a file cut into pieces whose boundaries depend on the bytes around
// them, not on their offsets, so an insertion or a changed block moves no boundary after it once
// the rolling hash has seen 64 unchanged bytes. The publisher and every updater version must cut
// at exactly the same places: the gear table and the cut rule below are part of the feed format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/sha256.h"

namespace varnok {

struct ChunkParams {
    uint32_t min = 4096, avg = 16384, max = 65536;
    bool operator==(const ChunkParams&) const = default;
};

// Bounds of the parameters this code chunks with.
inline constexpr uint32_t chunkMinFloor = 1024;
inline constexpr uint32_t chunkMaxCeiling = 1 << 20;

// Whether the parameters are ones this code can chunk with: avg a power of two,
// chunkMinFloor <= min < avg < max <= chunkMaxCeiling.
bool validChunkParams(const ChunkParams&);

struct Chunk {
    int64_t offset;
    uint32_t length;
    Sha256Digest sha256;
    bool operator==(const Chunk&) const = default;
};

// Streams: feed bytes in any pieces, get the same chunks as for the whole. Each chunk is hashed
// as it is cut, in the same pass over the bytes.
class Chunker {
public:
    // The parameters must pass validChunkParams.
    explicit Chunker(ChunkParams);
    // Appends to out every chunk the bytes complete.
    void add(const uint8_t* data, size_t n, std::vector<Chunk>& out);
    // Appends the rest as the last chunk (nothing when there is no rest); the chunker starts
    // afresh at offset 0 afterwards.
    void finish(std::vector<Chunk>& out);

private:
    void cut(std::vector<Chunk>& out);

    ChunkParams p_;
    uint64_t maskSmall_, maskLarge_;
    int64_t start_ = 0;   // offset of the chunk being cut
    uint32_t len_ = 0;    // its bytes so far
    uint64_t fp_ = 0;     // rolling fingerprint
    Sha256 sha_;
};

// A whole open file from its start (read with a 1 MiB buffer, no mmap). The descriptor's offset
// is left alone.
Result<std::vector<Chunk>> chunkFile(int fd, const ChunkParams&);
// The same for the file at path (a link is followed; confinement is the caller's business).
Result<std::vector<Chunk>> chunkFile(const std::string& path, const ChunkParams&);

}  // namespace varnok
