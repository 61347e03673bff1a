// The user's locale, as GetLocaleInfoW answers for the user default locale: the language and country
// of the first of LC_ALL, LC_MESSAGES and LANG that is set ("zh_CN.UTF-8" gives "zh" and "CN").
// "C", "POSIX" and a locale without the asked part fail.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr std::uint32_t LOCALE_USER_DEFAULT = 0x0400;
inline constexpr std::uint32_t LOCALE_SISO639LANGNAME = 0x59;
inline constexpr std::uint32_t LOCALE_SISO3166CTRYNAME = 0x5A;

// The characters written, the terminating NUL included; 0 when the part cannot be read or the
// buffer is too small.
int GetLocaleInfoW(std::uint32_t locale, std::uint32_t lc_type, wchar_t* buffer, int buffer_chars);

}  // namespace platform
