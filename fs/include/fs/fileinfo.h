// File information and identities, always looked at without following a link.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "fs/unique_fd.h"

namespace varnok {

// Identity of a file or folder on disk.
struct FileID {
    uint64_t Dev = 0;
    uint64_t Ino = 0;
    bool operator==(const FileID&) const = default;
};

// The entry's information when it is a regular file (not a folder, link, device, pipe or
// socket); nothing on any error.
std::optional<struct stat> isRegular(const std::string& path);

// A regular file opened for reading, its information in info when given. Non-blocking and without
// following a link, then judged through the descriptor: a FIFO or a device planted at the path
// gives an error ("<path> ist keine normale Datei") instead of a wait, and nothing can be swapped
// in between the look and the read.
Result<UniqueFd> openRegular(const std::string& path, struct stat* info = nullptr);

// The entry's information without following a link; nothing when the look-up fails.
std::optional<struct stat> lookAt(const std::string& path);

// The file belongs to the real user id of this process.
bool ownedByMe(const struct stat& info);

// Device and inode of the information.
std::optional<FileID> fileID(const struct stat& info);

// Identity of a real folder (not a link): nothing when it does not exist, a plain error
// "<path> ist kein normaler Ordner" for anything else that exists.
Result<std::optional<FileID>> dirID(const std::string& path);

class DirHandle;
// The same for the entry name inside an opened folder.
Result<std::optional<FileID>> dirID(const DirHandle& dir, const std::string& name);

}  // namespace varnok
