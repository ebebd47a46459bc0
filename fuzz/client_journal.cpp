// The transaction journal (journal.json) that recovery reads after a crash.
#include <cstdint>
#include <set>

#include "common/strings.h"
#include "engine/journal.h"
#include "support.h"
#include "trust/policy.h"

using namespace varnok;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto j = decodeJournal(fuzz::text(data, size));
    if (!j) {
        fuzz::require(j.error().kind == Kind::integrity, "every refusal of a journal has kind integrity");
        return 0;
    }
    fuzz::require(j->Format == 1, "format 1");
    fuzz::require(j->Changes.size() <= maxJournalChanges, "change count within bounds");
    // Recovery renames entries to these paths: each one must stay inside the client folder.
    std::set<std::string> seen;
    for (const Change& c : j->Changes) {
        const std::string& p = c.File.Path;
        fuzz::require(!p.empty() && p.front() != '/' && p.find('\\') == std::string::npos, "a relative path");
        fuzz::require(!fuzz::hasDotElement(p), "no empty, . or .. element");
        const auto cls = Policy(p);
        fuzz::require(cls && className(*cls) == c.File.Policy, "the policy of a change is its path's class");
        fuzz::require(seen.insert(asciiLower(p)).second, "a path occurs once, case aside");
        fuzz::require(isLowerHex64(c.File.SHA256), "a canonical digest");
        if (c.Existed) fuzz::require(isLowerHex64(c.OldHash), "a canonical digest of the old file");
    }
    // What the transaction writes for this journal reads back as the same journal.
    auto back = decodeJournal(encodeJournal(*j));
    fuzz::require(back && *back == *j, "an encoded journal decodes to itself");
    return 0;
}
