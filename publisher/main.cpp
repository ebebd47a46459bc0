// varnok-publish: the publisher's tool. Builds a feed (release files, signed manifest, packages,
// signed package directory) that varnok-update accepts, and refuses what it would refuse.
#include <string>
#include <vector>

#include "publish.h"

namespace {

const char* usage =
    "usage: varnok-publish <command> [options]\n"
    "\n"
    "commands:\n"
    "  sign --kind release|xplat --key KEY.pem DOC.json OUT.bundle\n"
    "      wrap and sign a JSON document\n"
    "  release --key KEY.pem --serial N --client DIR --out FEED [--min-patcher V]\n"
    "          [--published DATE] [--exclude PATTERN]...\n"
    "      publish a client folder as release N of FEED\n"
    "  xplat --key KEY.pem --serial N --min-xplat V --package PLATFORM=FILE:VERSION:MINSYSTEM...\n"
    "        --out FEED [--published DATE]\n"
    "      publish packages and the package directory of FEED\n"
    "  inspect [--pubkey PUB.pem] FILE.bundle\n"
    "      verify a bundle (default: the key built into this program) and print its document\n"
    "\n"
    "KEY.pem is an unencrypted RSA-3072 private key in PEM form; \"-\" reads it from standard input.\n";

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        varnok::publish::note(usage);
        return 2;
    }
    const std::string cmd = args.front();
    args.erase(args.begin());
    if (cmd == "sign") return varnok::publish::cmdSign(args);
    if (cmd == "release") return varnok::publish::cmdRelease(args);
    if (cmd == "xplat") return varnok::publish::cmdXplat(args);
    if (cmd == "inspect") return varnok::publish::cmdInspect(args);
    if (cmd == "help" || cmd == "-h" || cmd == "--help" || cmd == "-help") {
        varnok::publish::say(usage);
        return 0;
    }
    varnok::publish::note("varnok-publish: unknown command \"" + cmd + "\"\n");
    varnok::publish::note(usage);
    return 2;
}
