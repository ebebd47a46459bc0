// The record of the last completed package swap (last-swap.json) in the channel folder.
#include <cstdint>

#include "xplat/state.h"
#include "pkgswap/journal.h"
#include "support.h"

using namespace varnok;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Made once per process, so each input overwrites the same record file in the same channel
    // folder.
    static const XplatState st = [] {
        auto s = NewXplatState(fuzz::scratchDir());
        fuzz::require(s.has_value(), "channel folder in the scratch folder");
        return *s;
    }();
    const std::string file = st.path(kRecordFile);
    fuzz::putFile(file, fuzz::text(data, size));
    auto r = readRecord(st);
    if (!r) return 0;
    fuzz::require(!r->Package.empty() && !r->Old.empty(), "a record names the package and the kept copy");
    // The encoded form replaces the input in the same file, so the second read sees what
    // encodeRecord wrote and nothing of the fuzz input.
    fuzz::putFile(file, encodeRecord(*r));
    auto back = readRecord(st);
    fuzz::require(back && *back == *r, "an encoded record reads back as itself");
    return 0;
}
