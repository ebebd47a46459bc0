// Small-file reads: the limit, links and what is not a regular file.
#include "fs/read_bounded.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fs_helpers.h"

namespace varnok {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(ReadBounded, LimitLinksAndWhatIsNoFile) {
    TempDir t;
    writeFile(t / "small", "12345");
    writeFile(t / "big", std::string(200000, 'b'));
    ASSERT_EQ(::symlink((t / "small").c_str(), (t / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0644), 0);
    const struct {
        const char* name;
        size_t limit;
        bool noFollow;
        std::string want;  // the bytes, or "error: <message>"
    } cases[] = {
        {"small", 10, true, "12345"},
        {"small", 5, true, "12345"},
        // One byte past the limit tells the caller the file is too large.
        {"small", 3, true, "1234"},
        {"big", 150000, true, std::string(150001, 'b')},
        {"link", 10, false, "12345"},
        {"link", 10, true, "error: open " + (t / "link") + ": too many levels of symbolic links"},
        {"fifo", 10, true, "error: " + (t / "fifo") + " ist keine normale Datei"},
        {"missing", 10, true, "error: open " + (t / "missing") + ": no such file or directory"},
    };
    for (const auto& c : cases) {
        const auto got = fstest::textFromChild(10, [&] {
            auto r = readBounded(t / c.name, c.limit, c.noFollow);
            return r ? *r : "error: " + r.error().msg;
        });
        ASSERT_TRUE(got) << c.name << " was still waiting after 10 s";
        EXPECT_EQ(*got, c.want) << c.name << " limit " << c.limit;
    }
}

}  // namespace
}  // namespace varnok
