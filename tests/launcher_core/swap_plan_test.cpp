// The swap plan file: what reads as a plan, how it is written, the staging folder and its removal.
#include "core/swap_plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "common/clock.h"
#include "launcher_core/fake_platform.h"
#include "support/tempdir.h"

namespace varnok::launcher {
namespace {

using nlohmann::json;
using varnok::testing::exists;
using varnok::testing::readFile;
using varnok::testing::TempDir;
using varnok::testing::writeFile;

// The process table is scripted, the file system is not: devices as the kernel reports them.
struct DevicePlatform : testing::FakePlatform {
    // Uses stat, so a link is followed and the device is that of the folder it leads to. A path
    // that can't be read gives nullopt instead of a made-up number, which keeps "unknown" apart
    // from any real device.
    std::optional<std::uint64_t> deviceOf(const std::string& path) const override {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return std::nullopt;
        return std::uint64_t(st.st_dev);
    }
};

// Uses lstat, so a link would report its own mode, not its target's. The mask 07777 keeps the
// setuid, setgid and sticky bits, so a stray one fails the comparison too. A missing path gives 0,
// which matches none of the modes expected below.
mode_t modeOf(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A plan with its utc and seal left unset. The environment holds a space and a non-ASCII letter,
// so comparing it after a round trip also checks how such text is encoded.
SwapPlan samplePlan() {
    SwapPlan p;
    p.op = "update";
    p.from = "0.3.0";
    p.to = "0.4.0";
    p.source = "/tmp/mnt-12/VarnokQX3.app";
    p.target = "/Applications/VarnokQX3.app";
    p.staged = "/data/xplat/mac-swap/VarnokQX3.app";
    p.stageDir = "/data/xplat/mac-swap";
    p.pid = 4711;
    p.helper = 0;
    p.state = PlanState::staged;
    p.note = "";
    p.env = {{"VARNOK_TEST_ANSWERS", "1"}, {"VARNOK_DATA_DIR", "/data dir/ä"}};
    return p;
}

// The plan as its JSON object, every key present and valid.
json sampleJson() {
    // The base for the cases below, which change one key at a time. Two of its values are relied
    // on later: pid 12 and target "/b" must come through when some other key is the one altered.
    // The three keys of the seal are left out on purpose.
    return {{"op", "install"},   {"from", ""},         {"to", "0.3.0"},
            {"source", "/a"},    {"target", "/b"},     {"staged", "/c/VarnokQX3.app"},
            {"stageDir", "/c"},  {"pid", 12},          {"helper", 0},
            {"state", "staged"}, {"note", ""},         {"utc", "2025-03-01T12:00:00Z"},
            {"env", json::object({{"A", "1"}})}};
}

TEST(LauncherSwapPlanFile, WrittenPlanReadsBackWithTheTimeOfWriting) {
    TempDir t;
    const std::string file = t / "data/xplat/mac-swap.json";
    SwapPlan plan = samplePlan();
    // A time far in the past: were it stored as given, the comparison with the clock reading taken
    // before the write would fail.
    plan.utc = "1999-12-31T23:59:59Z";
    const std::string before = utcNow();
    writePlan(plan, file);
    const std::string after = utcNow();

    const auto back = readPlan(file);
    // Stops the test here when nothing was read, since the lines below dereference the optional.
    ASSERT_TRUE(back);
    EXPECT_EQ(back->op, plan.op);
    EXPECT_EQ(back->from, plan.from);
    EXPECT_EQ(back->to, plan.to);
    EXPECT_EQ(back->source, plan.source);
    EXPECT_EQ(back->target, plan.target);
    EXPECT_EQ(back->staged, plan.staged);
    EXPECT_EQ(back->stageDir, plan.stageDir);
    EXPECT_EQ(back->pid, plan.pid);
    EXPECT_EQ(back->helper, plan.helper);
    EXPECT_EQ(back->state, plan.state);
    EXPECT_EQ(back->note, plan.note);
    EXPECT_EQ(back->env, plan.env);
    // The caller's utc is replaced by the time of this write.
    EXPECT_TRUE(std::regex_match(back->utc, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << back->utc;
    // Comparing as text works because the layout has a fixed width and runs from year to second,
    // so text order is time order. Both bounds are inclusive, as the write can fall within the
    // same second as either reading.
    EXPECT_GE(back->utc, before);
    EXPECT_LE(back->utc, after);

    // Compact JSON with exactly the thirteen keys.
    const std::string bytes = readFile(file);
    EXPECT_EQ(bytes.find('\n'), std::string::npos);
    // The sample has no seal, so the seal's keys must be absent rather than written empty.
    EXPECT_EQ(json::parse(bytes).size(), 13u);
}

TEST(LauncherSwapPlanFile, MissingFoldersArePrivateAndTheFileOwnerOnly) {
    TempDir t;
    // With 022 a folder made with default permissions would come out as 0755 and a file as 0644,
    // so 0700 and 0600 below must come from the writer itself. The mask belongs to the whole
    // process, hence the reset before the checks.
    const mode_t old = umask(022);
    writePlan(samplePlan(), t / "data/xplat/mac-swap.json");
    umask(old);
    EXPECT_EQ(modeOf(t / "data"), 0700u);
    EXPECT_EQ(modeOf(t / "data/xplat"), 0700u);
    EXPECT_EQ(modeOf(t / "data/xplat/mac-swap.json"), 0600u);
}

TEST(LauncherSwapPlanFile, ReplacesAnExistingPlanWhole) {
    TempDir t;
    const std::string file = t / "xplat/mac-swap.json";
    // The old content is longer than the new plan. Overwriting it in place without cutting the
    // file would leave a tail behind the object, and such a file doesn't read as a plan.
    writeFile(file, std::string(5000, ' ') + "{}");
    ::chmod(file.c_str(), 0644);
    SwapPlan plan = samplePlan();
    plan.state = PlanState::swapped;
    plan.helper = 99;
    writePlan(plan, file);
    const auto back = readPlan(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->state, PlanState::swapped);
    EXPECT_EQ(back->helper, 99);
    // The wider 0644 of the old file must not carry over to the new one.
    EXPECT_EQ(modeOf(file), 0600u);
    // Nothing but the plan is left in its folder.
    std::vector<std::string> names;
    // Would show a temporary file left over from the write. With a single name expected, the
    // unspecified order of the directory listing doesn't matter.
    for (const auto& e : std::filesystem::directory_iterator(t / "xplat")) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"mac-swap.json"});
}

TEST(LauncherSwapPlanFile, AFolderThatCannotBeMadeIsNoError) {
    TempDir t;
    // A plain file named data makes it impossible to create data/xplat. The write has to return
    // without throwing, as an exception would fail the test, and must not clear the file out of
    // its way.
    writeFile(t / "data", "a file where the folder belongs");
    writePlan(samplePlan(), t / "data/xplat/mac-swap.json");
    EXPECT_EQ(readFile(t / "data"), "a file where the folder belongs");
}

TEST(LauncherSwapPlanFile, WhatReadsAsNoPlan) {
    TempDir t;
    const std::string file = t / "mac-swap.json";
    EXPECT_FALSE(readPlan(file)) << "missing file";

    // The array case is valid JSON around a valid plan, so it is the type of the outermost value
    // that has to be checked there.
    const struct {
        const char* name;
        std::string bytes;
    } raw[] = {
        {"empty", ""},
        {"not JSON", "op=update"},
        {"cut short", sampleJson().dump().substr(0, 40)},
        {"an array", "[" + sampleJson().dump() + "]"},
        {"text after the object", sampleJson().dump() + " x"},
    };
    for (const auto& c : raw) {
        writeFile(file, c.bytes);
        EXPECT_FALSE(readPlan(file)) << c.name;
    }

    // Kept in a named variable because items() refers to the object it is called on; a temporary
    // would be gone while the loop still runs over it.
    const json full = sampleJson();
    for (const auto& [key, value] : full.items()) {
        json doc = sampleJson();
        doc.erase(key);
        writeFile(file, doc.dump());
        EXPECT_FALSE(readPlan(file)) << "without " << key;
    }

    // The two large pids lie one step outside the 32-bit range; cut down to 32 bits, 2147483648
    // would turn into -2147483648. The library's plain conversion to int would take true as 1 and
    // 1.5 as 1, so the reader has to look at the stored type and value first.
    const struct {
        const char* key;
        json value;
    } wrong[] = {
        {"pid", "12"},
        {"pid", 2147483648LL},
        {"pid", -2147483649LL},
        {"pid", 1.5},
        {"pid", nullptr},
        {"helper", true},
        {"helper", json::array({1})},
        {"op", 1},
        {"from", nullptr},
        {"note", json::object()},
        {"utc", 0},
        {"env", json::array({"A=1"})},
        {"env", "A=1"},
        {"env", json::object({{"A", 1}})},
        {"env", json::object({{"A", nullptr}})},
    };
    for (const auto& c : wrong) {
        json doc = sampleJson();
        doc[c.key] = c.value;
        writeFile(file, doc.dump());
        EXPECT_FALSE(readPlan(file)) << c.key << " = " << c.value.dump();
    }
}

// The seal of the verified copy: written with the plan and read back; a plan without any of its
// keys (an older launcher's) reads without a seal; one of its keys of another type, or missing
// beside the others, makes the plan unreadable.
TEST(LauncherSwapPlanFile, TheSealTravelsWithThePlan) {
    TempDir t;
    const std::string file = t / "mac-swap.json";
    SwapPlan plan = samplePlan();
    // The first number is the largest 64-bit unsigned value, 2^64 - 1. It would come back changed
    // if it passed through a signed integer or a double on the way.
    plan.seal = StagedSeal{18446744073709551615ULL, 1234567, std::string(64, 'e')};
    writePlan(plan, file);
    auto back = readPlan(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->seal, plan.seal);
    // The thirteen keys of a plain plan and three for the seal.
    EXPECT_EQ(json::parse(readFile(file)).size(), 16u);

    writeFile(file, sampleJson().dump());
    back = readPlan(file);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->seal);

    const json sealed = [] {
        json doc = sampleJson();
        doc["stagedDevice"] = 2049;
        doc["stagedInode"] = 77;
        doc["stagedDigest"] = std::string(64, 'a');
        return doc;
    }();
    // The comma operator writes the file before its path is handed to readPlan. This unaltered
    // document has to read, or the refusals below could have some other cause than the key being
    // changed.
    ASSERT_TRUE(readPlan((writeFile(file, sealed.dump()), file)));
    const struct {
        const char* key;
        json value;  // null: the key is left out
    } wrong[] = {
        {"stagedDevice", "2049"}, {"stagedDevice", -1},    {"stagedDevice", 1.5},
        {"stagedInode", nullptr}, {"stagedDigest", 5},     {"stagedDigest", json::object()},
    };
    for (const auto& c : wrong) {
        json doc = sealed;
        // Null serves as a marker here, so the stagedInode case tests a missing key beside two
        // good ones, not a stored null; its failure message still prints "= null".
        if (c.value.is_null()) {
            doc.erase(c.key);
        } else {
            doc[c.key] = c.value;
        }
        writeFile(file, doc.dump());
        EXPECT_FALSE(readPlan(file)) << c.key << " = " << c.value.dump();
    }
}

TEST(LauncherSwapPlanFile, WhatStillReadsAsAPlan) {
    TempDir t;
    const std::string file = t / "mac-swap.json";
    // The counterpart to the refused values: both ends of the 32-bit range are still accepted, and
    // 12.0 reads as 12 where 1.5 is refused. Cases that change another key expect the sample's own
    // pid, 12.
    const struct {
        const char* name;
        const char* key;
        json value;
        std::int32_t pid;
    } cases[] = {
        {"largest pid", "pid", 2147483647LL, 2147483647},
        {"smallest pid", "pid", -2147483648LL, -2147483648},
        {"a whole number written with a fraction", "pid", 12.0, 12},
        {"an unknown key", "extra", "ignored", 12},
        {"an empty environment", "env", json::object(), 12},
    };
    for (const auto& c : cases) {
        json doc = sampleJson();
        doc[c.key] = c.value;
        writeFile(file, doc.dump());
        const auto p = readPlan(file);
        ASSERT_TRUE(p) << c.name;
        EXPECT_EQ(p->pid, c.pid) << c.name;
        EXPECT_EQ(p->target, "/b") << c.name;
    }
}

// Each state has one stored text; a state another version wrote is read and written back as it was.
TEST(LauncherSwapPlanFile, EachStateKeepsItsText) {
    TempDir t;
    const std::string file = t / "mac-swap.json";
    // The match is exact, including case: "Staged" is not "staged". Three different texts map to
    // PlanState::other, so the enum value can't tell them apart and the plan has to carry the text
    // it read.
    const struct {
        const char* text;
        PlanState state;
    } cases[] = {
        {"staged", PlanState::staged},          {"swapped", PlanState::swapped}, {"confirmed", PlanState::confirmed},
        {"rolled-back", PlanState::rolledBack}, {"failed", PlanState::failed},   {"paused", PlanState::other},
        {"Staged", PlanState::other},           {"", PlanState::other},
    };
    for (const auto& c : cases) {
        json doc = sampleJson();
        doc["state"] = c.text;
        writeFile(file, doc.dump());
        const auto p = readPlan(file);
        ASSERT_TRUE(p) << c.text;
        EXPECT_EQ(p->state, c.state) << c.text;
        EXPECT_EQ(p->stateText(), c.text) << c.text;
        // Writes over the file just read, so the text found afterwards comes from the plan in
        // memory.
        writePlan(*p, file);
        EXPECT_EQ(json::parse(readFile(file))["state"], c.text) << c.text;
    }
}

TEST(LauncherSwapStaging, BesideTheDataWhenOnTheSameVolume) {
    TempDir t;
    DevicePlatform platform;
    const std::string xplat = t / "data/xplat";
    // The target's folder has to exist for its device to be read; the bundle itself need not. The
    // data folders are left for stagingDir to create, which the mode checks below rely on.
    std::filesystem::create_directory(t / "Applications");
    const mode_t old = umask(022);
    const std::string dir = stagingDir(platform, xplat, t / "Applications/VarnokQX3.app");
    umask(old);
    EXPECT_EQ(dir, xplat + "/mac-swap");
    EXPECT_EQ(modeOf(t / "data"), 0700u);
    EXPECT_EQ(modeOf(xplat), 0700u);
    EXPECT_FALSE(exists(dir)) << "only chosen, not made";
}

TEST(LauncherSwapStaging, BesideTheTargetWhenTheVolumesDiffer) {
    TempDir t;
    DevicePlatform platform;
    struct stat shm, tmp;
    // Without two readable, different devices the choice would fall beside the data, and the
    // expectation below would not apply.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(t.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    // The name comes from the bundle: a leading dot, its name without .app, then "-swap".
    EXPECT_EQ(stagingDir(platform, t / "xplat", "/dev/shm/VarnokQX3.app"), "/dev/shm/.VarnokQX3-swap");
    // A device that cannot be read counts as another volume.
    EXPECT_EQ(stagingDir(platform, t / "xplat", t / "missing/VarnokQX3.app"), t / "missing/.VarnokQX3-swap");
}

TEST(LauncherSwapStaging, RemovesOnlyTheFolderItWouldChoose) {
    TempDir t;
    DevicePlatform platform;
    const std::string xplat = t / "xplat";
    SwapPlan plan = samplePlan();
    std::filesystem::create_directory(t / "Applications");
    plan.target = t / "Applications/VarnokQX3.app";
    const std::string chosen = stagingDir(platform, xplat, plan.target);
    // Pins the choice down first, as the refused spellings below are built from this path.
    ASSERT_EQ(chosen, xplat + "/mac-swap");

    // The file goes first because writing it creates the folder the link is then placed in. The
    // link leads out of the staging folder, to show whether removal follows it.
    const auto fill = [&](const std::string& dir) {
        writeFile(dir + "/VarnokQX3.app/Contents/Info.plist", "x");
        std::filesystem::create_directory_symlink(t / "outside", dir + "/link");
    };
    writeFile(t / "outside/keep", "keep");
    writeFile(t / "other/keep", "keep");
    fill(chosen);

    // Two of these lead to the very folder that would be chosen and are still refused: the plan's
    // text must equal the chosen path exactly, with no tidying of slashes or "..".
    const struct {
        const char* name;
        std::string stageDir;
    } refused[] = {
        {"another folder", t / "other"},
        {"the same folder spelt with a trailing slash", chosen + "/"},
        {"the same folder spelt through ..", xplat + "/../xplat/mac-swap"},
        {"empty", ""},
    };
    for (const auto& c : refused) {
        plan.stageDir = c.stageDir;
        removeStage(platform, xplat, plan);
        EXPECT_TRUE(exists(chosen + "/VarnokQX3.app/Contents/Info.plist")) << c.name;
        EXPECT_EQ(readFile(t / "other/keep"), "keep") << c.name;
    }

    // Comes last because it really deletes the folder whose survival the refused cases check.
    plan.stageDir = chosen;
    removeStage(platform, xplat, plan);
    EXPECT_FALSE(exists(chosen));
    EXPECT_EQ(readFile(t / "outside/keep"), "keep") << "a link inside is removed, not followed";
    EXPECT_TRUE(exists(xplat));
}

}  // namespace
}  // namespace varnok::launcher
