// The index file kept beside a partial download (the target name plus ".efdindex"): the URL, the
// file's size and validator, and how far each segment has got. It only ever describes bytes that
// were already written, so a download killed at any moment resumes from it without a hole (what a
// power cut took, the caller's MD5 check of the whole file finds).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace teemo {

struct SegmentProgress {
  std::int64_t start = 0;     // first byte of the segment
  std::int64_t end = 0;       // one past its last byte
  std::int64_t received = 0;  // bytes on the disk from start on
  bool operator==(const SegmentProgress&) const = default;
};

struct DownloadIndex {
  std::string url;
  std::int64_t size = 0;
  std::string validator;
  std::vector<SegmentProgress> segments;
  bool operator==(const DownloadIndex&) const = default;

  // Whether the segments lie in order, one after the other, from 0 to size, each with no more
  // received than it holds. An index that fails this is not used.
  bool Consistent() const;
  std::int64_t ReceivedForTesting() const;
};

void to_json(nlohmann::json& j, const DownloadIndex& index);
// None when the text is not an index of this form.
std::optional<DownloadIndex> ParseDownloadIndex(std::string_view text);

// Splits [0, size) into at most `count` segments of at least `min_bytes` each (one for a smaller
// file); the last takes the remainder.
std::vector<SegmentProgress> PlanSegments(std::int64_t size, int count, std::int64_t min_bytes);

// Windows path of the index beside a target.
std::wstring IndexPathFor(std::wstring_view target);
// Windows path of the partial file that becomes the target once complete.
std::wstring PartialPathFor(std::wstring_view target);

}  // namespace teemo
