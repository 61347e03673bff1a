// Base64 with the standard alphabet of RFC 4648, "=" padding and no line breaks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string Base64Encode(std::string_view bytes);
// None for a length that is not a multiple of 4, a byte outside the alphabet, or misplaced padding.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace base
