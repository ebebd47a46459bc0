// The chunk index of a release file, fetched from the feed and checked against the size the signed
// manifest gives. The size the index states is taken as the manifest's, so inputs get past that
// check; once more one byte off, which must fail.
#include <cstdint>
#include <string>

#include "support.h"
#include "trust/chunk_index.h"

using namespace varnok;

namespace {

int64_t statedSize(std::string_view doc) {
    if (doc.size() < size_t(chunkIndexHeaderBytes)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v |= uint64_t(uint8_t(doc[20 + i])) << (8 * i);
    return int64_t(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view doc = fuzz::text(data, size);
    const int64_t expected = statedSize(doc);
    auto index = decodeChunkIndex(doc, expected);
    if (!index) {
        fuzz::require(index.error().kind == Kind::integrity, "a refused index is an integrity error");
        fuzz::require(index.error().msg.starts_with("ungültiger Blockindex: "), "the refusal names the index");
        return 0;
    }
    fuzz::require(validChunkParams(index->params), "parameters the chunker can cut with");
    fuzz::require(index->fileSize == expected && expected >= 0 && expected <= maxFileSize, "the manifest's size");
    int64_t at = 0;
    for (size_t k = 0; k < index->chunks.size(); ++k) {
        const Chunk& c = index->chunks[k];
        fuzz::require(c.offset == at, "chunks follow each other from 0");
        fuzz::require(c.length >= 1 && c.length <= index->params.max, "a chunk within max");
        fuzz::require(k + 1 == index->chunks.size() || c.length >= index->params.min, "only the last below min");
        at += c.length;
    }
    fuzz::require(at == index->fileSize, "the chunks cover the file");
    fuzz::require(int64_t(size) <= maxChunkIndexBytes, "within the largest index");
    // The format has no slack: what is accepted is exactly what encoding the result gives.
    fuzz::require(encodeChunkIndex(*index) == doc, "an accepted index encodes to its own bytes");
    fuzz::require(!decodeChunkIndex(doc, expected + 1), "another file size is refused");
    return 0;
}
