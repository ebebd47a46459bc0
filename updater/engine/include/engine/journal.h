// The journal of one update transaction (journal.json in its txn- folder): the only source of
// truth for recovery after a crash.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "trust/release.h"

namespace varnok {

struct Change {
    ReleaseFile File;      // the release entry being installed
    bool Existed = false;  // a file was at the client path before
    int64_t OldSize = 0;   // its size (0 when none)
    std::string OldHash;   // its SHA-256 hex ("" when none)
    bool operator==(const Change&) const = default;
};

struct Journal {
    int64_t Format = 1;
    bool Applied = false;
    std::vector<Change> Changes;
    bool operator==(const Journal&) const = default;
};

inline constexpr std::string_view journalName = "journal.json";
inline constexpr std::string_view releaseBundleName = "release.bundle";
inline constexpr int64_t maxJournalBytes = 2097152;
inline constexpr size_t maxJournalChanges = 4096;

// Compact JSON, keys in field order ("Format", "Applied", "Changes"; a file as path, size, sha256,
// policy).
std::string encodeJournal(const Journal& j);

// Decodes and checks journal text. Every failure has kind integrity: a document that does not
// decode, has another format, no change list or too many changes gives
// "Ungültiges Wiederherstellungsprotokoll."; a change that breaks the path or size rules gives
// "Ungültiger Wiederherstellungspfad.".
Result<Journal> decodeJournal(std::string_view text);

// Names of the entries of change i inside a transaction folder.
inline std::string newEntry(size_t i) { return "new-" + std::to_string(i); }
inline std::string oldEntry(size_t i) { return "old-" + std::to_string(i); }

// "txn-" followed by exactly 32 characters from 0-9 and a-f.
bool validTxnName(std::string_view name);

}  // namespace varnok
