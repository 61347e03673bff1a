/*
 * Parses JSON text under limits on bytes, nesting depth and value count, and separately finds the
 * first key repeated within one object. ParseJsonBounded rejects oversized text before parsing,
 * then drives the library's SAX parser into BoundedBuilder, which forwards each event to the
 * library's DOM builder only after its counters allow it. FirstDuplicateKey drives
 * DuplicateKeyFinder, which keeps one key set per open object or array and stops at the first
 * repeat.
 */
#include "platform/json_bounded.h"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace {

using nlohmann::json;

// The library's own document builder behind a gate that counts depth and values as they come and
// stops the parse at the first one past its bound, so nothing past it is ever built. (The library's
// callback parser, the other way to watch a parse, scans the whole parent container after every
// member it closes: quadratic in a container's members.)
class BoundedBuilder {
 public:
  // The false passed to the DOM builder turns off its exceptions; a parse error reaches
  // parse_error instead.
  BoundedBuilder(json& root, const JsonLimits& limits, std::string& why) : dom_(root, false), limits_(limits), why_(why) {}

  bool null() { return Value() && dom_.null(); }
  bool boolean(bool value) { return Value() && dom_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return Value() && dom_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return Value() && dom_.number_unsigned(value); }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return Value() && dom_.number_float(value, text);
  }
  bool string(json::string_t& value) { return Value() && dom_.string(value); }
  bool binary(json::binary_t& value) { return Value() && dom_.binary(value); }
  bool start_object(std::size_t size) { return Open() && dom_.start_object(size); }
  // Keys are not counted: only values and containers use up max_values.
  bool key(json::string_t& name) { return dom_.key(name); }
  // Every start_object or start_array that got this far raised depth_, so the closing event lowers
  // it back.
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return Open() && dom_.start_array(size); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token, const json::exception& error) {
    why_ = error.what();
    return dom_.parse_error(position, token, error);
  }

 private:
  // A container counts as a value too, so "[1,2]" uses three of max_values.
  bool Value() {
    if (++values_ <= limits_.max_values) return true;
    why_ = "more than " + std::to_string(limits_.max_values) + " values";
    return false;
  }
  // With max_depth 2, "[[[" fails on its third start_array: depth_ becomes 3.
  bool Open() {
    if (!Value()) return false;
    if (++depth_ <= limits_.max_depth) return true;
    why_ = "nested deeper than " + std::to_string(limits_.max_depth);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  const JsonLimits& limits_;
  std::string& why_;
  int depth_ = 0;
  std::size_t values_ = 0;
};

// Finds the first key an object gives twice (FirstDuplicateKey).
class DuplicateKeyFinder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> duplicate;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    levels_.push_back({});
    return true;
  }
  // Only called inside an object, so levels_ is never empty here. On a repeat the path joins the
  // current key of each open object, arrays skipped: {"x":[{"k":1,"k":2}]} gives "x.k".
  bool key(string_t& name) override {
    Level& level = levels_.back();
    level.current = name;
    if (level.keys.insert(name).second) return true;
    for (const Level& open : levels_) {
      if (open.object) duplicate = (duplicate ? *duplicate + "." : "") + open.current;
    }
    // Returning false ends the parse at the first repeat.
    return false;
  }
  bool end_object() override {
    levels_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    levels_.push_back({.object = false});
    return true;
  }
  bool end_array() override {
    levels_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Level {
    bool object = true;
    std::set<std::string, std::less<>> keys;
    std::string current;
  };
  std::vector<Level> levels_;
};

}  // namespace

std::optional<nlohmann::json> ParseJsonBounded(std::string_view text, const JsonLimits& limits, std::string* why) {
  std::string reason;
  if (text.size() > limits.max_bytes) {
    reason = "larger than " + std::to_string(limits.max_bytes) + " bytes";
  } else {
    json doc;
    BoundedBuilder builder(doc, limits, reason);
    // sax_parse is false when the text is malformed, when strict finds text after the value, or
    // when a gate returned false; reason.empty() also catches a bound being passed on the last
    // event.
    if (json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, /*strict=*/true) &&
        reason.empty()) {
      return doc;
    }
  }
  // `why` is written only on failure, and only when the caller passed one.
  if (why) *why = std::move(reason);
  return std::nullopt;
}

std::optional<std::string> FirstDuplicateKey(std::string_view text) {
  DuplicateKeyFinder finder;
  // The parse result is ignored: for malformed text, a duplicate seen before the error is still
  // returned, and none otherwise.
  nlohmann::json::sax_parse(text.begin(), text.end(), &finder, nlohmann::json::input_format_t::json, /*strict=*/true);
  return finder.duplicate;
}

}  // namespace platform
