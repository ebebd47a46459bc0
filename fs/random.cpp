/*
 * Fills a buffer from getrandom and returns it as hex text.
 */
#include "fs/random.h"

#include <sys/random.h>

#include <cerrno>

#include "common/strings.h"

namespace varnok {

Result<std::string> randomHex(size_t n) {
    std::string raw(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(raw.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return plainErr("internal error: random source: " + errnoText(errno));
        }
        // getrandom may deliver fewer bytes than asked; the next call continues behind them.
        got += size_t(r);
    }
    return hexLower(raw);
}

}  // namespace varnok
