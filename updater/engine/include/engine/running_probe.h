// Whether a game client runs anywhere on this machine, judged from every process's command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnok {

// Yes when any process looks like a game client. Never fails: when no process listing can be
// had, the answer is yes, so nothing is changed under a client that might run.
bool GameRunning();

// The pieces, for tests and for callers with other sources.

// Command lines from `<ps> axww -o args=`; nothing when it cannot run or exits non-zero.
std::optional<std::string> psListing(const std::string& psPath);

// Command lines from <procDir>/[0-9]*/cmdline, NULs as blanks, one line each; unreadable files
// are skipped. Nothing when the folder cannot be listed or holds no such file.
std::optional<std::string> procListing(const std::string& procDir);

// Judges a listing: a line counts when a client executable name ("varnokqx3.exe",
// "tormel.exe", any case) first occurs at its start or after "\", "/", ":" or a blank, and the
// line does not mention "varnok-update".
bool clientInListing(std::string_view listing);

// GameRunning with its sources named: ps first, then the process table, else yes.
bool gameRunningFrom(const std::string& psPath, const std::string& procDir);

}  // namespace varnok
