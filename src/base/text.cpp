/*
 * Stateless text helpers: encoding wrappers over the platform conversions, hex, JSON and URL
 * escaping, cutting and cleaning text for logs, random GUID text, splitting and dotted-version
 * checks. CompareVersion builds on SplitString and VersionPart; the other functions stand alone.
 */
#include "base/text.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cwchar>
#include <optional>

#include "platform/text.h"

namespace base {

std::wstring Utf8ToWide(std::string_view utf8) { return platform::MultiByteToWide(platform::kCodePageUtf8, utf8); }

std::string WideToUtf8(std::wstring_view wide) { return platform::WideToMultiByte(platform::kCodePageUtf8, wide); }

std::string WideToAnsi(std::wstring_view wide) { return platform::WideToMultiByte(platform::kCodePageAnsi, wide); }

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // Only A to Z are folded; bytes above 0x7F must match exactly.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string HexUpper(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // Byte 0xA5 becomes "A5", high nibble first.
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0F];
  }
  return out;
}

void AppendJsonEscaped(std::string& out, std::string_view text, HexCase hex_case) {
  const char* hex = hex_case == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += hex[(c >> 4) & 0xF];
          out += hex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
}

void ReplaceControlCharacters(std::span<char> text) {
  for (char& c : text) {
    // DEL is replaced too; bytes above it are left.
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') c = '?';
  }
}

std::string CutForLog(std::string_view text) {
  if (text.size() <= kLoggedBodyBytes) return std::string(text);
  // A 3000-byte body gives its first 2048 bytes followed by "...(cut, 3000 bytes)".
  return std::string(text.substr(0, kLoggedBodyBytes)) + "...(cut, " + std::to_string(text.size()) + " bytes)";
}

std::string UrlEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    // Only unreserved characters pass: a space gives "%20" and "/" gives "%2F".
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0F]);
    }
  }
  return out;
}

std::string NewGuidString() {
  unsigned char b[16] = {};
  size_t filled = 0;
  while (filled < sizeof b) {
    // getrandom may return fewer bytes than asked, so the loop keeps filling from where it
    // stopped; an interrupted call is retried.
    const ssize_t got = getrandom(b + filled, sizeof b - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;  // stays partly zero, as a failed GUID call leaves it
    }
    filled += static_cast<size_t>(got);
  }
  b[7] = static_cast<unsigned char>((b[7] & 0x0F) | 0x40);  // version 4 (Data3 is little-endian)
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // The first three fields are read little-endian, so bytes 00 11 22 33 print as 33221100.
  const std::uint32_t data1 = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  const unsigned data2 = b[4] | (b[5] << 8);
  const unsigned data3 = b[6] | (b[7] << 8);
  // Data1-Data2-Data3 as numbers, then the last eight bytes in order: 8-4-4-4-12 upper-case digits.
  // Written digit by digit: every analytics event takes one.
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Starting as all dashes leaves them at positions 8, 13, 18 and 23, which put never writes.
  std::string text(36, '-');
  const auto put = [&text](size_t at, std::uint32_t value, int digits) {
    // put writes from the field's last digit backwards, taking the lowest nibble each time: put(9,
    // 0xAB, 4) gives "00AB".
    for (int d = digits - 1; d >= 0; --d, value >>= 4) text[at + static_cast<size_t>(d)] = kHex[value & 0x0F];
  };
  put(0, data1, 8);
  put(9, data2, 4);
  put(14, data3, 4);
  put(19, b[8], 2);
  put(21, b[9], 2);
  for (size_t k = 0; k < 6; ++k) put(24 + 2 * k, b[10 + k], 2);
  return text;
}

std::vector<std::wstring> SplitString(std::wstring_view text, std::wstring_view separator) {
  std::vector<std::wstring> parts;
  // An empty separator returns the whole text as one part; empty text gives no parts.
  if (text.empty() || separator.empty()) {
    if (!text.empty()) parts.emplace_back(text);
    return parts;
  }
  size_t start = 0;
  for (;;) {
    const size_t pos = text.find(separator, start);
    if (pos == std::wstring_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, pos - start));
    // Empty fields are kept: "1..2" split at "." gives "1", "" and "2", and a trailing separator
    // gives a trailing empty field.
    start = pos + separator.size();
  }
}

namespace {
// A standard base-10 conversion (leading blanks skipped, the rest after the digits ignored);
// none when there are no digits or the number is out of range.
std::optional<std::uint64_t> VersionPart(const std::wstring& part) {
  const wchar_t* begin = part.c_str();
  wchar_t* end = nullptr;
  errno = 0;
  const unsigned long long value = std::wcstoull(begin, &end, 10);
  // Clearing errno before the call makes ERANGE here come from this conversion alone.
  if (end == begin || errno == ERANGE) return std::nullopt;
  return value;
}
}  // namespace

int CompareVersion(std::wstring_view first, std::wstring_view second) {
  const auto a = SplitString(first, L".");
  const auto b = SplitString(second, L".");
  // Only the first version's parts are walked: "1.2" against "1.2.5" is 0, while "1.2.5" against
  // "1.2" is 1; "1.10" against "1.9" is 1, since parts compare as numbers.
  for (size_t i = 0; i < a.size(); ++i) {
    const auto x = VersionPart(a[i]);
    const auto y = i < b.size() ? VersionPart(b[i]) : std::optional<std::uint64_t>(0);
    if (x && y) {
      if (*x != *y) return *x > *y ? 1 : -1;
    } else if (x || y) {
      return x ? 1 : -1;
    }
  }
  return 0;
}

bool IsFourNumberVersion(std::wstring_view text) {
  int parts = 0;
  std::size_t digits = 0;
  for (const wchar_t c : text) {
    if (c >= L'0' && c <= L'9') {
      ++digits;
    } else if (c == L'.' && digits > 0 && parts < 3) {
      ++parts;
      digits = 0;
    } else {
      return false;
    }
  }
  // Three dots and digits after the last: "5.0.1.1042" passes, "1.2.3" and "1.2.3." do not.
  return parts == 3 && digits > 0;
}

}  // namespace base
