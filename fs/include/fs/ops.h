// The file operations that tests need to fail or stop on request, as one interface handed to
// whoever uses them: folder renames and exchanges in opened folders, and a look at the moment
// between a folder's checks and its removal. systemOps() does them for real; a test passes its own.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "fs/dir_handle.h"

namespace varnok {

class Ops {
public:
    virtual ~Ops() = default;

    // Entries are named inside folders the caller has opened (and checked), so a folder on the
    // way that is replaced later cannot redirect the move.
    virtual Status rename(const DirHandle& fromDir, const std::string& from, const DirHandle& toDir,
                          const std::string& to);
    // Callers accept a failure and take the two-rename road.
    virtual Status exchange(const DirHandle& aDir, const std::string& a, const DirHandle& bDir, const std::string& b);
    // Called after a folder has passed its checks and right before it is removed
    // ("tmp-checked", "copy-checked"); nothing happens here.
    virtual void checked(std::string_view point, const std::string& path);
};

// The real operations.
Ops& systemOps();

}  // namespace varnok
