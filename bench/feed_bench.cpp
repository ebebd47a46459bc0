// Downloads a list of feed files through HttpFeed, one after another, as the updater does.
// Usage: feed_bench BASE_URL LIST DESTDIR   (LIST: one "size path" per line)
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "feed/feed.h"
#include "fs/dir_handle.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: feed_bench BASE_URL LIST DESTDIR\n");
        return 2;
    }
    auto feed = varnok::NewHttpFeed(argv[1]);
    if (!feed) {
        std::fprintf(stderr, "feed_bench: %s\n", feed.error().msg.c_str());
        return 1;
    }
    auto dest = varnok::DirHandle::open(argv[3]);
    if (!dest) {
        std::fprintf(stderr, "feed_bench: %s\n", dest.error().msg.c_str());
        return 1;
    }
    std::ifstream list(argv[2]);
    std::string line;
    int64_t bytes = 0;
    int files = 0;
    // Taken after the feed and the destination are set up, so the figure covers reading the list
    // and downloading, not the setup.
    const auto start = std::chrono::steady_clock::now();
    while (std::getline(list, line)) {
        std::istringstream in(line);
        int64_t size = 0;
        std::string path;
        // A blank line or one without a leading number is skipped. The path ends at the first
        // blank: "12 a b" gives size 12 and path "a".
        if (!(in >> size >> path)) continue;
        // The count so far ("0", "1", ...) differs for each file, even when the list repeats a
        // path.
        varnok::Status s = feed->DownloadPath(path, size, *dest, std::to_string(files), {});
        if (!s) {
            std::fprintf(stderr, "feed_bench: %s\n", s.error().msg.c_str());
            return 1;
        }
        // Adds the size the list states, not a count of bytes received.
        bytes += size;
        ++files;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%d files, %lld bytes in %.3f s\n", files, static_cast<long long>(bytes), secs);
    return 0;
}
