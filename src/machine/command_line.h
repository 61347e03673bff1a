// Command lines that the installer hands to the product's programs: "--key "value" " per entry of an
// ordered map, in key order.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace base {

// Copy of `text` with every occurrence of `from` (never empty) replaced by `to`; the search goes on
// after each inserted replacement, so inserted text is never searched again.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);
std::wstring ReplaceAll(std::wstring_view text, std::wstring_view from, std::wstring_view to);

// The value in double quotes followed by a blank, every backslash doubled and every double quote
// escaped with a backslash; an empty value gives "" and a blank. The narrow form takes UTF-8.
std::wstring QuoteArgument(std::string_view value);
std::wstring QuoteArgumentW(std::wstring_view value);

// "--key "value" " for every entry in key order; an empty map gives an empty text.
std::wstring BuildCommandLine(const std::map<std::string, std::string>& options);
std::wstring BuildCommandLineW(const std::map<std::wstring, std::wstring>& options);

// The value QuoteArgument was given, from the argument that the Windows argument rules split out of
// its quoted form. Those rules keep a doubled backslash doubled unless it stands before a double
// quote, so a reader of our own command lines (a newer installer) halves the backslash runs that are
// not followed by a double quote and do not end the argument.
std::wstring ReadBackQuotedArgument(std::wstring_view argument);

}  // namespace base
