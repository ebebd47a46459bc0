// The process table as /proc shows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnok::launcher::linux_backend {

// Signal 0 reaches it (or it belongs to another user) and it is not a zombie: a process that
// has ended but is not yet collected by its parent runs no more.
bool processAlive(int pid);

// The numeric entries of /proc, at most kMaxPids of them, in directory order.
std::vector<int> listPids();
inline constexpr size_t kMaxPids = 16384;

// Processes whose parent id (from /proc/<id>/stat) is parent, at most kMaxChildren.
std::vector<int> listChildren(int parent);
inline constexpr size_t kMaxChildren = 1024;

// /proc/<pid>/exe; none when the link cannot be read (gone, or another user's process).
std::optional<std::string> executableOf(int pid);

// /proc/<pid>/cmdline as ps prints it; none when it cannot be read. Empty for a process without
// arguments (a kernel thread, a zombie).
std::optional<std::string> commandLineOf(int pid);

std::optional<std::uint64_t> deviceNumber(const std::string& path);

}  // namespace varnok::launcher::linux_backend
