// The package download from a real nginx into its folder, with the folder's path taken over by
// a link to a copy of it while the transfer runs.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "xplat/download.h"
#include "feed/feed.h"
#include "fixtures.h"
#include "fs/hash.h"
#include "support/nginx.h"
#include "support/tempdir.h"

namespace varnok {
namespace {

using testing::TempDir;
using testing::readFile;
using testing::writeFile;

std::set<std::string> namesIn(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// The last progress report comes once every byte is in the part file, before it is checked and
// renamed: the folder is moved aside there and its path becomes a link to a copy. The package
// must land in the folder the download opened, and the copy must stay as it was.
TEST(FetchPackage, AFolderReplacedByALinkDuringTheDownloadDoesNotRedirectThePackage) {
    TempDir t;
    std::string body;
    for (int i = 0; body.size() < 300000; ++i) body += "package bytes " + std::to_string(i) + "\n";
    XplatRelease rel = xplattest::directory(1);
    rel.Platforms["linux-x86_64"] = xplattest::package("linux-x86_64", "1.3.0", int64_t(body.size()), "", "");
    XplatPackage& pkg = rel.Platforms["linux-x86_64"];
    writeFile(t / ("feed/" + pkg.Path), body);
    const auto digest = hashFile(t / ("feed/" + pkg.Path));
    ASSERT_TRUE(digest);
    pkg.SHA256 = digest->sha256;

    testing::Nginx server(t / "feed");
    const char* oldCa = std::getenv("SSL_CERT_FILE");
    const std::string keepCa = oldCa ? oldCa : "";
    ::setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
    auto feed = NewHttpFeed(server.baseUrl());
    ASSERT_TRUE(feed) << feed.error().msg;

    const std::string dir = t / "downloads";
    const std::string moved = dir + "-moved";
    const std::string outside = t / "outside";
    std::set<std::string> copied;
    auto progress = [&](int64_t done, int64_t total) {
        if (done != total || !copied.empty()) return;
        ASSERT_EQ(::rename(dir.c_str(), moved.c_str()), 0);
        std::filesystem::copy(moved, outside, std::filesystem::copy_options::recursive);
        ASSERT_EQ(::symlink(outside.c_str(), dir.c_str()), 0);
        copied = namesIn(outside);
    };
    auto r = FetchPackageTo(*feed, rel, "linux-x86_64", dir, true, progress, {});
    if (oldCa) ::setenv("SSL_CERT_FILE", keepCa.c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");

    ASSERT_EQ(copied.size(), 1u) << "the part file was not there at the last progress report";
    ASSERT_TRUE(r) << r.error().msg;
    const std::string name = "VarnokQX3-linux-x86_64-1.3.0.tar.xz";
    EXPECT_EQ(*r, dir + "/" + name);
    EXPECT_EQ(namesIn(moved), std::set<std::string>{name});
    EXPECT_EQ(readFile(moved + "/" + name), body);
    EXPECT_EQ(namesIn(outside), copied) << "the copy behind the link was changed";
}

}  // namespace
}  // namespace varnok
