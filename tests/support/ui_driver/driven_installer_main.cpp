// The installer program with the UI driver's socket, for the tests and the demo that drive its
// window from outside; the shipped program is src/installer/installer_main.cpp.
#include "installer/startup.h"
#include "ui_driver/driver_socket.h"

int main() {
  ui::toolkit::testing::ServeDriverSocketFromSettings();
  return installer::WinMain(nullptr);
}
