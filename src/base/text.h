// Text helpers every part of the installer uses. Stateless; nothing here throws or logs.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// UTF-8 <-> wide text; ill-formed UTF-8 becomes U+FFFD. Empty input gives empty output.
std::wstring Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);
// Wide text in the system ANSI code page (a setting of the machine profile).
std::string WideToAnsi(std::wstring_view wide);

// Two characters per byte from "0123456789ABCDEF", high nibble first.
std::string HexUpper(std::string_view bytes);

// Equal but for the case of ASCII letters ("a3f0" and "A3F0": digests as different servers and
// tools write them, file system names).
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// Letters, digits and "-._~" are kept; every other byte becomes %XX (upper-case hex).
std::string UrlEncode(std::string_view bytes);

// Text from outside (a reply body) as a log line or an event parameter carries it: at most the
// first 2 KiB, then, when it was longer, a mark naming the whole length.
inline constexpr size_t kLoggedBodyBytes = 2048;
std::string CutForLog(std::string_view text);

// Text from outside as one line of a log or a terminal: every control character (0x00-0x1F, 0x7F)
// becomes '?', so it can neither end the line nor forge another.
void ReplaceControlCharacters(std::span<char> text);

// Appends `text` as the inside of a JSON string: quote, backslash and the control characters
// escaped (the short forms where JSON has them, else \u00XX with the hex digits in the case asked).
enum class HexCase { kLower, kUpper };
void AppendJsonEscaped(std::string& out, std::string_view text, HexCase hex_case);

// A new random GUID as 36 upper-case characters without braces.
std::string NewGuidString();

// Splits at every occurrence of a non-empty separator, keeping empty fields; empty input gives
// an empty list.
std::vector<std::wstring> SplitString(std::wstring_view text, std::wstring_view separator);

// Dotted versions compared part by part over the first version's parts: 1, 0 or -1. A part with no
// leading digits (or out of range) is absent and loses to a present one; a part the second version
// lacks counts as 0.
int CompareVersion(std::wstring_view first, std::wstring_view second);

// Exactly four dot-separated numbers of ASCII digits ("5.0.1.1042"): the only version text that may
// become a folder name.
bool IsFourNumberVersion(std::wstring_view text);

}  // namespace base
