// The installer program: the Windows entry point's work behind an ordinary main.
#include "installer/startup.h"
#include "ui/installer/existing_install.h"

int main() {
  installer::SetExistingInstallPresenter(installer::ShowExistingInstall);
  return installer::WinMain(nullptr);
}
