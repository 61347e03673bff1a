/*
 * Checks that the TESTRES resource is found and written out, and that a missing one writes
 * nothing. Also checks that ParseGroupIcon reads a two-entry group, refuses every truncated input
 * and accepts a count of zero.
 */
#include "platform/resources.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"

namespace platform {
namespace {

TEST(ResourcesTest, EmbeddedResourceIsFoundAndWrittenOut) {
  const auto bytes = FindResource(L"TESTRES", 7);
  ASSERT_TRUE(bytes.has_value());
  const std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  EXPECT_EQ(text, "embedded resource payload: 0123456789");
  // WriteResourceToFileForTesting writes to this Windows path, and ReadFileBytes then reads the
  // same bytes back.
  ASSERT_TRUE(WriteResourceToFileForTesting(L"TESTRES", 7, L"C:\\res.txt"));
  EXPECT_EQ(ReadFileBytes(L"C:\\res.txt"), text);
  EXPECT_FALSE(FindResource(L"TESTRES", 8).has_value());
  // A missing resource must fail before any file is made, which the next check confirms.
  EXPECT_FALSE(WriteResourceToFileForTesting(L"OTHER", 7, L"C:\\res2.txt"));
  EXPECT_FALSE(PathExists(L"C:\\res2.txt"));
}

TEST(ResourcesTest, GroupIconEntriesAreReadOnlyWhenWhole) {
  // Two entries: 256x256 (width 0) of 0x01020304 bytes with image 0x0102, and 16x16 with image 7.
  const std::vector<std::uint8_t> group = {0, 0, 1, 0, 2, 0,
                                           0, 0, 0, 0, 1, 0, 32, 0, 4, 3, 2, 1, 0x02, 0x01,
                                           16, 16, 0, 0, 1, 0, 32, 0, 9, 0, 0, 0, 7, 0};
  const auto entries = ParseGroupIcon(group);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].Side(), 256u);
  EXPECT_EQ((*entries)[0].ImageBytes(), 0x01020304u);
  EXPECT_EQ((*entries)[0].image_id, 0x0102);
  EXPECT_EQ((*entries)[1].Side(), 16u);
  EXPECT_EQ((*entries)[1].image_id, 7);
  // The second entry's 12 head bytes start at 6 + 14 = 20 in the group.
  EXPECT_TRUE(std::equal((*entries)[1].head.begin(), (*entries)[1].head.end(), group.begin() + 20));

  // Cut short: the header, or the last entry the count names. An empty group is whole.
  for (const std::size_t size : {std::size_t{0}, std::size_t{5}, group.size() - 1}) {
    // Sizes 0 and 5 cut the 6-byte header; size 33 drops the last byte of the second entry, one
    // short of the 34 needed.
    EXPECT_FALSE(ParseGroupIcon(ResourceBytes(group.data(), size)).has_value()) << size;
  }
  // A header counting zero entries is whole and yields an empty list rather than none.
  const auto none = ParseGroupIcon(std::vector<std::uint8_t>{0, 0, 1, 0, 0, 0});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace platform
