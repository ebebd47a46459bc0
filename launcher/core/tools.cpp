#include "core/tools.h"

#include <unistd.h>

#include "common/strings.h"

namespace varnok::launcher {

bool startChild(const std::string& program, const std::vector<std::string>& args, ErrorOutput errMode, int errFd,
                Child& child, std::string& why) {
    return startChild(program, args, ChildSetup{errMode, errFd, false, std::nullopt}, child, why);
}

bool startChild(const std::string& program, const std::vector<std::string>& args, const ChildSetup& setup,
                Child& child, std::string& why) {
    SpawnOptions so;
    so.out = setup.outputToNull ? Stream::null() : Stream::pipe();
    switch (setup.err) {
        case ErrorOutput::discard: so.err = Stream::null(); break;
        case ErrorOutput::withOutput: so.err = Stream::toOutput(); break;
        case ErrorOutput::toFd: so.err = Stream::descriptor(setup.errFd); break;
        case ErrorOutput::inherit: so.err = Stream::inherit(); break;
    }
    so.env = setup.env;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess started = spawnChild(argv, so, why);
    if (started.pid() < 0) return false;
    child.pid = started.pid();
    child.out = started.releaseOut();
    return true;
}

Captured runCapture(const std::string& program, const std::vector<std::string>& args) {
    Child c;
    std::string why;
    if (!startChild(program, args, ErrorOutput::discard, -1, c, why)) return {};
    Captured r;
    r.output = readAll(c.out, c.pid);
    ::close(c.out);
    r.status = waitChild(c.pid);
    return r;
}

Captured runTool(const std::string& path, const std::vector<std::string>& args) {
    Child c;
    std::string why;
    if (!startChild(path, args, ErrorOutput::withOutput, -1, c, why)) return {-1, why};
    const std::string raw = readAll(c.out, c.pid);
    ::close(c.out);
    Captured r;
    r.status = waitChild(c.pid);
    r.output = std::string(trimAscii(repairedUtf8(raw)));
    return r;
}

}  // namespace varnok::launcher
