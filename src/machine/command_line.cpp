#include "machine/command_line.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "base/text.h"

namespace machine {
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

// The Windows argument rules in reverse: inside double quotes, a run of backslashes is doubled only
// where it stands before a double quote (which gets one more backslash) or before the closing quote;
// elsewhere backslashes stand for themselves.
std::wstring QuoteByWindowsRules(std::wstring_view value) {
  if (value.empty()) return L"\"\" ";
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : value) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  out += L"\" ";
  return out;
}

}  // namespace

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  return ReplaceAllOf(text, from, to);
}

std::wstring ReplaceAll(std::wstring_view text, std::wstring_view from, std::wstring_view to) {
  return ReplaceAllOf(text, from, to);
}

std::wstring QuoteArgument(std::string_view value) { return QuoteByWindowsRules(base::Utf8ToWide(value)); }

std::wstring QuoteArgumentW(std::wstring_view value) { return QuoteByWindowsRules(value); }

std::wstring BuildCommandLine(const std::map<std::string, std::string>& options) {
  std::wstring line;
  for (const auto& [key, value] : options) {
    line += base::Utf8ToWide(fmt::format("--{} ", key));
    line += QuoteArgument(value);
  }
  return line;
}

std::wstring BuildCommandLineWForTesting(const std::map<std::wstring, std::wstring>& options) {
  std::wstring line;
  for (const auto& [key, value] : options) {
    line += fmt::format(L"--{} ", key);
    line += QuoteArgumentW(value);
  }
  return line;
}

}  // namespace machine
