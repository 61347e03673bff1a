// The header fields of one HTTP response as libcurl hands them over line by line, and the pieces
// of them the downloader relies on: the validator and the Content-Range of a partial reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace teemo {

class ResponseHeaders {
 public:
  // One header line as received. A status line starts a new response (after a redirect or a
  // 100 Continue), so only the last response's fields are kept.
  void AddLine(std::string_view line);
  // The first field of that name (without regard to case), trimmed; none when absent.
  std::optional<std::string> Get(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// What tells one version of the file from another: a strong ETag, else Last-Modified, else empty.
// A weak ETag cannot guard a range (If-Range needs a strong one).
std::string ValidatorOf(const ResponseHeaders& headers);

// "Accept-Ranges" naming bytes.
bool AcceptsByteRanges(const ResponseHeaders& headers);

struct ContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;    // inclusive
  std::int64_t total = -1;  // -1: "*", the size is not told
};
// "bytes first-last/total" with first <= last, the total as told even where it is not above last
// (a server that contradicts itself: the caller decides what that means); none for anything else.
std::optional<ContentRange> ReadContentRange(std::string_view value);
// As ReadContentRange, and last < total where the total is told.
std::optional<ContentRange> ParseContentRange(std::string_view value);

}  // namespace teemo
