#include "base/text.h"

#include <gtest/gtest.h>

#include <set>

namespace base {
namespace {

TEST(TextHelpersTest, HexAndUrlEncoding) {
  EXPECT_EQ(HexUpper(std::string("\x00\xAB\xFF", 3)), "00ABFF");
  EXPECT_EQ(UrlEncode("a b~"), "a%20b~");
  EXPECT_EQ(UrlEncode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(UrlEncode("A-z.0_9&=/"), "A-z.0_9%26%3D%2F");
  EXPECT_EQ(UrlEncode(""), "");
}

TEST(TextHelpersTest, EqualsIgnoringAsciiCaseTable) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"d41d8cd98f00b204e9800998ecf8427e", "D41D8CD98F00B204E9800998ECF8427E", true},
      {"NTFS", "ntfs", true},
      {"", "", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},    // a prefix is not the whole
      {"abc", "ab", false},
      {"Ã©", "Ã", false},  // only ASCII letters fold
      {"@[`{", "`{@[", false},          // the neighbours of the letters do not
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(TextHelpersTest, Utf8RoundTripThroughWide) {
  EXPECT_EQ(WideToUtf8(Utf8ToWide("Kestrun \xE5\xAE\x89\xE8\xA3\x85")), "Kestrun \xE5\xAE\x89\xE8\xA3\x85");
  EXPECT_EQ(Utf8ToWide(""), L"");
  EXPECT_EQ(WideToAnsi(L"\u4e2d"), "\xD6\xD0");
}

bool IsGuidShape(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

TEST(TextHelpersTest, GuidsAreUpperCaseAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string guid = NewGuidString();
    EXPECT_TRUE(IsGuidShape(guid)) << guid;
    // A random GUID: version 4, and the variant of RFC 4122 in the first digit of the fourth group.
    EXPECT_EQ(guid[14], '4') << guid;
    EXPECT_NE(std::string("89AB").find(guid[19]), std::string::npos) << guid;
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(TextHelpersTest, SplitKeepsEmptyFields) {
  using V = std::vector<std::wstring>;
  EXPECT_EQ(SplitString(L"", L"."), V{});
  EXPECT_EQ(SplitString(L".", L"."), (V{L"", L""}));
  EXPECT_EQ(SplitString(L"1..2", L"."), (V{L"1", L"", L"2"}));
  EXPECT_EQ(SplitString(L"1.", L"."), (V{L"1", L""}));
  EXPECT_EQ(SplitString(L"3.0.87.0", L"."), (V{L"3", L"0", L"87", L"0"}));
}

TEST(TextHelpersTest, CompareVersionTable) {
  const struct {
    const wchar_t* a;
    const wchar_t* b;
    int expected;
  } cases[] = {
      {L"1.2.10", L"1.2.9", 1},
      {L"3.0.86.9", L"3.0.87.0", -1},
      {L"3.0.87.0", L"3.0.87.0", 0},
      {L"1.x", L"1.0", -1},
      {L"1.x", L"1.y", 0},
      {L"", L"1", 0},
      {L"1.0", L"1.0.5", 0},          // parts beyond the first version's are not looked at
      {L"1.0.0.1", L"1.0", 1},        // the second's missing parts count as 0
      {L"1.0.0.0", L"1.0", 0},
      {L"10.0", L"9.99", 1},
      {L" 2.1", L"2.1", 0},           // leading blanks are skipped
      {L"2a.1", L"2.1", 0},           // text after the digits is ignored
      {L"99999999999999999999.1", L"1.1", -1},  // out of range counts as absent
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersion(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace base
