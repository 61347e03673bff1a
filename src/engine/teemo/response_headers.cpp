/*
 * Header lines become trimmed name/value pairs, holding only the last response's, and the
 * validator, byte-range support and Content-Range are read from them. Get scans the pairs in
 * arrival order and returns the first match, ignoring case. ReadContentRange checks the unit and
 * the "first-last/total" shape; ParseContentRange adds that last lies below a told total.
 */
#include "engine/teemo/response_headers.h"

#include <charconv>

#include "base/text.h"

namespace teemo {
namespace {

std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Text must start with a digit, which rejects signs and blanks before from_chars. All of it must
// be consumed and fit int64, so "10x" and "9223372036854775808" fail.
bool ParseNumber(std::string_view text, std::int64_t& value) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

void ResponseHeaders::AddLine(std::string_view line) {
  // A status line clears the earlier fields, so after a redirect only the final response's fields
  // remain.
  if (line.rfind("HTTP/", 0) == 0) {
    fields_.clear();
    return;
  }
  const size_t colon = line.find(':');
  // Lines with no colon, such as the blank line closing a response, are dropped.
  if (colon == std::string_view::npos) return;
  fields_.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
}

std::optional<std::string> ResponseHeaders::Get(std::string_view name) const {
  for (const auto& [field, value] : fields_)
    if (base::EqualsIgnoringAsciiCase(field, name)) return value;
  return std::nullopt;
}

std::string ValidatorOf(const ResponseHeaders& headers) {
  // A tag starting "W/" is skipped, so Last-Modified is used instead.
  if (const auto etag = headers.Get("ETag"); etag && !etag->empty() && etag->rfind("W/", 0) != 0) return *etag;
  if (const auto modified = headers.Get("Last-Modified"); modified && !modified->empty()) return *modified;
  return {};
}

bool AcceptsByteRanges(const ResponseHeaders& headers) {
  const auto value = headers.Get("Accept-Ranges");
  return value && base::EqualsIgnoringAsciiCase(*value, "bytes");
}

std::optional<ContentRange> ReadContentRange(std::string_view value) {
  value = Trim(value);
  if (value.size() < 6 || !base::EqualsIgnoringAsciiCase(value.substr(0, 6), "bytes ")) return std::nullopt;
  value = Trim(value.substr(6));
  const size_t dash = value.find('-'), slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  ContentRange range;
  if (!ParseNumber(value.substr(0, dash), range.first) || !ParseNumber(value.substr(dash + 1, slash - dash - 1), range.last) ||
      range.last < range.first)
    return std::nullopt;
  const std::string_view total = value.substr(slash + 1);
  // "*" keeps total at -1.
  if (total != "*" && !ParseNumber(total, range.total)) return std::nullopt;
  return range;
}

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  const std::optional<ContentRange> range = ReadContentRange(value);
  // "bytes 0-10/10" reads total 10 with last 10, so it is rejected here.
  if (range && range->total != -1 && range->total <= range->last) return std::nullopt;
  return range;
}

}  // namespace teemo
