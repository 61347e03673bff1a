#include "base/md5.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/files.h"

namespace base {
namespace {

TEST(Md5Test, Rfc1321Vectors) {
  const struct {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& c : cases) EXPECT_EQ(Md5HexOfString(c.input), c.digest) << c.input;
}

TEST(Md5Test, FileDigestStreamsAndReportsFailures) {
  ASSERT_TRUE(platform::WriteFileBytes(L"C:\\empty.bin", ""));
  EXPECT_EQ(Md5HexOfFile(L"C:\\empty.bin"), "D41D8CD98F00B204E9800998ECF8427E");
  // Larger than one 64 KiB read and not a multiple of the block size.
  std::string big(200003, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + 7);
  ASSERT_TRUE(platform::WriteFileBytes(L"C:\\big.bin", big));
  EXPECT_EQ(Md5HexOfFile(L"C:\\big.bin"), Md5HexOfString(big));
  // Incremental updates in odd pieces give the same digest.
  Md5Context context;
  Md5Init(context);
  for (size_t at = 0; at < big.size(); at += 777) {
    Md5Update(context, big.data() + at, static_cast<std::uint32_t>(std::min<size_t>(777, big.size() - at)));
  }
  unsigned char digest[16];
  Md5Final(digest, context);
  EXPECT_EQ(HexUpper(std::string_view(reinterpret_cast<char*>(digest), 16)), Md5HexOfString(big));
  // A missing file or a folder is a failure, never a text a server's digest could match.
  EXPECT_FALSE(Md5HexOfFile(L"C:\\missing.bin").has_value());
  ASSERT_TRUE(platform::CreateDirectories(L"C:\\folder"));
  EXPECT_FALSE(Md5HexOfFile(L"C:\\folder").has_value());
}

}  // namespace
}  // namespace base
