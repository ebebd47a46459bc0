/*
 * Helpers for the fuzz targets: a property check that aborts, one scratch folder per process, file
 * writing and text splitting. scratchDir creates the folder on its first call and registers its
 * removal; later calls return the same path. A folder that cannot be made or a file that cannot be
 * opened also aborts the run.
 */
#include "support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/fd_io.h"
#include "fs/unique_fd.h"

namespace varnok::fuzz {

void require(bool holds, std::string_view property, std::source_location at) {
    if (holds) return;
    // A string_view need not end in a NUL, so its length is passed as the precision.
    std::fprintf(stderr, "%s:%u: property failed: %.*s\n", at.file_name(), static_cast<unsigned>(at.line()),
                 static_cast<int>(property.size()), property.data());
    std::abort();
}

namespace {

std::string& madeDir() {
    static std::string dir;
    return dir;
}

void removeScratch() {
    std::error_code ignored;
    if (!madeDir().empty()) std::filesystem::remove_all(madeDir(), ignored);
}

}  // namespace

const std::string& scratchDir() {
    if (madeDir().empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/varnok-fuzz-XXXXXX";
        if (::mkdtemp(templ.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        madeDir() = templ;
        // The string in madeDir is constructed before this registration, so at exit removeScratch
        // runs before that string is destroyed.
        std::atexit(removeScratch);
    }
    return madeDir();
}

void putFile(const std::string& path, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        std::perror(path.c_str());
        std::abort();
    }
    writeOut(fd.get(), bytes);
}

bool hasDotElement(std::string_view path) {
    while (true) {
        const size_t slash = path.find('/');
        const std::string_view e = path.substr(0, slash);
        if (e.empty() || e == "." || e == "..") return true;
        if (slash == std::string_view::npos) return false;
        path.remove_prefix(slash + 1);
    }
}

// "a\n" gives "a" and "", and empty input gives one empty text; lines past max are dropped.
std::vector<std::string_view> firstLines(std::string_view s, size_t max) {
    std::vector<std::string_view> out;
    while (out.size() < max) {
        const size_t nl = s.find('\n');
        out.push_back(s.substr(0, nl));
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return out;
}

}  // namespace varnok::fuzz
