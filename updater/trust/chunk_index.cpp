/*
 * Writes and reads the binary list of chunks that make up a file. Encoding trusts its input, while
 * decoding checks the header first and then walks the entries, keeping a running offset that must
 * end exactly at the file size. A decoded index therefore covers the whole file in order, without
 * gaps or overlaps. All numbers are little-endian, and both directions must keep the same field
 * order and widths.
 */
#include "trust/chunk_index.h"

#include <cstring>

#include "trust/feed_layout.h"

namespace varnok {

namespace {

// Lowest byte first: 261 in four bytes becomes 05 01 00 00. Higher bits that do not fit are
// dropped.
void putLe(std::string& out, uint64_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) out += char((v >> (8 * i)) & 0xff);
}

// Does no range check of its own; callers must have made sure that at + bytes lies within the
// input.
uint64_t getLe(std::string_view in, size_t at, size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v |= uint64_t(uint8_t(in[at + i])) << (8 * i);
    return v;
}

std::unexpected<UpdErr> bad(std::string_view reason) {
    return errf(Kind::integrity, "ungültiger Blockindex: " + std::string(reason));
}

}  // namespace

std::string encodeChunkIndex(const ChunkIndex& index) {
    std::string out;
    out.reserve(size_t(chunkIndexHeaderBytes + chunkIndexEntryBytes * int64_t(index.chunks.size())));
    out += chunkIndexMagic;
    putLe(out, index.params.min, 4);
    putLe(out, index.params.avg, 4);
    putLe(out, index.params.max, 4);
    putLe(out, uint64_t(index.fileSize), 8);
    putLe(out, index.chunks.size(), 4);
    for (const Chunk& c : index.chunks) {
        putLe(out, uint64_t(c.offset), 8);
        putLe(out, c.length, 4);
        out.append(reinterpret_cast<const char*>(c.sha256.data()), c.sha256.size());
    }
    return out;
}

Result<ChunkIndex> decodeChunkIndex(std::string_view bytes, int64_t expectedSize) {
    const auto size = int64_t(bytes.size());
    if (size < chunkIndexHeaderBytes || bytes.substr(0, chunkIndexMagic.size()) != chunkIndexMagic) {
        return bad("not a chunk index");
    }
    if (size > maxChunkIndexBytes) return bad("too large");
    ChunkIndex index;
    index.params.min = uint32_t(getLe(bytes, 8, 4));
    index.params.avg = uint32_t(getLe(bytes, 12, 4));
    index.params.max = uint32_t(getLe(bytes, 16, 4));
    const uint64_t fileSize = getLe(bytes, 20, 8);
    const uint64_t count = getLe(bytes, 28, 4);
    if (!validChunkParams(index.params)) return bad("chunk parameters out of range");
    // Must come before the reserve and the loop: it ties the count to the bytes really present, so
    // a large count can neither claim memory nor read past the end.
    if (int64_t(count) != (size - chunkIndexHeaderBytes) / chunkIndexEntryBytes ||
        (size - chunkIndexHeaderBytes) % chunkIndexEntryBytes != 0) {
        return bad("chunk count does not match the length");
    }
    // The upper bound is tested before the cast, so the signed value cannot turn negative.
    if (fileSize > uint64_t(maxFileSize) || int64_t(fileSize) != expectedSize) {
        return bad("file size does not match the manifest");
    }
    index.fileSize = int64_t(fileSize);
    index.chunks.reserve(count);
    uint64_t at = 0;
    for (size_t k = 0; k < count; ++k) {
        const size_t e = size_t(chunkIndexHeaderBytes + int64_t(k) * chunkIndexEntryBytes);
        Chunk c;
        const uint64_t offset = getLe(bytes, e, 8);
        c.length = uint32_t(getLe(bytes, e + 8, 4));
        std::memcpy(c.sha256.data(), bytes.data() + e + 12, c.sha256.size());
        // With chunks of 100 and 50 bytes the offsets must be 0 and 100, and the file size 150.
        if (offset != at) return bad("offsets not contiguous");
        if (c.length == 0 || c.length > index.params.max) return bad("chunk length out of range");
        // The last chunk is exempt, since it holds whatever remains of the file.
        if (k + 1 < count && c.length < index.params.min) return bad("chunk shorter than the minimum");
        // Keeps the running offset within the file size, so the sum cannot overflow.
        if (at + c.length > fileSize) return bad("chunks run past the end of the file");
        c.offset = int64_t(offset);
        at += c.length;
        index.chunks.push_back(c);
    }
    // An empty file passes with no chunks at all, as both values are 0.
    if (at != fileSize) return bad("chunks do not cover the file");
    return index;
}

// Serial 7 and an escaped path of data/a give releases/7/chunks/data/a.vqxc.
std::string chunkIndexReference(int64_t serial, std::string_view path) {
    return "releases/" + std::to_string(serial) + "/chunks/" + escapePath(path) + ".vqxc";
}

}  // namespace varnok
