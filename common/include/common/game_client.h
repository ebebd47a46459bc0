// What counts as a running game client, judged from a process's command line. The updater
// refuses to change a client folder while one runs; the launcher steps aside once one shows.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace varnok {

// The client's executable names, lower case.
inline constexpr std::array<std::string_view, 2> clientNames = {"varnokqx3.exe", "tormel.exe"};

// A command line as `ps axww -o args=` prints it counts when a client name (any case) first
// occurs at its start or after "\", "/", ":" or a blank, and the line does not mention
// "varnok-update" (the updater's own command line names the client's folder).
// "wine C:\Games\VarnokQX3.exe" counts; "wine myvarnokqx3.exe" does not.
bool isClientCommandLine(std::string_view line);

// The bytes of a /proc/<pid>/cmdline turned, in place, into the line ps prints: trailing NULs
// dropped, the other NULs and every line feed a blank. "wine\0a\nb\0" -> "wine a b".
std::string_view psArgsLine(char* bytes, std::size_t size);

}  // namespace varnok
