// A folder held open by descriptor. Every access below it goes through the descriptor with
// *at calls and never follows a link, so renaming or replacing a path element after the open
// cannot redirect a look-up or a removal to another place.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "fs/unique_fd.h"

namespace varnok {

class DirHandle {
public:
    // Opens a folder; a link or a non-folder at path fails.
    static Result<DirHandle> open(const std::string& path);
    // Takes over a folder the caller has opened in its own way (openDirBeneath); path names it in
    // messages.
    static DirHandle adopt(UniqueFd fd, std::string path) { return DirHandle(fd.release(), std::move(path)); }

    DirHandle(DirHandle&&) noexcept = default;
    DirHandle& operator=(DirHandle&&) noexcept = default;

    const std::string& path() const { return path_; }

    // The open folder itself.
    Result<struct stat> self() const;
    // An entry, not following a link; nothing when it does not exist.
    Result<std::optional<struct stat>> entry(const std::string& name) const;
    // A sub-folder (not a link).
    Result<DirHandle> sub(const std::string& name) const;
    // The target text of a link entry.
    Result<std::string> readLink(const std::string& name) const;
    // Entry names in byte order, without "." and "..".
    Result<std::vector<std::string>> names() const;

    // Removes an entry and, for a folder, everything below it. Links are removed, never
    // followed. A missing entry is fine.
    Status removeAll(const std::string& name) const;
    // Removes an empty sub-folder.
    Status removeDir(const std::string& name) const;
    // Removes an empty sub-folder that belongs to this user (judged on the opened folder, and
    // removed only while the name still leads to it). false: it belongs to another user and
    // stays. A missing one is fine; one that is not empty fails.
    Result<bool> removeOwnDir(const std::string& name) const;
    // Removes the sub-folder name with everything below it, but only when it is the folder with
    // that device and inode, both when it is opened and right before the folder itself goes.
    // false: another folder (or none) was found under that name; when that is seen only at the
    // end, the content already removed came from the right folder.
    Result<bool> removeTreeOf(const std::string& name, dev_t dev, ino_t ino) const;

    // Moves the entry name to toName in the folder to (which may be this one), failing as
    // "rename <from> <to>: <reason>" with the full paths. Names are single path components,
    // so only the two opened folders are ever involved.
    Status renameTo(const std::string& name, const DirHandle& to, const std::string& toName) const;
    // Exchanges the entry name with otherName in the folder other, atomically
    // (renameat2 RENAME_EXCHANGE). ENOSYS where the system has none; callers accept a failure
    // and fall back to two renames.
    Status exchangeWith(const std::string& name, const DirHandle& other, const std::string& otherName) const;
    // A regular file (not a link, FIFO or device) for reading.
    Result<UniqueFd> openRead(const std::string& name) const;
    // A new file (never an existing one or a link) for writing.
    Result<UniqueFd> createFile(const std::string& name, mode_t mode) const;
    // Flushes the folder's entries; errors ignored, as for syncDir.
    void sync() const;

private:
    DirHandle(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    std::string child(const std::string& name) const { return path_ + "/" + name; }
    // Refuses a name that is not one path component inside the folder.
    static Status plainName(const std::string& op, const std::string& shown, const std::string& name);

    UniqueFd fd_;
    std::string path_;
};

}  // namespace varnok
