// The package swap's journal (swap.journal) as the next start finds it in the channel folder.
#include <cstdint>

#include "xplat/state.h"
#include "fs/paths.h"
#include "fs/saferoot.h"
#include "pkgswap/journal.h"
#include "support.h"

using namespace varnok;

namespace {

const XplatState& state() {
    static const XplatState st = [] {
        auto s = NewXplatState(fuzz::scratchDir());
        fuzz::require(s.has_value(), "channel folder in the scratch folder");
        return *s;
    }();
    return st;
}

// A path the swap renames or removes: absolute, clean, beside the package folder.
void besidePackage(const std::string& p, const std::string& parent) {
    fuzz::require(!p.empty() && p.front() == '/' && cleanPath(p) == p, "an absolute, clean path");
    fuzz::require(parentDir(p) == parent, "beside the package folder");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const XplatState& st = state();
    const std::string file = st.path(kJournalFile);
    fuzz::putFile(file, fuzz::text(data, size));
    auto j = readJournal(st);
    if (!j) {
        fuzz::require(j.error().kind == Kind::other, "a damaged or foreign journal is an error of kind other");
        return 0;
    }
    fuzz::require(j->has_value(), "a journal file that is there is read");
    const SwapJournal& sj = **j;
    fuzz::require(valid(sj).has_value(), "a journal that is read is valid");
    fuzz::require(!sj.Package.empty() && sj.Package.front() == '/' && cleanPath(sj.Package) == sj.Package,
                  "an absolute, clean package path");
    const std::string parent = parentDir(sj.Package);
    fuzz::require(parent != sj.Package, "the package folder is not the root");
    if (sj.Op == SwapOp::apply || sj.Op == SwapOp::unpack) besidePackage(sj.Tmp, parent);
    if (sj.Op == SwapOp::apply || sj.Op == SwapOp::rollback) besidePackage(sj.Old, parent);
    if (sj.Op == SwapOp::rollback) besidePackage(sj.Aside, parent);

    // What the swap writes for this journal reads back as the same journal.
    fuzz::putFile(file, encodeJournal(sj));
    auto back = readJournal(st);
    fuzz::require(back && back->has_value() && **back == sj, "an encoded journal reads back as itself");
    return 0;
}
