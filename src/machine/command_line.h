// Command lines that the installer hands to the product's programs: "--key "value" " per entry of an
// ordered map, in key order.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace machine {

// Copy of `text` with every occurrence of `from` (never empty) replaced by `to`; the search goes on
// after each inserted replacement, so inserted text is never searched again.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);
std::wstring ReplaceAll(std::wstring_view text, std::wstring_view from, std::wstring_view to);

// The value in double quotes followed by a blank, quoted so that the Windows argument rules give
// back exactly the value: a double quote gets a backslash, and the backslashes before it or before
// the closing quote are doubled; an empty value gives "" and a blank. The narrow form takes UTF-8.
std::wstring QuoteArgument(std::string_view value);
std::wstring QuoteArgumentW(std::wstring_view value);

// "--key "value" " for every entry in key order; an empty map gives an empty text.
std::wstring BuildCommandLine(const std::map<std::string, std::string>& options);
std::wstring BuildCommandLineWForTesting(const std::map<std::wstring, std::wstring>& options);

}  // namespace machine
