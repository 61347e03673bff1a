/*
 * Saves and restores the progress of a download split into segments. DownloadIndex holds the url,
 * size, validator and, for each byte range, how many bytes have arrived. to_json writes it out and
 * ParseDownloadIndex reads it back, giving nullopt for malformed input. PlanSegments builds the
 * byte ranges, and Consistent checks that an index covers [0, size) without gaps.
 */
#include "engine/teemo/download_index.h"

#include <algorithm>

#include "base/json_parse.h"

namespace teemo {

bool DownloadIndex::Consistent() const {
  // The segments must start at 0 and end exactly at size.
  if (size <= 0 || segments.empty() || segments.front().start != 0 || segments.back().end != size) return false;
  std::int64_t next = 0;
  for (const SegmentProgress& s : segments) {
    // Each segment must begin where the previous one ended, be non-empty, and have received
    // between zero and its own length.
    if (s.start != next || s.end <= s.start || s.received < 0 || s.received > s.end - s.start) return false;
    next = s.end;
  }
  return true;
}

std::int64_t DownloadIndex::ReceivedForTesting() const {
  std::int64_t sum = 0;
  for (const SegmentProgress& s : segments) sum += s.received;
  return sum;
}

void to_json(nlohmann::json& j, const DownloadIndex& index) {
  nlohmann::json segments = nlohmann::json::array();
  for (const SegmentProgress& s : index.segments)
    segments.push_back({{"start", s.start}, {"end", s.end}, {"received", s.received}});
  j = {{"url", index.url}, {"size", index.size}, {"validator", index.validator}, {"segments", std::move(segments)}};
}

std::optional<DownloadIndex> ParseDownloadIndex(std::string_view text) {
  // If parsing fails, the value becomes null, which the object check rejects.
  const nlohmann::json j = base::ParseJsonBounded(text).value_or(nullptr);
  if (!j.is_object()) return std::nullopt;
  try {
    DownloadIndex index;
    index.url = j.at("url").get<std::string>();
    index.size = base::ReadJsonInteger<std::int64_t>(j.at("size"));
    index.validator = j.at("validator").get<std::string>();
    const nlohmann::json& segments = j.at("segments");
    if (!segments.is_array()) return std::nullopt;
    for (const nlohmann::json& s : segments)
      index.segments.push_back({base::ReadJsonInteger<std::int64_t>(s.at("start")),
                                base::ReadJsonInteger<std::int64_t>(s.at("end")),
                                base::ReadJsonInteger<std::int64_t>(s.at("received"))});
    return index;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::vector<SegmentProgress> PlanSegments(std::int64_t size, int count, std::int64_t min_bytes) {
  // With size 10, count 4 and min_bytes 3: most is 3, so n is 3 and step is 3, giving [0,3), [3,6)
  // and [6,10). The last segment takes the remainder.
  const std::int64_t most = std::max<std::int64_t>(1, size / std::max<std::int64_t>(1, min_bytes));
  const std::int64_t n = std::clamp<std::int64_t>(count, 1, most);
  std::vector<SegmentProgress> plan;
  const std::int64_t step = size / n;
  for (std::int64_t i = 0; i < n; ++i) plan.push_back({i * step, i + 1 == n ? size : (i + 1) * step, 0});
  return plan;
}

std::wstring IndexPathFor(std::wstring_view target) { return std::wstring(target) + L".efdindex"; }
std::wstring PartialPathFor(std::wstring_view target) { return std::wstring(target) + L".efdpart"; }

}  // namespace teemo
