/*
 * Table-driven checks of URL splitting, redirect resolution and proxy-bypass matching from the
 * stack header, and of the reply-header scanner and the failed-transfer wording. Each row gives an
 * input and the pieces expected from it. A row marked not ok only checks that nothing came back.
 * None of the functions needs a server, so the tests run alone and in any order.
 */
#include "net/http_stack.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_result.h"
#include "net/winhttp_client.h"

namespace net {
namespace {

TEST(SplitUrl, AcceptsHttpAndHttpsWithinLimits) {
  struct Case {
    std::string url;
    bool ok;
    bool secure;
    std::string host;
    int port;
    std::string path;
  };
  // One past the host limit fails. The path row is "/" plus kMaxPathLength letters, so it is also
  // one past its limit.
  const std::string long_host(kMaxHostLength + 1, 'h');
  const std::string long_path(kMaxPathLength, 'p');
  // Default ports follow the scheme (80, 443). A query with no path gets "/" in front, and a
  // fragment is dropped. User info, port 0, a port past 65535 or with letters, and an empty host
  // are all refused.
  const Case cases[] = {
      {"https://api.example:8443/v3/x?a=1&b=2", true, true, "api.example", 8443, "/v3/x?a=1&b=2"},
      {"HTTP://127.0.0.1", true, false, "127.0.0.1", 80, "/"},
      {"https://h?q", true, true, "h", 443, "/?q"},
      {"https://h/a#frag", true, true, "h", 443, "/a"},
      {"ftp://h/x", false},
      {"file:///etc/passwd", false},
      {"https://user@h/x", false},
      {"https://h:0/", false},
      {"https://h:70000/", false},
      {"https://h:12a/", false},
      {"https:///x", false},
      {"https://" + long_host + "/", false},
      {"https://h/" + long_path, false},
  };
  for (const auto& c : cases) {
    const auto parts = SplitUrl(c.url);
    // ASSERT ends the whole test at the first wrong acceptance, and continue skips the field
    // checks for rows rightly refused.
    ASSERT_EQ(parts.has_value(), c.ok) << c.url;
    if (!parts) continue;
    EXPECT_EQ(parts->secure, c.secure) << c.url;
    EXPECT_EQ(parts->host, c.host) << c.url;
    EXPECT_EQ(parts->port, c.port) << c.url;
    EXPECT_EQ(parts->path, c.path) << c.url;
  }
}

TEST(ResolveLocation, AbsoluteSchemeRelativeAndRelativeTargets) {
  // The base has a port, a directory path and a query, so each row shows what a target keeps. A
  // relative name replaces only the last segment, and a lone query replaces only the query. A lone
  // fragment changes nothing, and a scheme-relative target keeps only the scheme.
  const UrlParts base = *SplitUrl("https://api.example:8443/v3/dir/page?x=1");
  const struct {
    std::string location;
    bool ok;
    std::string url;  // the target as scheme://host:port + path
  } cases[] = {
      {"http://other:81/a?b", true, "http://other:81/a?b"},
      {"//other/a", true, "https://other:443/a"},
      {"/root?q", true, "https://api.example:8443/root?q"},
      {"next", true, "https://api.example:8443/v3/dir/next"},
      {"?y=2", true, "https://api.example:8443/v3/dir/page?y=2"},
      {"#top", true, "https://api.example:8443/v3/dir/page?x=1"},
      {"ftp://other/file", false, ""},
      {"javascript:alert(1)", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    const auto next = ResolveLocation(base, c.location);
    ASSERT_EQ(next.has_value(), c.ok) << c.location;
    if (!next) continue;
    EXPECT_EQ(std::string(next->secure ? "https://" : "http://") + next->host + ":" + std::to_string(next->port) +
                  next->path,
              c.url)
        << c.location;
  }
}

TEST(ProxyBypassed, MatchesNamesWildcardsAndLocal) {
  EXPECT_TRUE(ProxyBypassed("intranet", "<local>"));
  EXPECT_FALSE(ProxyBypassed("api.example", "<local>"));
  EXPECT_TRUE(ProxyBypassed("API.example", "x.test; *.example"));
  EXPECT_TRUE(ProxyBypassed("127.0.0.1", "127.0.0.1"));
  EXPECT_FALSE(ProxyBypassed("127.0.0.2", "127.0.0.1 10.*"));
  EXPECT_FALSE(ProxyBypassed("h", ""));
}

TEST(ScanReplyHeaders, ReadsCharsetLengthAndDistinctCookies) {
  // The first Content-Length wins (25 over 7), and "Charset=" is found despite its capitals.
  // Set-Cookie values lose leading blanks and tabs, and empty values are dropped. "A=1" after
  // "a=1" is dropped as a duplicate that differs only in case, and "X-Set-Cookie" is not taken as
  // Set-Cookie.
  const ReplyHeaderFields fields = ScanReplyHeaders(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; Charset=GBK\r\ncontent-length: 25\r\nContent-Length: 7\r\n"
      "Set-Cookie: a=1\r\nSet-Cookie:\tb=2; Path=/\r\nSet-Cookie: A=1\r\nSet-Cookie:  \r\nX-Set-Cookie: c=3\r\n\r\n");
  EXPECT_EQ(fields.charset, "GBK");
  EXPECT_EQ(fields.content_length, 25u);
  EXPECT_EQ(fields.cookies, (std::vector<std::string>{"a=1", "b=2; Path=/"}));
}

// A length too large for 64 bits saturates at UINT64_MAX, while a length with letters gives none.
// An empty charset does not block a later Content-Type from giving one. The odd line ends and the
// embedded NUL only change how many cookies come out.
TEST(ScanReplyHeaders, OddBlocksGiveWhatTheyHoldAndNoMore) {
  const struct {
    std::string raw;
    std::string charset;
    std::optional<std::uint64_t> length;
    size_t cookies;
  } cases[] = {
      {"", "", std::nullopt, 0},
      {"no colon anywhere\n\n", "", std::nullopt, 0},
      {"Content-Length: x12\r\nContent-Type: text/plain\r\n", "", std::nullopt, 0},
      {"Content-Length: 99999999999999999999999\r\n", "", UINT64_MAX, 0},
      {"Content-Type: a; charset=\r\nContent-Type: b; charset=utf-8\r\n", "utf-8", std::nullopt, 0},
      {"Set-Cookie: a\rSet-Cookie: b\nSet-Cookie: c", "", std::nullopt, 2},
      {std::string("Set-Cookie: a\0b\r\n", 17), "", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const ReplyHeaderFields fields = ScanReplyHeaders(c.raw);
    EXPECT_EQ(fields.charset, c.charset);
    EXPECT_EQ(fields.content_length, c.length);
    EXPECT_EQ(fields.cookies.size(), c.cookies);
  }
}

// A failed transfer's line: the reply's status when one came, else what kept it, in words; a wait's
// time rounded once to tenths below 10 s, to whole seconds above.
TEST(DescribeFailedTransfer, SaysTheStatusOrWhatKeptTheReply) {
  // A row with a status is described by that status. A row without one falls back to its reason,
  // or to "no reply" when the reason is empty. Each shown row appends the error number in
  // parentheses.
  const struct {
    const char* header;
    std::int32_t http_code;
    std::int32_t error_code;
    const char* reason;
    const char* said;
  } rows[] = {
      {"HTTP/1.1 500 x\r\n\r\n", 500, 0, "", "HTTP 500 (error 0)"},
      {"", 0, 7, "", "no reply (error 7)"},
      {"", 0, 6, "the name does not resolve", "the name does not resolve (error 6)"},
  };
  for (const auto& row : rows) {
    HttpResult result;
    result.header = row.header;
    result.http_code = row.http_code;
    result.error_code = row.error_code;
    result.reason = row.reason;
    EXPECT_EQ(DescribeFailedTransfer(result), row.said);
  }
  // Rounding happens once: 9949 ms gives 9.9 s, but 9950 ms would round to 10.0, so it switches to
  // whole seconds and prints 10 s. 15500 ms rounds half up to 16 s.
  const struct {
    long long ms;
    const char* said;
  } waits[] = {{0, "no answer in 0.0 s"}, {1234, "no answer in 1.2 s"}, {9949, "no answer in 9.9 s"},
               {9950, "no answer in 10 s"}, {15499, "no answer in 15 s"}, {15500, "no answer in 16 s"}};
  for (const auto& wait : waits) EXPECT_EQ(NoAnswerIn(std::chrono::milliseconds(wait.ms)), wait.said) << wait.ms;
}

}  // namespace
}  // namespace net
