// Finding the files of a client folder and classifying them as the updater will.
#include <fnmatch.h>

#include <algorithm>
#include <filesystem>

#include "common/strings.h"
#include "publish.h"
#include "trust/policy.h"

namespace varnok::publish {

namespace {

namespace fs = std::filesystem;

// Flags of 0 let * match a slash too, so *.log also covers logs/a.log; rel has no leading slash.
bool excluded(const std::string& rel, const std::vector<std::string>& patterns) {
    for (const auto& p : patterns) {
        if (::fnmatch(p.c_str(), rel.c_str(), 0) == 0) return true;
    }
    return false;
}

std::string kindName(fs::file_type t) {
    switch (t) {
        case fs::file_type::symlink: return "symbolic link";
        case fs::file_type::fifo: return "named pipe";
        case fs::file_type::socket: return "socket";
        case fs::file_type::block:
        case fs::file_type::character: return "device";
        default: return "special file";
    }
}

}  // namespace

Result<std::vector<ClientFile>> scanClient(const std::string& dir, const std::vector<std::string>& excludes) {
    std::vector<std::string> patterns;
    // Relative paths never end in a slash here, so logs/ must be cut to logs to match the folder.
    for (std::string p : excludes) {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        patterns.push_back(std::move(p));
    }
    std::error_code ec;
    const auto rootStatus = fs::status(dir, ec);
    if (ec || !fs::is_directory(rootStatus)) return plainErr("--client " + goQuote(dir) + ": not a folder");

    const std::string root = fs::path(dir).lexically_normal().string();
    // The length of the root and its slash: client gives 6 + 1, client/ gives 7, and client/a
    // becomes a either way.
    const size_t skip = root.back() == '/' ? root.size() : root.size() + 1;
    std::vector<ClientFile> files;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    if (ec) return plainErr("read " + dir + ": " + ec.message());
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return plainErr("read " + dir + ": " + ec.message());
        const std::string rel = it->path().string().substr(skip);
        // Does not follow links, so a link is reported as one instead of passing as the file it
        // points to.
        const auto type = it->symlink_status(ec).type();
        if (ec) return plainErr("stat " + it->path().string() + ": " + ec.message());
        if (excluded(rel, patterns)) {
            // The pattern logs does not match logs/a.txt, so without this the contents of an
            // excluded folder would come back.
            if (type == fs::file_type::directory) it.disable_recursion_pending();
            continue;
        }
        if (type == fs::file_type::directory) continue;
        const std::string hint = "; leave it out with --exclude";
        if (type != fs::file_type::regular) {
            return plainErr("client file " + goQuote(rel) + ": not a regular file (" + kindName(type) + ")" + hint);
        }
        auto cls = Policy(rel);
        if (!cls) return std::unexpected(UpdErr{cls.error().kind, "client file " + goQuote(rel) + ": " + cls.error().msg + hint});
        files.push_back({rel, std::string(className(*cls))});
    }
    // A failed increment turns the iterator into the end one, so the loop stops and the failure is
    // seen here; unchecked, a partial list would pass as complete.
    if (ec) return plainErr("read " + dir + ": " + ec.message());
    // The file system lists entries in no fixed order; sorting by path gives the same list for the
    // same files.
    std::sort(files.begin(), files.end(), [](const ClientFile& a, const ClientFile& b) { return a.path < b.path; });
    return files;
}

}  // namespace varnok::publish
