// The one entry point for JSON that comes from outside the process: server replies, the appended
// install block, option values, task files, IPC messages. Bounds on size and nesting keep a hostile
// document from exhausting memory or, later, the stack of the recursive serialiser (`dump`).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json_integer.h"

namespace base {

struct JsonLimits {
  std::size_t max_bytes = 16 * 1024 * 1024;
  // Containers nested inside each other; a top-level object or array counts as 1.
  int max_depth = 128;
};

// The parsed document, or none when the text is too large, nested too deeply, not well-formed JSON
// (trailing text included) or not valid UTF-8. Never throws.
std::optional<nlohmann::json> ParseJsonBounded(std::string_view text, const JsonLimits& limits = {});

// Integers of such a document: never get<int>() and its kin, which convert a float such as 1e19
// unchecked. JsonInteger gives none, ReadJsonInteger throws a json type error, for anything that
// is no whole number inside the type.
using platform::JsonInteger;
using platform::ReadJsonInteger;

}  // namespace base
