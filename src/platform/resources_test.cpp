#include "platform/resources.h"

#include <gtest/gtest.h>

#include "platform/files.h"

namespace platform {
namespace {

TEST(ResourcesTest, EmbeddedResourceIsFoundAndWrittenOut) {
  const auto bytes = FindResource(L"TESTRES", 7);
  ASSERT_TRUE(bytes.has_value());
  const std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  EXPECT_EQ(text, "embedded resource payload: 0123456789");
  ASSERT_TRUE(WriteResourceToFile(L"TESTRES", 7, L"C:\\res.txt"));
  EXPECT_EQ(ReadFileBytes(L"C:\\res.txt"), text);
  EXPECT_FALSE(FindResource(L"TESTRES", 8).has_value());
  EXPECT_FALSE(WriteResourceToFile(L"OTHER", 7, L"C:\\res2.txt"));
  EXPECT_FALSE(PathExists(L"C:\\res2.txt"));
}

}  // namespace
}  // namespace platform
