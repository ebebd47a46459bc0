/*
 * Turns a folder name into a canonical root path and tests later paths against it. SafeRoot
 * resolves the links in the root's own path; check then works on a path cleaned as text and
 * refuses links below the root instead of following them. check compares text, so it needs the
 * root in the form SafeRoot returns: absolute, clean and without a trailing slash. Both read
 * relative input against the current directory, so a chdir between calls changes what such a path
 * means.
 */
#include "fs/saferoot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>


namespace varnok {

namespace {

// Elements of a path, empty ones dropped.
std::vector<std::string_view> splitElems(std::string_view p) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        if (j > i) out.push_back(p.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

std::string joinAbs(const std::vector<std::string>& elems) {
    if (elems.empty()) return "/";
    std::string s;
    for (const auto& e : elems) {
        s += '/';
        s += e;
    }
    return s;
}

// Resolves every link in an absolute, cleaned path, element by element: with /a/l -> ../b,
// "/a/l/c" becomes "/b/c". A missing element fails with the lstat error of that prefix.
Result<std::string> resolveLinks(const std::string& abs) {
    std::vector<std::string> done;  // resolved elements, none of them a link
    std::vector<std::string> todo;  // remaining elements, in reverse order
    for (auto e : splitElems(abs)) todo.insert(todo.begin(), std::string(e));
    int links = 0;
    while (!todo.empty()) {
        std::string e = std::move(todo.back());
        todo.pop_back();
        if (e == ".") continue;
        if (e == "..") {
            if (!done.empty()) done.pop_back();
            continue;
        }
        done.push_back(e);
        std::string cur = joinAbs(done);
        struct stat st;
        if (lstat(cur.c_str(), &st) != 0) return sysErr("lstat", cur, errno);
        if (!S_ISLNK(st.st_mode)) continue;
        // The count covers the whole walk, so a link that points to itself ends here at the 256th
        // link instead of looping for ever.
        if (++links > 255) return plainErr("EvalSymlinks: too many links");
        std::string target(PATH_MAX, '\0');
        ssize_t n = readlink(cur.c_str(), target.data(), target.size());
        if (n < 0) return sysErr("readlink", cur, errno);
        target.resize(size_t(n));
        // The link's own name goes, so a relative target continues from the folder that holds the
        // link; an absolute target starts again from the root.
        done.pop_back();
        if (!target.empty() && target[0] == '/') done.clear();
        auto parts = splitElems(target);
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.emplace_back(*it);
    }
    return joinAbs(done);
}

// With root /srv/app, /srv/application fails the slash test and /srv/app itself the length test;
// check handles equality before it calls this.
bool insideRoot(std::string_view root, std::string_view p) {
    return p.size() > root.size() + 1 && p.starts_with(root) && p[root.size()] == '/';
}

}  // namespace

// Works on text alone, without looking at the disk. "../a/../../b" becomes "../../b": the first
// ".." is kept and counted, the second cancels a, and the third finds nothing left to cancel, so
// it is kept too. In an absolute path such a ".." is dropped.
std::string cleanPath(std::string_view p) {
    if (p.empty()) return ".";
    const bool rooted = p[0] == '/';
    std::vector<std::string_view> out;
    size_t dotdots = 0;  // leading ".." elements of a relative path that cannot be cancelled
    for (auto e : splitElems(p)) {
        if (e == ".") continue;
        if (e == "..") {
            if (out.size() > dotdots) {
                out.pop_back();
            } else if (!rooted) {
                out.push_back(e);
                ++dotdots;
            }
            continue;
        }
        out.push_back(e);
    }
    std::string s = rooted ? "/" : "";
    for (size_t i = 0; i < out.size(); ++i) {
        if (i) s += '/';
        s += out[i];
    }
    return s.empty() ? "." : s;
}

Result<std::string> absPath(std::string_view p) {
    if (!p.empty() && p[0] == '/') return cleanPath(p);
    std::string wd(PATH_MAX, '\0');
    if (getcwd(wd.data(), wd.size()) == nullptr) return sysErr("getwd", "", errno);
    wd.resize(wd.find('\0'));
    return cleanPath(wd + "/" + std::string(p));
}

Result<std::string> SafeRoot(std::string_view dir) {
    auto abs = absPath(dir);
    if (!abs) return std::unexpected(abs.error());
    auto resolved = resolveLinks(*abs);
    if (!resolved) return std::unexpected(resolved.error());
    struct stat st;
    if (stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return errf(Kind::other, "Clientordner fehlt: " + *resolved);
    std::string root = cleanPath(*resolved);
    // The length includes the leading slash, so /ab is refused and /abc passes.
    if (root == "/" || root.size() < 4) return errf(Kind::other, "unzulässiger Clientordner");
    return root;
}

Status check(std::string_view root, std::string_view path) {
    auto abs = absPath(path);
    if (!abs) return std::unexpected(abs.error());
    const std::string& p = *abs;
    if (p == root) return {};
    if (!insideRoot(root, p)) return errf(Kind::integrity, "Pfad verlässt den Clientordner");

    std::string prefix(root);
    for (auto e : splitElems(std::string_view(p).substr(root.size()))) {
        prefix += '/';
        prefix += e;
        struct stat st;
        if (lstat(prefix.c_str(), &st) != 0) {
            // Nothing can exist below a missing element, so the rest needs no lstat, and a path
            // that is still to be created passes.
            if (errno == ENOENT) return {};
            return sysErr("lstat", prefix, errno);
        }
        if (S_ISLNK(st.st_mode))
            return errf(Kind::integrity, "Verknüpfungen sind im Clientpfad nicht erlaubt: " + prefix);
    }
    return {};
}

}  // namespace varnok
