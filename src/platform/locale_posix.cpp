/*
 * Answers GetLocaleInfoW for the user default locale from the environment. UserLocaleName picks
 * the variable; GetLocaleInfoW trims the name and splits it at the underscore.
 */
#include "platform/locale.h"

#include <cstdlib>
#include <string>

namespace platform {
namespace {

std::string UserLocaleName() {
  // An empty variable counts as unset, so an empty LC_ALL falls through to LC_MESSAGES.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

}  // namespace

int GetLocaleInfoW(std::uint32_t locale, std::uint32_t lc_type, wchar_t* buffer, int buffer_chars) {
  if (locale != LOCALE_USER_DEFAULT || !buffer || buffer_chars <= 0) return 0;
  std::string name = UserLocaleName();
  name = name.substr(0, name.find_first_of(".@"));  // the charset and modifier are no part of it
  if (name.empty() || name == "C" || name == "POSIX") return 0;
  // For "zh_CN.UTF-8@x", the trimmed "zh_CN" gives "zh" and "CN". For plain "en" the country is
  // empty, so it returns 0.
  const size_t underscore = name.find('_');
  std::string part;
  if (lc_type == LOCALE_SISO639LANGNAME) part = name.substr(0, underscore);
  else if (lc_type == LOCALE_SISO3166CTRYNAME && underscore != std::string::npos) part = name.substr(underscore + 1);
  // Room is needed for the NUL: "zh" needs buffer_chars of at least 3.
  if (part.empty() || static_cast<int>(part.size()) >= buffer_chars) return 0;
  // Goes through unsigned char so a byte above 127 is not sign-extended.
  for (size_t i = 0; i < part.size(); ++i) buffer[i] = static_cast<unsigned char>(part[i]);
  buffer[part.size()] = L'\0';
  return static_cast<int>(part.size()) + 1;
}

}  // namespace platform
