#include "fs/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/strings.h"

namespace varnok {

std::string randomHex(size_t n) {
    std::string raw(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(raw.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            std::string m = "internal error: random source: " + errnoText(errno) + "\n";
            std::fputs(m.c_str(), stderr);
            std::exit(2);
        }
        got += size_t(r);
    }
    return hexLower(raw);
}

}  // namespace varnok
