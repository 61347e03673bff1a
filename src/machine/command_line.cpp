#include "machine/command_line.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "base/text.h"

namespace base {
namespace {

template <class Char>
std::basic_string<Char> ReplaceAllOf(std::basic_string_view<Char> text, std::basic_string_view<Char> from,
                                     std::basic_string_view<Char> to) {
  std::basic_string<Char> out(text);
  if (from.empty()) return out;
  for (size_t pos = out.find(from); pos != out.npos; pos = out.find(from, pos + to.size())) {
    out.replace(pos, from.size(), to);
  }
  return out;
}

}  // namespace

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  return ReplaceAllOf(text, from, to);
}

std::wstring ReplaceAll(std::wstring_view text, std::wstring_view from, std::wstring_view to) {
  return ReplaceAllOf(text, from, to);
}

std::wstring QuoteArgument(std::string_view value) {
  if (value.empty()) return L"\"\" ";
  const std::string escaped = ReplaceAll(ReplaceAll(value, "\\", "\\\\"), "\"", "\\\"");
  return Utf8ToWide(fmt::format("\"{}\" ", escaped));
}

std::wstring QuoteArgumentW(std::wstring_view value) {
  if (value.empty()) return L"\"\" ";
  const std::wstring escaped = ReplaceAll(ReplaceAll(value, L"\\", L"\\\\"), L"\"", L"\\\"");
  return fmt::format(L"\"{}\" ", escaped);
}

std::wstring BuildCommandLine(const std::map<std::string, std::string>& options) {
  std::wstring line;
  for (const auto& [key, value] : options) {
    line += Utf8ToWide(fmt::format("--{} ", key));
    line += QuoteArgument(value);
  }
  return line;
}

std::wstring BuildCommandLineW(const std::map<std::wstring, std::wstring>& options) {
  std::wstring line;
  for (const auto& [key, value] : options) {
    line += fmt::format(L"--{} ", key);
    line += QuoteArgumentW(value);
  }
  return line;
}

std::wstring ReadBackQuotedArgument(std::wstring_view argument) {
  std::wstring out;
  size_t i = 0;
  while (i < argument.size()) {
    if (argument[i] != L'\\') {
      out += argument[i++];
      continue;
    }
    size_t run = 0;
    while (i < argument.size() && argument[i] == L'\\') {
      ++run;
      ++i;
    }
    const bool kept = i == argument.size() || argument[i] == L'"';
    out.append(kept ? run : (run + 1) / 2, L'\\');
  }
  return out;
}

}  // namespace base
