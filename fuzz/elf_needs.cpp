// ELF files as a Linux package carries them: what the publisher reads from each before it
// accepts the package's stated minimum system.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "elf_needs.h"
#include "support.h"
#include "trust/xplat.h"

using namespace varnok;
using namespace varnok::publish;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes = fuzz::text(data, size);
    // Every range the reader asks for lies inside the file, and it reads each byte a bounded
    // number of times.
    uint64_t asked = 0;
    const ByteSource src{size, [&](uint64_t off, std::span<char> out) {
                             fuzz::require(off <= size && out.size() <= size - off, "reads stay inside the file");
                             asked += out.size();
                             std::memcpy(out.data(), bytes.data() + off, out.size());
                             return true;
                         }};
    const auto n = readElfNeeds(src);
    fuzz::require(asked <= 64 * (uint64_t{size} + 4096), "bounded reading");

    const bool magic = size >= 4 && bytes.starts_with("\x7f" "ELF");
    if (!magic) fuzz::require(n && !*n, "only a file with the ELF magic is read as one");
    if (!n) {
        fuzz::require(!n.error().msg.empty(), "a refusal says why");
        return 0;
    }
    if (!*n) return 0;
    const ElfNeeds& e = **n;
    fuzz::require(std::is_sorted(e.versions.begin(), e.versions.end()) &&
                      std::adjacent_find(e.versions.begin(), e.versions.end()) == e.versions.end(),
                  "versions sorted, each once");
    for (const auto& v : e.versions) {
        if (const auto g = glibcOf(v)) {
            fuzz::require(("GLIBC_" + *g) == v && cmpVersion(*g, *g) == 0, "a glibc need is a comparable version");
        }
    }
    // The same bytes read again give the same answer.
    const auto again = readElfNeeds(bytes);
    fuzz::require(again && *again && (*again)->libraries == e.libraries && (*again)->versions == e.versions &&
                      (*again)->soname == e.soname,
                  "reading is deterministic");
    return 0;
}
