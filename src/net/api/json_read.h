// Reading the server's JSON records and writing ours. Readers throw JsonReadError with a text for
// the log; the API functions catch it, so nothing throws to their callers.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace net {

using nlohmann::json;

class JsonReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Compact text (no blanks), keys in byte order, raw UTF-8; throws json::type_error on a string
// that is not valid UTF-8.
inline std::string DumpCompact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::strict); }

// The member `key` of an object; throws when the value is not an object or lacks the key.
inline const json& RequiredField(const json& object, std::string_view key) {
  if (!object.is_object()) throw JsonReadError(fmt::format("cannot read key '{}' of a {}", key, object.type_name()));
  const auto it = object.find(key);
  if (it == object.end()) throw JsonReadError(fmt::format("key '{}' not found", key));
  return *it;
}

inline std::string ReadString(const json& value, std::string_view key) {
  if (!value.is_string()) throw JsonReadError(fmt::format("'{}' must be a string, not {}", key, value.type_name()));
  return value.get<std::string>();
}

// An integer field that the server may send as a signed, unsigned or floating number (cut towards
// zero), and with allow_bool also as a boolean. A value outside T, or a float that is not finite,
// is a reading error.
template <class T>
T ReadInteger(const json& value, std::string_view key, bool allow_bool = false) {
  static_assert(std::is_integral_v<T>);
  constexpr auto lo = std::numeric_limits<T>::min();
  constexpr auto hi = std::numeric_limits<T>::max();
  const auto out_of_range = [&] { return JsonReadError(fmt::format("'{}' is out of range: {}", key, value.dump())); };
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(hi)) throw out_of_range();
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (std::cmp_less(v, lo) || std::cmp_greater(v, hi)) throw out_of_range();
    return static_cast<T>(v);
  }
  if (value.is_number_float()) {
    const double v = std::trunc(value.get<double>());
    // hi + 1 is a power of two, so the bound is exact in a double.
    const double limit = static_cast<double>(hi / 2 + 1) * 2.0;
    if (!std::isfinite(v) || v < static_cast<double>(lo) || v >= limit) throw out_of_range();
    return static_cast<T>(v);
  }
  if (allow_bool && value.is_boolean()) return value.get<bool>() ? 1 : 0;
  throw JsonReadError(fmt::format("'{}' must be a number, not {}", key, value.type_name()));
}

// "code" equal to 0 as a number (integer, unsigned or 0.0); a string or any other value is not.
inline bool IsCodeZero(const json& reply) {
  if (!reply.is_object()) return false;
  const auto it = reply.find("code");
  return it != reply.end() && it->is_number() && *it == 0;
}

}  // namespace net
