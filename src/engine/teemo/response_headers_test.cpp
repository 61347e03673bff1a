#include "engine/teemo/response_headers.h"

#include <gtest/gtest.h>

namespace teemo {
namespace {

TEST(ContentRange, ParsesOnlyWellFormedRanges) {
  struct Case {
    const char* text;
    std::optional<ContentRange> expected;
  };
  const Case cases[] = {
      {"bytes 0-0/10", ContentRange{0, 0, 10}},
      {"bytes 100-199/1000", ContentRange{100, 199, 1000}},
      {"Bytes  5-9/*", ContentRange{5, 9, -1}},
      {"bytes 9-5/10", std::nullopt},     // last before first
      {"bytes 0-10/10", std::nullopt},    // beyond the size
      {"bytes 0-9", std::nullopt},        // no size
      {"bytes -1-9/10", std::nullopt},    // negative start
      {"bytes 0-9/10x", std::nullopt},    // trailing text
      {"items 0-9/10", std::nullopt},     // another unit
      {"bytes */10", std::nullopt},       // the form of a 416 reply
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseContentRange(c.text);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->first, c.expected->first) << c.text;
      EXPECT_EQ(parsed->last, c.expected->last) << c.text;
      EXPECT_EQ(parsed->total, c.expected->total) << c.text;
    }
  }
}

// The total a server names is read even where its range runs past it: the caller weighs it against
// the size it expects.
TEST(ContentRange, ReadsTheTotalARangeRunsPast) {
  const auto told = ReadContentRange("bytes 0-10/10");
  ASSERT_TRUE(told);
  EXPECT_EQ(told->total, 10);
  EXPECT_FALSE(ParseContentRange("bytes 0-10/10"));
  EXPECT_FALSE(ReadContentRange("bytes 9-5/10"));
  EXPECT_FALSE(ReadContentRange("bytes 0-9/x"));
}

TEST(ResponseHeaders, KeepOnlyTheLastResponseAfterRedirects) {
  ResponseHeaders headers;
  for (const char* line : {"HTTP/1.1 302 Found\r\n", "Location: /b\r\n", "ETag: \"old\"\r\n", "\r\n",
                           "HTTP/1.1 200 OK\r\n", "accept-ranges:  bytes \r\n", "Last-Modified: Sat, 01 Jan 2000\r\n"})
    headers.AddLine(line);
  EXPECT_FALSE(headers.Get("Location"));
  EXPECT_TRUE(AcceptsByteRanges(headers));
  EXPECT_EQ(ValidatorOf(headers), "Sat, 01 Jan 2000");
}

TEST(ResponseHeaders, ValidatorPrefersAStrongETag) {
  struct Case {
    std::vector<const char*> lines;
    std::string validator;
  };
  const Case cases[] = {
      {{"ETag: \"abc\"", "Last-Modified: x"}, "\"abc\""},
      {{"ETag: W/\"abc\"", "Last-Modified: x"}, "x"},  // a weak tag cannot guard a range
      {{"ETag: W/\"abc\""}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    ResponseHeaders headers;
    for (const char* line : c.lines) headers.AddLine(line);
    EXPECT_EQ(ValidatorOf(headers), c.validator);
  }
}

}  // namespace
}  // namespace teemo
