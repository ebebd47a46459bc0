// A stand-in for the operations seam (fs/ops.h) whose renames, exchanges and checkpoints a test
// replaces one by one; what it leaves unset does the real thing.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "fs/dir_handle.h"
#include "fs/ops.h"

namespace varnok::testing {

// One rename or exchange as the code under test asks for it: entries in folders it has opened.
struct Move {
    const DirHandle& fromDir;
    const std::string& from;
    const DirHandle& toDir;
    const std::string& to;

    std::string fromPath() const { return fromDir.path() + "/" + from; }
    std::string toPath() const { return toDir.path() + "/" + to; }
    // The real operations.
    Status rename() const { return fromDir.renameTo(from, toDir, to); }
    Status exchange() const { return fromDir.exchangeWith(from, toDir, to); }
};

using RenameFn = std::function<Status(const Move&)>;

// Base is Ops or an interface built on it (the updater's adds the running-client question).
template <class Base = Ops>
struct OpsDouble : Base {
    RenameFn onRename;
    RenameFn onExchange;
    std::function<void(std::string_view point, const std::string& path)> onChecked;

    Status rename(const DirHandle& fromDir, const std::string& from, const DirHandle& toDir,
                  const std::string& to) override {
        return onRename ? onRename(Move{fromDir, from, toDir, to}) : Base::rename(fromDir, from, toDir, to);
    }
    Status exchange(const DirHandle& aDir, const std::string& a, const DirHandle& bDir, const std::string& b) override {
        return onExchange ? onExchange(Move{aDir, a, bDir, b}) : Base::exchange(aDir, a, bDir, b);
    }
    void checked(std::string_view point, const std::string& path) override {
        if (onChecked) onChecked(point, path);
    }
};

}  // namespace varnok::testing
