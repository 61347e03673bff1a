// Install start and the custom-install options (interim bodies).
#include "ui/installer/install_window.h"

namespace installer {

void InstallWindow::StartInstall() {
  SwitchCard(current_card_, kInstallingCard, install_mode_1_);
  if (!work_) {
    PostInstallCtrl({.code = engine::kInstallingComponent});
    PostInstallCtrl({.code = engine::kRunComplete});
    return;
  }
  StartTask();
}

void InstallWindow::OnToggleStartMenuOption() {}

void InstallWindow::OnToggleDesktopLinkOption() {}

void InstallWindow::OnToggleAutoStartOption() {}

void InstallWindow::OnClickButtonBrowse() {}

void InstallWindow::RefreshFreeSpace() {}

}  // namespace installer
