/*
 * Gives tests a folder of their own, whole-file reads and writes, and a way to start the built
 * programs. TempDir creates its folder on construction and clears it on destruction, where errors
 * go into an error_code so that the destructor does not throw. runBin turns a program name into a
 * path under VARNOK_BIN_DIR and hands the call to runProgram.
 */
#include "tempdir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace varnok::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both select /tmp. mkdtemp replaces the six X in this same
    // buffer, so path_ can be set only after it has succeeded.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/varnok-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable before removing.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows symbolic links, and so does permissions, so without the second test
        // a link could change the mode of a folder outside the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& content) {
    const fs::path p(path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f << content;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::string binPath(const std::string& program) { return std::string(VARNOK_BIN_DIR) + "/" + program; }
std::string sourcePath(const std::string& rel) { return std::string(VARNOK_SOURCE_DIR) + "/" + rel; }

RunResult runBin(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts) {
    std::vector<std::string> argv{binPath(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    // The caller's options are const, so a copy takes the change; stderr is captured even when
    // opts turned it off.
    RunOptions o = opts;
    o.captureStderr = true;
    return runProgram(argv, o);
}

std::string builtApp() {
    const char* app = std::getenv("LAUNCHER_TEST_APP");
    return app && *app ? std::string(app) : std::string(VARNOK_BIN_DIR) + "/../VarnokQX3.app";
}

}  // namespace varnok::testing
