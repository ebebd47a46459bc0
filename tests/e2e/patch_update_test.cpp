// A patch through the real programs: varnok-publish writes the chunk indexes, nginx serves the
// ranges, varnok-update rebuilds the changed pack from the one it has and says what it saved.
#include <gtest/gtest.h>

#include "e2e_fixture.h"
#include "support/bytes.h"

namespace varnok {
namespace {

using json = nlohmann::json;
using testing::baseFiles;
using testing::Files;
using testing::PublishedFeed;
using testing::runUpdater;
using testing::TempDir;
using testing::with;


TEST(PatchUpdateProgram, APatchedPackArrivesAsRangesAndTheOutputsSayWhatWasSaved) {
    PublishedFeed feed;
    TempDir client;
    const std::string pack1 = testing::patternBytes(3 << 20, 1);
    std::string pack2 = pack1;
    for (size_t at : {100000u, 1500000u, 3000000u}) pack2.replace(at, 4096, testing::patternBytes(4096, at));
    const Files v1 = with(baseFiles("v1"), {{"pack/big.pck", pack1}});
    const Files v2 = with(baseFiles("v2"), {{"pack/big.pck", pack2}});
    const Files v3 = with(baseFiles("v3"), {{"pack/big.pck", testing::patternBytes(1024, 5) + pack2}});
    const auto update = [&](const std::vector<std::string>& more) {
        std::vector<std::string> args{"update", "--root", client.path(), "--feed", feed.url()};
        args.insert(args.end(), more.begin(), more.end());
        return runUpdater(args, feed.caFile());
    };
    feed.publish(1, v1);
    ASSERT_EQ(update({}).status, 0);

    feed.publish(2, v2);
    testing::Outcome o = update({"--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(testing::readFile(client / "pack/big.pck") == pack2);
    const json done = o.last();
    ASSERT_EQ(done["type"], "done") << o.out;
    const int64_t fetched = done["fetched"].get<int64_t>(), reused = done["reused"].get<int64_t>();
    // The pack's chunks around three changed blocks, and the small files whole.
    EXPECT_GT(reused, int64_t(pack2.size()) - 300 * 1024);
    EXPECT_LT(fetched, 400 * 1024);
    EXPECT_EQ(o.out.find(R"("fetched":)" + std::to_string(fetched) + R"(,"reused":)" + std::to_string(reused) +
                         R"(,"serial":2,"type":"done"})") != std::string::npos,
              true)
        << o.out;

    // Plain mode: the same figures in the result line; 1 KiB inserted at the start shifts nothing.
    feed.publish(3, v3);
    testing::Outcome plain = update({});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_TRUE(testing::readFile(client / "pack/big.pck") == v3.at("pack/big.pck"));
    EXPECT_NE(plain.out.find("reused:"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find(" serial:3 type:done]"), std::string::npos) << plain.out;

    // nginx answered the pack's requests of releases 2 and 3 with ranges only.
    int ranged = 0;
    for (const auto& e : feed.accessEntries()) {
        if (e.request.find("/files/pack/big.pck") == std::string::npos) continue;
        if (e.request.find("/releases/1/") != std::string::npos) continue;
        EXPECT_EQ(e.status, 206) << e.request;
        ++ranged;
    }
    EXPECT_GE(ranged, 2);
}

}  // namespace
}  // namespace varnok
