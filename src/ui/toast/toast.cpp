#include "ui/toast/toast.h"

#include <mutex>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/text.h"
#include "platform/toast.h"

namespace system_toast {
namespace {

std::once_flag g_init_once;
bool g_initialized = false;
// The notification library keeps one connection; one toast at a time goes through it.
std::mutex g_show_mutex;

}  // namespace

void InitToastOnce() {
  std::call_once(g_init_once, [] {
    std::lock_guard lock(g_show_mutex);
    g_initialized = platform::InitDesktopNotifications(base::Utf8ToWide(fmt::format("{}安装器", "CorvaneLumora")));
  });
}

void ShowToast(std::wstring_view title, std::wstring_view text) {
  InitToastOnce();
  if (!g_initialized) {
    base::Log("WinToast::initialize fail");
    return;
  }
  std::lock_guard lock(g_show_mutex);
  if (!platform::ShowDesktopNotification(title, text)) base::Log("showToast fail");
}

}  // namespace system_toast
