#include "app/option_parser.h"

#include <charconv>

#include "base/text.h"

namespace app {

void OptionParser::Add(std::string name, Type type) { types_[std::move(name)] = type; }

std::optional<OptionParser::Value> OptionParser::Convert(Type type, const std::wstring& text) {
  if (type == Type::kText) return Value(text);
  const std::string narrow = base::WideToUtf8(text);
  const char* begin = narrow.data();
  const char* end = begin + narrow.size();
  if (type == Type::kInt) {
    std::int32_t v = 0;
    const auto [ptr, ec] = std::from_chars(begin, end, v);
    if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
    return Value(v);
  }
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, v);
  if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
  return Value(v);
}

bool OptionParser::Parse(const std::vector<std::wstring>& args) {
  bool clean = true;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::wstring& arg = args[i];
    if (arg.size() < 3 || arg.compare(0, 2, L"--") != 0) {
      clean = false;
      continue;
    }
    const auto eq = arg.find(L'=');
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
      text = args[++i];
    }
    const auto value = text ? Convert(type->second, *text) : std::nullopt;
    if (!value) {
      clean = false;
      continue;
    }
    values_.insert_or_assign(name, *value);
  }
  return clean;
}

bool OptionParser::Given(std::string_view name) const { return values_.find(name) != values_.end(); }

std::optional<std::int32_t> OptionParser::GetInt(std::string_view name) const {
  const auto it = values_.find(name);
  if (it == values_.end() || !std::holds_alternative<std::int32_t>(it->second)) return std::nullopt;
  return std::get<std::int32_t>(it->second);
}

std::optional<std::uint64_t> OptionParser::GetUint64(std::string_view name) const {
  const auto it = values_.find(name);
  if (it == values_.end() || !std::holds_alternative<std::uint64_t>(it->second)) return std::nullopt;
  return std::get<std::uint64_t>(it->second);
}

std::optional<std::wstring> OptionParser::GetText(std::string_view name) const {
  const auto it = values_.find(name);
  if (it == values_.end() || !std::holds_alternative<std::wstring>(it->second)) return std::nullopt;
  return std::get<std::wstring>(it->second);
}

}  // namespace app
