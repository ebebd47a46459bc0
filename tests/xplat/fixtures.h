// Signed package directories for the channel's tests, made with the development key at test time.
#pragma once

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/tempdir.h"
#include "trust/sign.h"
#include "trust/xplat.h"

namespace varnok {
// Readable failures for error values.
inline void PrintTo(const UpdErr& e, std::ostream* os) { *os << "{kind " << int(e.kind) << ", \"" << e.msg << "\"}"; }
}  // namespace varnok

namespace varnok::xplattest {

// Builds package directories in memory and signs them: package() makes an entry, directory() a
// release around one, and sign() encodes and signs it with the key loaded here once per process. A
// release can be changed freely until sign() is called. A missing key or failed signing throws,
// which fails the test.
inline const PrivateKey& devKey() {
    static const PrivateKey key = [] {
        auto k = PrivateKey::fromPem(testing::readFile(testing::sourcePath("keys/dev-private.pem")));
        if (!k) throw std::runtime_error("dev key: " + k.error().msg);
        return *k;
    }();
    return key;
}

// Takes size and hash unchecked, so a test can fill them in later.
inline XplatPackage package(const std::string& platform, const std::string& version, int64_t size,
                            const std::string& sha256, const std::string& minSystem) {
    XplatPackage p;
    p.Version = version;
    p.Path = "xplat/VarnokQX3-" + platform + "-" + version + (platform == "macos" ? ".dmg" : ".tar.xz");
    p.Size = size;
    p.SHA256 = sha256;
    p.MinSystem = minSystem;
    return p;
}

// Holds only a macos entry, so tests for another platform add their own.
inline XplatRelease directory(int64_t serial, const std::string& minXplat = "0.1.0") {
    XplatRelease r;
    r.Format = 1;
    r.Channel = std::string(xplatName);
    r.Serial = serial;
    r.PublishedUTC = "2025-03-01T12:00:00Z";
    r.MinXplat = minXplat;
    r.Platforms["macos"] = package("macos", "1.2.0", 1000, std::string(64, 'a'), "12.0");
    return r;
}

inline std::string sign(const XplatRelease& r) {
    auto b = SignBundle(BundleKind::xplat, encodeXplat(r), devKey());
    if (!b) throw std::runtime_error("sign: " + b.error().msg);
    return *b;
}

}  // namespace varnok::xplattest
