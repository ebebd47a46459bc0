// Reading the publisher's private key. The text stays in memory only as long as it is parsed and is
// wiped afterwards; no message ever quotes it.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>

#include "common/strings.h"
#include "publish.h"

namespace varnok::publish {

namespace {

constexpr size_t maxKeyFile = 1 << 20;

// Overwrites the buffer before it is released.
struct Wiped {
    std::string text;
    ~Wiped() {
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    }
};

Status readFd(int fd, const std::string& name, std::string* out) {
    char buf[16384];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            OPENSSL_cleanse(buf, sizeof buf);
            return sysErr("read", name, e);
        }
        if (n == 0) break;
        if (out->size() + static_cast<size_t>(n) > maxKeyFile) {
            OPENSSL_cleanse(buf, sizeof buf);
            return plainErr(name + ": too large for a key file");
        }
        // Grow in place so no unwiped copy of the key is left behind by a reallocation.
        if (out->capacity() < maxKeyFile) {
            std::string bigger;
            bigger.reserve(maxKeyFile);
            bigger.append(*out);
            OPENSSL_cleanse(out->data(), out->size());
            out->swap(bigger);
        }
        out->append(buf, static_cast<size_t>(n));
    }
    OPENSSL_cleanse(buf, sizeof buf);
    return {};
}

}  // namespace

Result<PrivateKey> readPrivateKey(const std::string& path) {
    if (path.empty()) return plainErr("--key is required (a PEM file, or - for standard input)");
    Wiped pem;
    const std::string name = path == "-" ? "standard input" : path;
    if (path == "-") {
        if (auto st = readFd(0, name, &pem.text); !st) return std::unexpected(st.error());
    } else {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return sysErr("open", path, errno);
        auto st = readFd(fd, name, &pem.text);
        ::close(fd);
        if (!st) return std::unexpected(st.error());
    }
    auto key = PrivateKey::fromPem(pem.text);
    if (!key) return plainErr(name + ": " + key.error().msg);
    return key;
}

}  // namespace varnok::publish
