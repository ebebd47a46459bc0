// Preloaded into a program under test: the system's random source fails, which the real one
// does not do on request.
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

extern "C" ssize_t getrandom(void*, size_t, unsigned int) {
    errno = EIO;
    return -1;
}
