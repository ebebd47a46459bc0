// The xplat record: field order, and which fields disappear when empty.
#include <gtest/gtest.h>

#include "xplat/evaluate.h"

namespace varnok {
namespace {

// The fixed fields stay in the record even when false, and `type` reads "xplat" although the test
// leaves it unset. Serial 0, size 0 and empty strings vanish with their keys.
TEST(XplatInfoJson, NoDirectoryKeepsOnlyTheFixedFields) {
    XplatInfo i;
    i.Platform = "linux-x86_64";
    i.Current = "0.2.7";
    EXPECT_EQ(xplatInfoJson(i),
              R"({"type":"xplat","available":false,"platform":"linux-x86_64","current":"0.2.7",)"
              R"("update":false,"required":false,"systemOk":true})");
    // Filling one optional field must insert it at its own place, between `required` and
    // `systemOk`, and not append it at the end.
    i.System = "2.36";
    EXPECT_EQ(xplatInfoJson(i),
              R"({"type":"xplat","available":false,"platform":"linux-x86_64","current":"0.2.7",)"
              R"("update":false,"required":false,"system":"2.36","systemOk":true})");
}

// Every optional field is filled here, so the whole key order is pinned by one string comparison;
// swapping two fields in the writer fails this test.
TEST(XplatInfoJson, FullRecordInFieldOrder) {
    XplatInfo i;
    i.Available = true;
    i.Platform = "macos";
    i.Current = "0.2.7";
    i.Serial = 9007199254740993;  // beyond 32 bits and beyond double precision
    i.MinXplat = "0.2.0";
    i.Offered = "1.2.0";
    i.Update = false;
    i.Required = false;
    i.Skipped = true;
    i.System = "14.5";
    i.MinSystem = "12.0";
    i.SystemOK = false;
    i.URL = "https://x/feed/xplat/VarnokQX3-macos-1.2.0.dmg";
    // Above the 32-bit range as well, so a size narrowed to int on its way into the record would
    // show.
    i.Size = 5000000000;
    i.SHA256 = std::string(64, 'a');
    i.Note = "n<&>";
    EXPECT_EQ(xplatInfoJson(i),
              R"({"type":"xplat","available":true,"platform":"macos","current":"0.2.7",)"
              R"("serial":9007199254740993,"minXplat":"0.2.0","offered":"1.2.0","update":false,"required":false,)"
              R"("skipped":true,"system":"14.5","minSystem":"12.0","systemOk":false,)"
              R"("url":"https://x/feed/xplat/VarnokQX3-macos-1.2.0.dmg","size":5000000000,)"
              R"("sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
              R"("note":"n\u003c\u0026\u003e"})");
}

}  // namespace
}  // namespace varnok
