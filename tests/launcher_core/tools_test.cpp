// The two runners: what each returns for output, error output, exit codes and start failures.
#include "core/tools.h"

#include <gtest/gtest.h>

namespace varnok::launcher {
namespace {

TEST(LauncherTools, OutputErrorsAndStatus) {
    const struct {
        const char* name;
        const char* script;
        int status;
        std::string capture;  // runCapture's bytes
        std::string tool;     // runTool's text
    } cases[] = {
        {"both streams", "echo out; echo err >&2", 0, "out\n", "out\nerr"},
        {"error output only", "echo err >&2", 0, "", "err"},
        {"exit code 3", "printf 'x'; exit 3", 3, "x", "x"},
        {"blanks trimmed by runTool only", "printf '  a b  \\n\\n'", 0, "  a b  \n\n", "a b"},
        {"invalid UTF-8", "printf 'a\\377b'", 0, "a\xff" "b", "a\xEF\xBF\xBD" "b"},
        {"a lot of output", "head -c 1000000 /dev/zero | tr '\\0' y", 0, std::string(1000000, 'y'),
         std::string(1000000, 'y')},
    };
    for (const auto& c : cases) {
        const Captured cap = runCapture("/bin/sh", {"-c", c.script});
        EXPECT_EQ(cap.status, c.status) << c.name;
        EXPECT_EQ(cap.output, c.capture) << c.name;
        const Captured tool = runTool("/bin/sh", {"-c", c.script});
        EXPECT_EQ(tool.status, c.status) << c.name;
        EXPECT_EQ(tool.output, c.tool) << c.name;
    }
}

TEST(LauncherTools, AProgramThatCannotStart) {
    const Captured cap = runCapture("/nonexistent/tool", {});
    EXPECT_EQ(cap.status, -1);
    EXPECT_EQ(cap.output, "");
    const Captured tool = runTool("/nonexistent/tool", {"x"});
    EXPECT_EQ(tool.status, -1);
    EXPECT_NE(tool.output.find("No such file or directory"), std::string::npos) << tool.output;
}

}  // namespace
}  // namespace varnok::launcher
