#include "trust/policy.h"

#include <gtest/gtest.h>

#include <string>

namespace varnok {
namespace {

struct Accepted {
    std::string path;
    FileClass cls;
};

TEST(Policy, AcceptsTheClientLayoutWithItsClass) {
    const std::string at180 = "pack/" + std::string(171, 'a') + ".pck";
    ASSERT_EQ(at180.size(), 180u);
    const Accepted cases[] = {
        {"VarnokQX3.exe", FileClass::replace},
        {"START.cmd", FileClass::replace},
        {"README.txt", FileClass::replace},
        {"BUILD-INFO.json", FileClass::replace},
        {"SOURCE-PATCH.diff", FileClass::replace},
        {"d3dx9_43.dll", FileClass::replace},
        {"d3dcompiler_43.dll", FileClass::replace},
        {"docs/DirectX-LICENSE.txt", FileClass::replace},
        {"docs/DirectX-NOTICE.txt", FileClass::replace},
        {"pack/data_01.pck", FileClass::replace},
        {"pack/console.pck", FileClass::replace},
        {"pack/a.b-c_d.pck", FileClass::replace},
        {"bgm/theme.mp3", FileClass::replace},
        {at180, FileClass::replace},
        {"config/channel.inf", FileClass::seed},
        {"config/locale.cfg", FileClass::seed},
        {"config/tormel.cfg", FileClass::seed},
        {"config/mouse.cfg", FileClass::seed},
        {"mark/guild.tga", FileClass::seed},
        {"upload/shot.jpg", FileClass::seed},
    };
    for (const auto& c : cases) {
        auto r = Policy(c.path);
        ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().msg;
        EXPECT_EQ(*r, c.cls) << c.path;
    }
    EXPECT_EQ(className(FileClass::replace), "replace");
    EXPECT_EQ(className(FileClass::seed), "seed");
}

struct Refused {
    std::string path;
    std::string msg;
};

TEST(Policy, RefusesWithTheRuleThatFailed) {
    const std::string bad = "unzulässiger Dateipfad";
    const std::string outside = "Datei gehört nicht zum erlaubten Clientumfang: ";
    const std::string at181 = "pack/" + std::string(172, 'a') + ".pck";
    const Refused cases[] = {
        // Shape: no path in the message.
        {"", bad},
        {at181, bad},
        {"pack\\x.pck", bad},
        {"/VarnokQX3.exe", bad},
        // Too deep or malformed elements: the path quoted.
        {"pack/sub/x.pck", bad + ": \"pack/sub/x.pck\""},
        {"pack/.pck", bad + ": \"pack/.pck\""},
        {"pack/x..pck", bad + ": \"pack/x..pck\""},
        {"pack/x.pck.", bad + ": \"pack/x.pck.\""},
        {"pack//x.pck", bad + ": \"pack//x.pck\""},
        {"pack/", bad + ": \"pack/\""},
        {"../VarnokQX3.exe", bad + ": \"../VarnokQX3.exe\""},
        {"./VarnokQX3.exe", bad + ": \"./VarnokQX3.exe\""},
        {"pack/x y.pck", bad + ": \"pack/x y.pck\""},
        {"pack/ü.pck", bad + ": \"pack/ü.pck\""},
        {"pack/x\n.pck", bad + ": \"pack/x\\n.pck\""},
        // Windows device names, any case, alone or before a dot.
        {"pack/con.pck", bad + ": \"pack/con.pck\""},
        {"bgm/LPT1.mp3", bad + ": \"bgm/LPT1.mp3\""},
        {"nul.txt", bad + ": \"nul.txt\""},
        {"Com1.log", bad + ": \"Com1.log\""},
        {"aux", bad + ": \"aux\""},
        {"PRN/x.pck", bad + ": \"PRN/x.pck\""},
        {"pack/com9.x.pck", bad + ": \"pack/com9.x.pck\""},
        // Well formed but not part of the client.
        {"pack/x.PCK", outside + "\"pack/x.PCK\""},
        {"PACK/x.pck", outside + "\"PACK/x.pck\""},
        {"pack/x.mp3", outside + "\"pack/x.mp3\""},
        {"config/other.cfg", outside + "\"config/other.cfg\""},
        {"upload/shot.png", outside + "\"upload/shot.png\""},
        {"varnokqx3.exe", outside + "\"varnokqx3.exe\""},
        {"docs/VarnokQX3.exe", outside + "\"docs/VarnokQX3.exe\""},
        {"sub/README.txt", outside + "\"sub/README.txt\""},
        {"config", outside + "\"config\""},
        {"pack.pck", outside + "\"pack.pck\""},
        // Not device names: longer stems or digits outside 1-9.
        {"pack/com0.pck", ""},
        {"pack/com10.pck", ""},
        {"pack/nul1.pck", ""},
    };
    for (const auto& c : cases) {
        auto r = Policy(c.path);
        if (c.msg.empty()) {
            EXPECT_TRUE(r.has_value()) << c.path;
            continue;
        }
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_EQ(r.error().kind, Kind::integrity) << c.path;
        EXPECT_EQ(r.error().msg, c.msg) << c.path;
    }
}

}  // namespace
}  // namespace varnok
