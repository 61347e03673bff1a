#include "engine/teemo/prefix_digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/md5.h"
#include "sandbox_env.h"

namespace teemo {
namespace {

constexpr std::int64_t kSize = 3 * 1024 * 1024 + 123;
constexpr std::int64_t kChunk = 7919;

// A download's segments written into a file the way its connections write them: each segment front
// to back in chunks, the segments taking turns in a random order, so they complete out of order.
struct WriteOrder {
  const char* name;
  int segments;
  bool resumed;  // part of every segment is in the file before the digest starts, as a resume finds it
  unsigned seed;
};

void PrintTo(const WriteOrder& order, std::ostream* out) { *out << order.name; }

class PrefixDigestTest : public ::testing::TestWithParam<WriteOrder> {};

TEST_P(PrefixDigestTest, TheDigestIsTheWholeFilesMd5) {
  const WriteOrder order = GetParam();
  std::mt19937 random(order.seed);
  std::string bytes(static_cast<size_t>(kSize), '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  const std::string path = (testsupport::MakeTempDir("prefix-digest") / "file.part").string();
  platform::UniqueFd writer(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(writer);
  ASSERT_EQ(::ftruncate(writer.get(), kSize), 0);

  struct Segment {
    std::int64_t next, end;
  };
  std::vector<Segment> segments;
  for (int i = 0; i < order.segments; ++i)
    segments.push_back({kSize * i / order.segments, kSize * (i + 1) / order.segments});
  const auto write_chunk = [&](Segment& seg) {
    const std::int64_t length = std::min(kChunk, seg.end - seg.next);
    EXPECT_EQ(::pwrite(writer.get(), bytes.data() + seg.next, static_cast<size_t>(length), seg.next), length);
    seg.next += length;
    return length;
  };

  std::vector<std::pair<std::int64_t, std::int64_t>> found;  // what a resume finds written: start, length
  if (order.resumed) {
    for (Segment& seg : segments) {
      const std::int64_t start = seg.next;
      for (int n = static_cast<int>(random() % 40); n > 0 && seg.next < seg.end; --n) write_chunk(seg);
      found.emplace_back(start, seg.next - start);
    }
  }
  PrefixDigest digest(platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  for (const auto& [start, length] : found) digest.Written(start, length);
  for (std::vector<Segment*> open;;) {
    open.clear();
    for (Segment& seg : segments)
      if (seg.next < seg.end) open.push_back(&seg);
    if (open.empty()) break;
    Segment& seg = *open[random() % open.size()];
    const std::int64_t start = seg.next;
    digest.Written(start, write_chunk(seg));
  }

  std::optional<WrittenDigest> taken = digest.Finish(kSize);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->md5, base::Md5HexOfString(bytes));
  // The descriptor handed over reads the same file.
  EXPECT_EQ(base::Md5HexOfDescriptor(taken->file.get(), [] { return true; }), taken->md5);
}

INSTANTIATE_TEST_SUITE_P(Orders, PrefixDigestTest,
                         ::testing::Values(WriteOrder{"OneStream", 1, false, 1}, WriteOrder{"EightSegments", 8, false, 2},
                                           WriteOrder{"ThirtyTwoSegments", 32, false, 3},
                                           WriteOrder{"OneStreamResumed", 1, true, 4},
                                           WriteOrder{"EightSegmentsResumed", 8, true, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file not written whole, or asked for at another size than was written, gives no digest.
TEST(PrefixDigestGapsTest, AFileNotWrittenExactlyGivesNone) {
  const std::string path = (testsupport::MakeTempDir("prefix-digest-gaps") / "file.part").string();
  platform::UniqueFd writer(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(writer);
  const std::string bytes(4096, 'x');
  ASSERT_EQ(::pwrite(writer.get(), bytes.data(), bytes.size(), 0), 4096);
  {
    PrefixDigest digest(platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
    digest.Written(0, 1000);
    digest.Written(2000, 2096);
    EXPECT_FALSE(digest.Finish(4096).has_value());
  }
  {
    PrefixDigest digest(platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
    digest.Written(0, 4096);
    EXPECT_FALSE(digest.Finish(4000).has_value());
  }
  {
    // Written past the file's end: a file cut shorter than what was written into it.
    PrefixDigest digest(platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
    digest.Written(0, 8192);
    EXPECT_FALSE(digest.Finish(8192).has_value());
  }
  PrefixDigest whole(platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  whole.Written(1000, 3096);
  whole.Written(0, 1000);
  const std::optional<WrittenDigest> taken = whole.Finish(4096);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->md5, base::Md5HexOfString(bytes));
}

}  // namespace
}  // namespace teemo
