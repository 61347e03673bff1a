// Whole numbers out of JSON that comes from files or other processes. nlohmann's get<int>() on a
// floating value converts it unchecked (1e19 into a long is undefined behaviour) and wraps a negative
// integer into an unsigned type, so every integer of outside JSON is read here instead: the value
// must be an integer, or a float without a fraction, inside the target type. The layer's own
// readers use it directly; the rest reach it through base/json_parse.h beside the bounded parser.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace platform {

// The value as T, or none when it is no whole number inside T (a fraction, a string, a boolean,
// 1e19 for a 64-bit signed integer, -1 for an unsigned one).
template <class T>
std::optional<T> JsonInteger(const nlohmann::json& value) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (std::in_range<T>(v)) return static_cast<T>(v);
  } else if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (std::in_range<T>(v)) return static_cast<T>(v);
  } else if (value.is_number_float()) {
    const double v = value.get<double>();
    // The lowest value and the highest plus one are powers of two (or zero): exact in a double.
    const double below = static_cast<double>(std::numeric_limits<T>::min());
    const double above = (static_cast<double>(std::numeric_limits<T>::max() / 2) + 1.0) * 2.0;
    if (std::isfinite(v) && std::trunc(v) == v && v >= below && v < above) return static_cast<T>(v);
  }
  return std::nullopt;
}

// The same for readers that treat any unexpected value as a malformed document: throws
// nlohmann::json::type_error when the value is no whole number inside T.
template <class T>
T ReadJsonInteger(const nlohmann::json& value) {
  if (const auto v = JsonInteger<T>(value)) return *v;
  throw nlohmann::json::type_error::create(302, "a whole number in range expected, got " + value.dump(), &value);
}

// The member `key` of an object as ReadJsonInteger reads it, or `fallback` when there is none
// (what j.value(key, fallback) does for other types).
template <class T>
T ReadJsonInteger(const nlohmann::json& object, std::string_view key, T fallback) {
  const auto it = object.find(key);
  return it == object.end() ? fallback : ReadJsonInteger<T>(*it);
}

}  // namespace platform
