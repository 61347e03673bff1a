// A program with the installer window's skin for the driver socket's tests: a click on close_btn
// asks with a message box (confirm closes the window with 1, cancel keeps it); the exit code is the
// window's close code.
#include "platform/resource_zip.h"
#include "platform/resources.h"
#include "ui_driver/driver_socket.h"
#include "ui_driver/test_windows.h"

using ui::toolkit::testing::RecordingWindow;

int main() {
  ui::toolkit::testing::ServeDriverSocketFromSettings();
  const auto zip = platform::FindResource(L"ZIPRES", 102);
  if (!zip || !platform::SetResourceZip(*zip)) return 100;
  RecordingWindow window(L"kestrun_install", L"kestru_install_ui.xml");
  window.on_notify = [&](ui::toolkit::TNotifyUI& msg) {
    if (msg.sType != L"click" || msg.pSender->GetName() != L"close_btn") return;
    RecordingWindow box(L"kestrun_install_messagebox", L"kestru_install_messagebox.xml");
    box.on_notify = [&](ui::toolkit::TNotifyUI& m) {
      if (m.sType == L"click" && m.pSender->GetName() == L"confirm_btn") box.Close(1);
      if (m.sType == L"click" && m.pSender->GetName() == L"cancel_btn") box.Close(2);
    };
    if (!box.Create(window.GetHWND(), L"box", 0x96C80000, 0x100)) return;
    box.FindControl<ui::toolkit::Label>(L"title_label")->SetText(L"退出安装");
    box.FindControl<ui::toolkit::Label>(L"confirm_btn")->SetText(L"退出");
    box.FindControl<ui::toolkit::Label>(L"cancel_btn")->SetText(L"取消");
    if (box.ShowModal() == 1) window.Close(1);
  };
  if (!window.Create(0, L"CorvaneLumora", 0x96C80000, 0)) return 101;
  return window.ShowModal();
}
