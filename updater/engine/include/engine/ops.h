// The operations on the machine that tests need to fail, stop or answer on request, as one
// interface handed to whoever uses them: folder renames and exchanges, a look at the moment
// between a folder's checks and its removal, and whether a game client runs. systemOps() does
// them for real; a test passes its own.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace varnok {

class Ops {
public:
    virtual ~Ops() = default;

    virtual Status rename(const std::string& from, const std::string& to);
    // Callers accept a failure and take the two-rename road.
    virtual Status exchange(const std::string& a, const std::string& b);
    // Called after a folder has passed its checks and right before it is removed
    // ("tmp-checked", "copy-checked"); nothing happens here.
    virtual void checked(std::string_view point, const std::string& path);
    virtual bool gameRunning();
};

// The real operations.
Ops& systemOps();

}  // namespace varnok
