// Conversions between wide text and byte encodings, the layer's equivalent of the Windows
// MultiByteToWideChar / WideToMultiByte pair. Wide strings hold one code point per element here.
#pragma once

#include <string>
#include <string_view>

namespace platform {

inline constexpr unsigned kCodePageAnsi = 0;  // the system ANSI code page (a setting)
inline constexpr unsigned kCodePageUtf8 = 65001;

// Decodes bytes of the code page; ill-formed input becomes U+FFFD per maximal ill-formed subpart.
std::wstring MultiByteToWide(unsigned code_page, std::string_view bytes);
// Encodes into the code page; text the code page cannot hold becomes '?' (U+FFFD in UTF-8).
std::string WideToMultiByte(unsigned code_page, std::wstring_view text);

inline std::wstring WidenUtf8(std::string_view bytes) { return MultiByteToWide(kCodePageUtf8, bytes); }
inline std::string NarrowUtf8(std::wstring_view text) { return WideToMultiByte(kCodePageUtf8, text); }

// The UTF-16LE bytes of a text, as a Windows wide string holds them in memory (no terminator).
std::string WideToUtf16LeBytes(std::wstring_view text);
std::wstring Utf16LeBytesToWide(std::string_view bytes);

// The number of the ANSI code page this machine uses (setting "platform.ansi_code_page").
unsigned AnsiCodePage();

}  // namespace platform
