// Small helpers shared by the feed tests.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "feed/feed.h"
#include "support/bytes.h"
#include "fs/dir_handle.h"
#include "fs/paths.h"

namespace varnok::testing {

// DownloadPath into the new file at dest, through its opened folder.
inline Status downloadTo(Feed& feed, std::string_view path, int64_t size, const std::string& dest,
                         const ProgressFn& progress) {
    auto dir = DirHandle::open(parentDir(dest));
    if (!dir) return std::unexpected(dir.error());
    return feed.DownloadPath(path, size, *dir, baseName(dest), progress);
}

// The feed at base; a test that cannot make one has nothing to test.
inline HttpFeed feedFor(const std::string& base, FeedTimeouts t = {}) {
    Result<HttpFeed> f = NewHttpFeed(base, t);
    if (!f) throw std::runtime_error(f.error().msg);
    return std::move(*f);
}

// Sets (or unsets) environment variables for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name.c_str())) old_ = old;
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
    ~ScopedEnv() {
        if (old_) setenv(name_.c_str(), old_->c_str(), 1);
        else unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

inline mode_t currentUmask() {
    const mode_t m = umask(022);
    umask(m);
    return m;
}

inline bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace varnok::testing
