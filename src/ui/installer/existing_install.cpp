/*
 * Pairs the existing-install card with the window class of the running installer, both chosen by
 * the SDK product, and shows the card before raising that window.
 */
#include "ui/installer/existing_install.h"

#include "platform/window_registry.h"

namespace ui::installer {

ExistingInstallNotice BuildExistingInstallNotice(std::string_view sdk_product) {
  return {ExistingInstallCard(sdk_product), sdk_product == "Wendrix" ? L"kestrun_install_sdk" : L"kestrun_install"};
}

void ShowExistingInstall(const ExistingInstallNotice& notice) {
  ShowCard(0, notice.card, "none_card", net::KWGroupCfg());
  const platform::HWND other = platform::FindWindowW(notice.window_class);
  // When no window of that class is found, only the box has been shown.
  if (!other) return;
  platform::ShowWindow(other, platform::kSwShowNormal);
  platform::SetForegroundWindow(other);
}

}  // namespace ui::installer
