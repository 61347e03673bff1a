// The one reader of JSON that comes from outside the process: server replies and their cached
// copies, the appended install block, option values, task files, IPC messages, the settings file,
// the layer's tables and peers. It reads in one pass whose cost grows with the text alone, whatever
// its shape, and bounds the text's size, its nesting (the recursive serialiser `dump` must not run
// out of stack later) and the values it holds (the document's memory). base/json_parse.h offers it
// to the layers above.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform {

struct JsonLimits {
  std::size_t max_bytes = 16 * 1024 * 1024;
  // Containers nested inside each other; a top-level object or array counts as 1.
  int max_depth = 128;
  // Values of every kind, containers included (object keys are not counted apart from their
  // values). The costliest value is an empty object as a member of an object: a node of the
  // object's ordered map and the empty member's own map, about 190 bytes of heap in all. A document
  // of nothing else at this bound (12.5 MB of text) takes 192 MiB, measured; so every document stays
  // within 224 MiB whatever its shape. No document we read comes near it.
  std::size_t max_values = 1024 * 1024;
};

// The parsed document, or none when the text is too large, nested too deeply, holds too many values,
// is not well-formed JSON (trailing text included) or not valid UTF-8; then `why`, when given, says
// which. Never throws (but std::bad_alloc).
std::optional<nlohmann::json> ParseJsonBounded(std::string_view text, const JsonLimits& limits = {},
                                               std::string* why = nullptr);

// The first key an object of a well-formed document gives twice, as the keys of the objects it is
// in joined by dots ("section.key"); none when no key is given twice. The parser keeps the last
// value without a word: readers that must take a text as written refuse it.
std::optional<std::string> FirstDuplicateKey(std::string_view text);

}  // namespace platform
