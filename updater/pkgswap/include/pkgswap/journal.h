// The swap journal (swap.journal) written before the first change of the Linux package folder,
// the record of the last completed swap (last-swap.json), and the guarded removal of the
// temporary unpack folder that the journal names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "xplat/state.h"
#include "fs/ops.h"
#include "fs/fileinfo.h"

namespace varnok {

inline constexpr std::string_view kJournalFile = "swap.journal";
inline constexpr std::string_view kRecordFile = "last-swap.json";
inline constexpr std::string_view kSkipFile = "skip-version";

// What a journal records, stored as "apply", "rollback" and "unpack". other is any other text, which
// no valid journal has.
enum class SwapOp { apply, rollback, unpack, other };
std::string_view swapOpText(SwapOp op);  // empty for other
SwapOp swapOpOf(std::string_view text);

// One swap ("apply") or rollback ("rollback") in progress, or a package being unpacked beside the
// package folder before a swap ("unpack": Package, Tmp, From, To, PkgID, TmpID). Field names are
// the JSON keys.
struct SwapJournal {
    int64_t V = 0;
    SwapOp Op = SwapOp::other;
    std::string Package;
    std::string Old;
    std::string New;
    std::string Tmp;
    std::string Aside;
    std::string From;
    std::string To;
    FileID PkgID;
    FileID NewID;
    FileID TmpID;
    FileID OldID;
    std::string UTC;
    bool operator==(const SwapJournal&) const = default;
};

// The last completed swap. Without Package or Old it counts as no record.
struct SwapRecord {
    std::string From;
    std::string To;
    std::string Package;
    std::string Old;
    std::string UTC;
    bool operator==(const SwapRecord&) const = default;
};

// Nothing, or a plain error whose text is the word of the first rule that failed.
Status valid(const SwapJournal& j);

std::string encodeJournal(const SwapJournal& j);
std::string encodeRecord(const SwapRecord& r);

// The journal, nothing when there is none, or an error for a damaged or foreign one.
Result<std::optional<SwapJournal>> readJournal(const XplatState& st);
// Refuses an invalid journal; else replaces swap.journal atomically.
Status writeJournal(const XplatState& st, const SwapJournal& j);
// Something exists at the journal's path (not following a link).
bool journalPending(const XplatState& st);
// Removes the journal and flushes the channel folder; errors ignored.
void dropJournal(const XplatState& st);
// The error, same kind (other when it has none), saying that the journal stays.
UpdErr keepJournal(const XplatState& st, const UpdErr& e);

std::optional<SwapRecord> readRecord(const XplatState& st);
Status writeRecord(const XplatState& st, const SwapRecord& r);

// Removes the unpack folder named by the journal, only when it is still the recorded folder.
// withContent: it may still hold the unpacked package (exactly the recorded VarnokQX3 folder),
// which is removed with it; otherwise it must be empty.
Status removeOwnTmp(Ops& ops, const SwapJournal& j, bool withContent);
// Removes the unpack folder of an "unpack" journal with whatever it holds, only when it is still
// the recorded folder.
Status removeUnpacked(Ops& ops, const SwapJournal& j);

}  // namespace varnok
