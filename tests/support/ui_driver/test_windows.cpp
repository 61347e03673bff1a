/*
 * Supports the toolkit tests with three helpers: pointing the skin loader at the embedded zip on
 * the headless backend, building zip bytes through a temporary file, and a window that logs each
 * notification and custom message before handing it to the test's optional callbacks.
 */
#include "ui_driver/test_windows.h"

#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/resource_zip.h"
#include "platform/resources.h"
#include "ui/toolkit/ui_context.h"

namespace ui::toolkit::testing {

void UseEmbeddedSkinsHeadless() {
  const auto zip = platform::FindResource(L"ZIPRES", 102);
  if (!zip || !platform::SetResourceZip(*zip)) std::abort();
  UiContext::Get().UseBackendForTesting(MakeBackend("headless"));
}

std::vector<std::uint8_t> MakeZip(const std::map<std::string, std::string>& items) {
  char path[] = "/tmp/kestrun-zip-XXXXXX";
  // mkstemp replaces the trailing XXXXXX in place, so path then names the new empty file that
  // zip_open truncates and fills.
  const int fd = mkstemp(path);
  if (fd < 0) std::abort();
  close(fd);
  int error = 0;
  zip_t* archive = zip_open(path, ZIP_TRUNCATE | ZIP_CREATE, &error);
  for (const auto& [name, bytes] : items) {
    // With a freep of 0, libzip does not own these bytes. It reads them at zip_close, while items
    // still holds them.
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  }
  zip_close(archive);
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path);
  return out;
}

void RecordingWindow::Notify(TNotifyUI& msg) {
  std::wstring entry = msg.sType + L":" + (msg.pSender ? msg.pSender->GetName() : L"");
  // Entries look like "click:close_btn", "selectchanged:opt=1" or "timer:panel#3", where the
  // option state is read at notification time.
  if (auto* option = dynamic_cast<Option*>(msg.pSender)) entry += option->IsSelected() ? L"=1" : L"=0";
  if (msg.sType == L"timer") entry += L"#" + std::to_wstring(msg.wParam);
  events.push_back(entry);
  if (on_notify) on_notify(msg);
}

LRESULT RecordingWindow::HandleCustomMessage(Message& msg, bool& handled) {
  messages.push_back(msg.msg);
  if (on_message) on_message(msg);
  handled = true;
  return 0;
}

}  // namespace ui::toolkit::testing
