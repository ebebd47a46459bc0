// Test helpers: a temporary folder removed at the end, small file helpers, running programs.
#pragma once

#include <string>
#include <vector>

#include "common/subprocess.h"

namespace varnok::testing {

// A fresh folder under $TMPDIR (or /tmp); removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// Writes a file, creating missing parent folders.
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
bool exists(const std::string& path);  // lstat succeeds

// Built programs.
std::string binPath(const std::string& program);  // VARNOK_BIN_DIR "/" program
// The launcher bundle the tests run: LAUNCHER_TEST_APP when set (the AppKit build's; not a
// VARNOK_ name, which the launcher would hand on to what it starts), else the
// bundle of this build.
std::string builtApp();
std::string sourcePath(const std::string& rel);   // VARNOK_SOURCE_DIR "/" rel

// Runs a built program with arguments, capturing stdout and stderr.
RunResult runBin(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts = {});

}  // namespace varnok::testing
