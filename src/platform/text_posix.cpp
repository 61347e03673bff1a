/*
 * Converts between wide strings and byte encodings. UTF-8 is decoded and encoded here by hand. Any
 * other code page goes through iconv by way of UTF-8, so every decode ends in the same UTF-8
 * decoder and the same replacement rules. Code page 0 is first resolved to the setting. A separate
 * pair maps code points to and from UTF-16LE bytes with surrogate pairs.
 */
#include "platform/text.h"

#include <iconv.h>

#include <cerrno>
#include <string>

#include "platform/settings.h"

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::wstring DecodeUtf8(std::string_view in) {
  std::wstring out;
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<wchar_t>(c));
      ++i;
      continue;
    }
    int need = 0;
    char32_t cp = 0;
    // Only the first continuation byte is narrowed: after E0 it must be A0..BF (no overlong
    // three-byte form), after ED 80..9F (no surrogates), after F0 90..BF (no overlong four-byte
    // form), after F4 80..8F (nothing above U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1; cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2; cp = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3; cp = c & 0x07;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out.push_back(static_cast<wchar_t>(kReplacement));
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= n) { ok = false; break; }
      const unsigned char cc = p[j];
      const bool in_range = k == 0 ? (cc >= lo && cc <= hi) : IsContinuation(cc);
      if (!in_range) { ok = false; break; }
      cp = (cp << 6) | (cc & 0x3F);
    }
    // j stops at the first byte that does not fit, which is left for the next round. For E2 82 78,
    // j ends on 78, so E2 82 give one U+FFFD and 78 decodes as 'x'. For ED A0 80, A0 is above hi,
    // so only ED is replaced, and A0 and 80 each take the lone-byte path: three replacements.
    if (!ok) {
      // The maximal subpart [i, j) is replaced by one U+FFFD.
      out.push_back(static_cast<wchar_t>(kReplacement));
      i = j;
      continue;
    }
    out.push_back(static_cast<wchar_t>(cp));
    i = j;
  }
  return out;
}

std::string EncodeUtf8(std::wstring_view in) {
  std::string out;
  out.reserve(in.size());
  for (wchar_t wc : in) {
    char32_t cp = static_cast<char32_t>(wc);
    // Surrogates and values above U+10FFFF are written as U+FFFD's three bytes. Example: U+00E9 is
    // below 0x800, giving C0|0x03 = C3 and 80|0x29 = A9.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Any code page not listed is tried as "CP" plus its number, e.g. 1252 gives "CP1252"; a name
// iconv does not know makes iconv_open fail, and Iconv returns an empty string.
std::string IconvName(unsigned code_page) {
  switch (code_page) {
    case 936: return "GBK";
    case 950: return "BIG5";
    case 932: return "SHIFT_JIS";
    case 949: return "CP949";
    case 20127: return "ASCII";
    case 28591: return "ISO-8859-1";
    default: return "CP" + std::to_string(code_page);
  }
}

// Runs iconv over the whole input; an unconvertible unit becomes `substitute` in the output.
// `unit_length` tells how many input bytes one unconvertible character takes.
std::string Iconv(const std::string& from, const std::string& to, std::string_view in, std::string_view substitute,
                  size_t (*unit_length)(const char*, size_t)) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::string out;
  // Four output bytes per input byte plus 16 is a first guess; on E2BIG the buffer doubles and
  // iconv resumes from the src and dst it advanced.
  out.resize(in.size() * 4 + 16);
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  while (src_left > 0) {
    // A return other than -1 means all input was converted.
    if (iconv(cd, &src, &src_left, &dst, &dst_left) != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      const size_t used = static_cast<size_t>(dst - out.data());
      out.resize(out.size() * 2);
      // resize can move the buffer, so dst is rebuilt from the offset already written rather than
      // kept.
      dst = out.data() + used;
      dst_left = out.size() - used;
      continue;
    }
    // EILSEQ or EINVAL: substitute one input unit and go on.
    const size_t skip = unit_length(src, src_left);
    src += skip;
    src_left -= skip;
    const size_t used = static_cast<size_t>(dst - out.data());
    if (dst_left < substitute.size()) {
      out.resize(out.size() * 2 + substitute.size());
      dst = out.data() + used;
      dst_left = out.size() - used;
    }
    // Overwrites substitute.size() bytes of the spare room in place, so the string's length does
    // not change; the check above guarantees the room.
    out.replace(used, substitute.size(), substitute);
    dst += substitute.size();
    dst_left -= substitute.size();
  }
  iconv_close(cd);
  // Trims the buffer to the bytes actually written.
  out.resize(static_cast<size_t>(dst - out.data()));
  return out;
}

size_t OneByte(const char*, size_t) { return 1; }

size_t Utf8SequenceLength(const char* p, size_t left) {
  const auto c = static_cast<unsigned char>(*p);
  // Length is read from the lead byte alone: F0 and up gives 4, E0 gives 3, C0 gives 2, else 1.
  // Input here comes from EncodeUtf8, so an unconvertible character is skipped whole and gives one
  // '?'.
  const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return n < left ? n : left;
}

}  // namespace

unsigned AnsiCodePage() { return PlatformSettings().ansi_code_page; }

std::wstring MultiByteToWide(unsigned code_page, std::string_view bytes) {
  if (bytes.empty()) return {};
  if (code_page == kCodePageAnsi) code_page = AnsiCodePage();
  if (code_page == kCodePageUtf8) return DecodeUtf8(bytes);
  // Into UTF-8 first, replacing each bad byte, then through our own decoder.
  return DecodeUtf8(Iconv(IconvName(code_page), "UTF-8", bytes, "\xEF\xBF\xBD", OneByte));
}

std::string WideToMultiByte(unsigned code_page, std::wstring_view text) {
  if (text.empty()) return {};
  if (code_page == kCodePageAnsi) code_page = AnsiCodePage();
  const std::string utf8 = EncodeUtf8(text);
  if (code_page == kCodePageUtf8) return utf8;
  return Iconv("UTF-8", IconvName(code_page), utf8, "?", Utf8SequenceLength);
}

std::string WideToUtf16LeBytes(std::wstring_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  auto put = [&out](char16_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  for (wchar_t wc : text) {
    char32_t cp = static_cast<char32_t>(wc);
    // Values in D800..DFFF are not replaced here and go out as one 16-bit unit.
    if (cp > 0x10FFFF) cp = kReplacement;
    // Example: U+1F600 less 0x10000 is 0xF600. The high unit is 0xD800 + 0x3D = 0xD83D and the low
    // unit 0xDC00 + 0x200 = 0xDE00, written as 3D D8 00 DE.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(static_cast<char16_t>(0xD800 + (cp >> 10)));
      put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      put(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::wstring Utf16LeBytesToWide(std::string_view bytes) {
  std::wstring out;
  // An odd final byte is ignored.
  const size_t units = bytes.size() / 2;
  auto unit = [&bytes](size_t k) {
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * k]) |
                                 (static_cast<unsigned char>(bytes[2 * k + 1]) << 8));
  };
  for (size_t k = 0; k < units; ++k) {
    const char16_t u = unit(k);
    // A high surrogate directly followed by a low one becomes one code point, and both units are
    // consumed. Any other surrogate becomes U+FFFD, and the unit after it is read on its own.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units && unit(k + 1) >= 0xDC00 && unit(k + 1) <= 0xDFFF) {
      out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (unit(k + 1) - 0xDC00)));
      ++k;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out.push_back(static_cast<wchar_t>(kReplacement));
    } else {
      out.push_back(static_cast<wchar_t>(u));
    }
  }
  return out;
}

}  // namespace platform
