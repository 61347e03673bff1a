/*
 * Tests the UTF-8 decoder's replacement counts on overlong, surrogate, out-of-range and cut
 * sequences, the encoder on a lone surrogate, and the UTF-16LE pair on a surrogate pair. It also
 * checks that code page 0 follows the settings: it expects 936 at first, then 1252 after
 * UseSettings.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include "sandbox_env.h"

namespace platform {
namespace {

TEST(TextTest, DecodesInvalidUtf8WithOneReplacementPerMaximalSubpart) {
  const struct {
    std::string in;
    std::wstring out;
  } cases[] = {
      {"abc", L"abc"},
      {"\xC3\xA9", L"\u00e9"},
      {"\xF0\x9F\x98\x80", L"\U0001F600"},
      {"\x80", L"\uFFFD"},                      // lone continuation
      {"\xC0\xAF", L"\uFFFD\uFFFD"},            // overlong
      {"\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD"},  // overlong three-byte
      {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE2\x82", L"\uFFFD"},                  // truncated sequence at the end
      {"\xE2\x82x", L"\uFFFDx"},                // truncated sequence before ASCII
      {"\xFF\xFE", L"\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(WidenUtf8(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(TextTest, EncodesUtf8AndReplacesLoneSurrogates) {
  EXPECT_EQ(NarrowUtf8(L"a\u00e9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(NarrowUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
}

TEST(TextTest, Utf16LeBytesRoundTrip) {
  const std::wstring text = L"K\u00e9\U0001F600";
  const std::string bytes = WideToUtf16LeBytes(text);
  EXPECT_EQ(bytes, std::string("K\0\xE9\0\x3D\xD8\x00\xDE", 8));
  EXPECT_EQ(Utf16LeBytesToWide(bytes), text);
}

TEST(TextTest, AnsiCodePageComesFromSettings) {
  EXPECT_EQ(AnsiCodePage(), 936u);
  EXPECT_EQ(MultiByteToWide(kCodePageAnsi, "\xD6\xD0\xCE\xC4"), L"\u4e2d\u6587");  // GBK
  EXPECT_EQ(WideToMultiByte(kCodePageAnsi, L"\u4e2d\u00e9"), "\xD6\xD0\xA8\xA6");
  testsupport::UseSettings({{"platform", {{"ansi_code_page", 1252}}}});
  EXPECT_EQ(AnsiCodePage(), 1252u);
  // In 1252 the first character fits in one byte and the second does not, so iconv stops on its
  // three UTF-8 bytes, Utf8SequenceLength skips all three, and one '?' stands in.
  EXPECT_EQ(WideToMultiByte(kCodePageAnsi, L"\u00e9\u4e2d"), "\xE9?");
}

}  // namespace
}  // namespace platform
