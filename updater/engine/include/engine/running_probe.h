// Whether a game client runs anywhere on this machine, judged from every process's command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnok {

// Yes when any process looks like a game client. Never fails: when no process listing can be
// had, the answer is yes, so nothing is changed under a client that might run. Reads /proc
// itself (no child process); /bin/ps only when the process table cannot be read.
// With VARNOK_PROBE_STATS set in the environment, the process prints how many probes it made
// and their time in all to stderr when it exits.
bool GameRunning();

// The pieces, for tests and for callers with other sources.

// Command lines from `<ps> axww -o args=`; nothing when it cannot run or exits non-zero.
std::optional<std::string> psListing(const std::string& psPath);

// Command lines from <procDir>/[0-9]*/cmdline as `ps axww -o args=` prints them, one line per
// process in the folder's own order: trailing NULs dropped, other NULs and line feeds as blanks,
// other bytes as they are (ps shows a control character as "?", which judges the same). A
// process without a command line (kernel thread, zombie) gives an empty line where ps prints
// "[name]". Unreadable files are skipped. Nothing when the folder cannot be listed or no such
// file could be read.
std::optional<std::string> procListing(const std::string& procDir);

// Judges a listing: a line counts when a client executable name ("varnokqx3.exe",
// "tormel.exe", any case) first occurs at its start or after "\", "/", ":" or a blank, and the
// line does not mention "varnok-update".
bool clientInListing(std::string_view listing);

// GameRunning with its sources named: the process table first, then ps, else yes.
bool gameRunningFrom(const std::string& psPath, const std::string& procDir);

}  // namespace varnok
