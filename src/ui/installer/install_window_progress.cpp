// Progress and completion: engine events, the store's reports on the target application, the
// environment check and the completion sequence (interim bodies: a final event ends the run).
#include "ui/installer/install_window.h"

#include "engine/core/install_notify.h"

namespace installer {

void InstallWindow::OnInstallCtrl(const engine::InstallEvent& event) {
  switch (event.code) {
    case engine::kRunComplete:
      InstallComplete();
      break;
    case engine::kRunFailed:
    case engine::kRunCancelled:
    case engine::kOtherInstallerRunning:
    case engine::kNewerInstallerTookOver:
      StopAndClose();
      break;
    default:
      break;
  }
}

void InstallWindow::OnAppInstallCtrl(const engine::InstallerAppInstallState& /*state*/) {}

bool InstallWindow::HandleCheckEnvironmentResult(int /*code*/) { return true; }

void InstallWindow::OnCheckEnvironmentFailed(const engine::InstallEvent& /*event*/) { StopAndClose(); }

void InstallWindow::InstallComplete() {
  CreateInstallShortcuts();
  FinishAndLaunch();
}

void InstallWindow::WaitStoreProcessThread() {}

}  // namespace installer
