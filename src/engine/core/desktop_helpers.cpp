/*
 * Strips the folder and the last extension from the running executable's path:
 * "C:\A\Kestrun.Setup.exe" gives "Kestrun.Setup", either slash counts, and a name without a dot
 * stays whole.
 */
#include "engine/core/desktop_helpers.h"

#include "platform/processes.h"

namespace engine {

std::wstring GetExeBaseName() {
  std::wstring name = platform::OwnExecutablePath();
  if (const auto slash = name.find_last_of(L"\\/"); slash != std::wstring::npos) name.erase(0, slash + 1);
  if (const auto dot = name.rfind(L'.'); dot != std::wstring::npos) name.erase(dot);
  return name;
}

}  // namespace engine
