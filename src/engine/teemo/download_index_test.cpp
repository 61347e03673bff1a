#include "engine/teemo/download_index.h"

#include <gtest/gtest.h>

#include <string>

namespace teemo {
namespace {

TEST(DownloadIndex, RoundTripsThroughItsText) {
  const DownloadIndex index{"http://127.0.0.1:1/a.7z", 1000, "\"1000-7\"", {{0, 500, 120}, {500, 1000, 500}}};
  const auto parsed = ParseDownloadIndex(nlohmann::json(index).dump());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, index);
  EXPECT_EQ(parsed->ReceivedForTesting(), 620);
  for (const char* bad : {"", "[]", "{\"url\":1}", "{\"url\":\"u\",\"size\":1,\"validator\":\"v\",\"segments\":{}}"})
    EXPECT_FALSE(ParseDownloadIndex(bad)) << bad;
}

// The index lies in the user's folder, beside the partial download: its numbers are read as whole
// numbers inside their type or not at all (a float cut into an integer is undefined).
TEST(DownloadIndex, NumbersOutsideTheirTypeMakeNoIndex) {
  const std::string head = R"({"url":"u","validator":"v",)";
  struct Case {
    std::string text;
    bool parses;
  };
  const Case cases[] = {
      {head + R"("size":1e19,"segments":[]})", false},
      {head + R"("size":-1e300,"segments":[]})", false},
      {head + R"("size":2.5,"segments":[]})", false},
      {head + R"("size":9223372036854775808,"segments":[]})", false},
      {head + R"("size":1000,"segments":[{"start":0,"end":1e19,"received":0}]})", false},
      {head + R"("size":1000,"segments":[{"start":0,"end":1000,"received":"5"}]})", false},
      {head + R"("size":1e3,"segments":[{"start":0,"end":1000,"received":0}]})", true},  // whole, in range
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDownloadIndex(c.text).has_value(), c.parses) << c.text;
}

TEST(DownloadIndex, OnlyGaplessSegmentsWithinTheirBoundsAreConsistent) {
  struct Case {
    std::vector<SegmentProgress> segments;
    bool consistent;
  };
  const Case cases[] = {
      {{{0, 400, 400}, {400, 1000, 0}}, true},
      {{{0, 1000, 999}}, true},
      {{}, false},
      {{{0, 400, 0}, {500, 1000, 0}}, false},    // a hole
      {{{0, 600, 0}, {400, 1000, 0}}, false},    // an overlap
      {{{0, 400, 401}, {400, 1000, 0}}, false},  // more received than the segment holds
      {{{0, 400, -1}, {400, 1000, 0}}, false},
      {{{0, 400, 0}, {400, 900, 0}}, false},     // short of the size
      {{{100, 1000, 0}}, false},                 // not from the first byte
  };
  for (const Case& c : cases) {
    const DownloadIndex index{"u", 1000, "v", c.segments};
    EXPECT_EQ(index.Consistent(), c.consistent) << nlohmann::json(index).dump();
  }
}

TEST(DownloadIndex, PlanCoversTheFileWithBoundedSegments) {
  struct Case {
    std::int64_t size;
    int count;
    size_t segments;
  };
  const Case cases[] = {{1000, 4, 1}, {4096, 4, 4}, {4096, 100, 4}, {10000, 3, 3}, {1, 8, 1}};
  for (const Case& c : cases) {
    const auto plan = PlanSegments(c.size, c.count, 1024);
    EXPECT_EQ(plan.size(), c.segments) << c.size << " " << c.count;
    EXPECT_TRUE((DownloadIndex{"u", c.size, "v", plan}.Consistent())) << c.size << " " << c.count;
  }
}

}  // namespace
}  // namespace teemo
