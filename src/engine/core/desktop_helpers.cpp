#include "engine/core/desktop_helpers.h"

#include "base/logger.h"
#include "base/text.h"
#include "platform/processes.h"

namespace engine {

std::wstring GetExeBaseName() {
  std::wstring name = platform::OwnExecutablePath();
  if (const auto slash = name.find_last_of(L"\\/"); slash != std::wstring::npos) name.erase(0, slash + 1);
  if (const auto dot = name.rfind(L'.'); dot != std::wstring::npos) name.erase(dot);
  return name;
}

}  // namespace engine

namespace system_toast {

// The desktop's notification service is not reachable from here; the toast is logged instead.
void ShowToast(std::wstring_view title, std::wstring_view text) {
  base::Log("show toast: {} | {}", base::WideToUtf8(title), base::WideToUtf8(text));
}

}  // namespace system_toast
