/*
 * Implements OptionParser. Add registers names with a type. Parse walks the arguments once,
 * storing converted values in values_ and conversion failures in refused_. The getters return a
 * value only when its stored type matches the one asked for. Add has to come before Parse, because
 * names missing from types_ are skipped.
 */
#include "app/option_parser.h"

#include <charconv>

#include "base/text.h"

namespace app {

// Adding a name again replaces its type.
void OptionParser::Add(std::string name, Type type) { types_[std::move(name)] = type; }

std::optional<OptionParser::Value> OptionParser::Convert(Type type, const std::wstring& text) {
  Value value;
  value.type = type;
  // Text is taken as it stands, empty text included.
  if (type == Type::kText) {
    value.text = text;
    return value;
  }
  // from_chars works on narrow characters, so the text is converted to UTF-8 first.
  const std::string narrow = base::WideToUtf8(text);
  const char* begin = narrow.data();
  const char* end = begin + narrow.size();
  if (type == Type::kInt) {
    const auto [ptr, ec] = std::from_chars(begin, end, value.int_value);
    // The whole text must be consumed and not empty. "3x" stops early, "" is empty, and 4294967296
    // is out of range.
    if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
    return value;
  }
  // Any type other than kInt and kText parses as unsigned 64-bit. from_chars takes no minus sign
  // for an unsigned type, so "-1" fails.
  const auto [ptr, ec] = std::from_chars(begin, end, value.uint64_value);
  if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
  return value;
}

bool OptionParser::Parse(const std::vector<std::wstring>& args) {
  bool clean = true;
  // Index 0 is the program path and is skipped.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::wstring& arg = args[i];
    // Anything under three characters or without the "--" prefix, such as "loose", is skipped but
    // makes the result false.
    if (arg.size() < 3 || arg.compare(0, 2, L"--") != 0) {
      clean = false;
      continue;
    }
    const auto eq = arg.find(L'=');
    // The name runs up to the first "=", so "--app-id=a=b" gives name app-id and value a=b.
    const std::string name = base::WideToUtf8(arg.substr(2, eq == std::wstring::npos ? std::wstring::npos : eq - 2));
    const auto type = types_.find(name);
    if (type == types_.end()) {
      clean = false;
      continue;
    }
    std::optional<std::wstring> text;
    if (eq != std::wstring::npos) {
      text = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      // Without "=", the next argument is consumed even if it starts with "--". So "--from --mode
      // -7" gives from the text "--mode", and -7 is left loose.
      text = args[++i];
    }
    const auto value = text ? Convert(type->second, *text) : std::nullopt;
    if (!value) {
      const char* expected = !text                       ? "a value"
                             : type->second == Type::kInt ? "a 32-bit whole number"
                                                          : "an unsigned 64-bit whole number";
      refused_.push_back("--" + name + (text ? "=" + base::WideToUtf8(*text) : std::string()) + ": " + expected +
                         " expected");
      clean = false;
      continue;
    }
    // A later occurrence overwrites an earlier one. A later one that fails leaves the earlier
    // value in place.
    values_.insert_or_assign(name, *value);
  }
  return clean;
}

bool OptionParser::Given(std::string_view name) const { return values_.find(name) != values_.end(); }

const OptionParser::Value* OptionParser::Find(std::string_view name, Type type) const {
  const auto it = values_.find(name);
  // A value stored under another type counts as absent rather than being converted.
  return it == values_.end() || it->second.type != type ? nullptr : &it->second;
}

std::optional<std::int32_t> OptionParser::GetInt(std::string_view name) const {
  const Value* value = Find(name, Type::kInt);
  return value ? std::optional<std::int32_t>(value->int_value) : std::nullopt;
}

std::optional<std::uint64_t> OptionParser::GetUint64(std::string_view name) const {
  const Value* value = Find(name, Type::kUint64);
  return value ? std::optional<std::uint64_t>(value->uint64_value) : std::nullopt;
}

std::optional<std::wstring> OptionParser::GetText(std::string_view name) const {
  const Value* value = Find(name, Type::kText);
  return value ? std::optional<std::wstring>(value->text) : std::nullopt;
}

}  // namespace app
