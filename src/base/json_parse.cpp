#include "base/json_parse.h"

namespace base {

std::optional<nlohmann::json> ParseJsonBounded(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes) return std::nullopt;
  // The parser itself is iterative, so it walks any depth safely; the callback marks the document
  // once a container opens too deep and discards that container, so no deep value is ever built.
  bool too_deep = false;
  const auto check_depth = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if (event != nlohmann::json::parse_event_t::object_start && event != nlohmann::json::parse_event_t::array_start) {
      return true;
    }
    if (depth + 1 <= limits.max_depth) return true;
    too_deep = true;
    return false;
  };
  nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), check_depth, /*allow_exceptions=*/false);
  if (too_deep || doc.is_discarded()) return std::nullopt;
  return doc;
}

}  // namespace base
