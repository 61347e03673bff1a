// libFuzzer target for the downloader's parsers of outside bytes, the first byte picking one:
// 'h' a reply's header lines (one a line, as libcurl hands them over) and the fields read from them,
// 'r' a Content-Range value, 'i' the index file kept beside a partial download. What a parser
// accepts must hold its own promises: a range in order, an index that writes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/teemo/download_index.h"
#include "engine/teemo/response_headers.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckRange(std::string_view value) {
  if (const auto told = teemo::ReadContentRange(value)) Check(told->first >= 0 && told->first <= told->last);
  if (const auto range = teemo::ParseContentRange(value)) {
    Check(range->first >= 0 && range->first <= range->last && (range->total == -1 || range->last < range->total));
  }
}

void Headers(std::string_view bytes) {
  teemo::ResponseHeaders headers;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    headers.AddLine(bytes.substr(0, end == std::string_view::npos ? bytes.size() : end + 1));
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
  }
  teemo::ValidatorOf(headers);
  teemo::AcceptsByteRanges(headers);
  if (const auto range = headers.Get("Content-Range")) CheckRange(*range);
}

void Index(std::string_view bytes) {
  const auto index = teemo::ParseDownloadIndex(bytes);
  if (!index) return;
  if (index->Consistent()) Check(index->ReceivedForTesting() >= 0 && index->ReceivedForTesting() <= index->size);
  const nlohmann::json written = *index;
  Check(teemo::ParseDownloadIndex(written.dump()) == index);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 'h': Headers(bytes); break;
    case 'r': CheckRange(bytes); break;
    case 'i': Index(bytes); break;
    default: break;
  }
  return 0;
}
