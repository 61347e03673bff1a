// A second process for the tests of windows across processes:
//   window-peer CLASS OTHER_HANDLE [WAIT_MS]
// finds the window of the class (waiting up to WAIT_MS, 10 s by default), brings it to the front,
// posts it WM_USER+20 and 0x410, posts WM_USER+20 to the other handle (given in decimal), and prints
// what each call answered as one JSON object.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/text.h"
#include "platform/window_registry.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  const std::wstring class_name = platform::WidenUtf8(argv[1]);
  const platform::HWND dead = std::stoull(argv[2]);
  const int wait_ms = argc == 4 ? std::stoi(argv[3]) : 10000;
  platform::HWND found = 0;
  for (int i = 0; i <= wait_ms / 10 && !found; ++i) {
    found = platform::FindWindowW(class_name);
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  nlohmann::json out = {{"found", found}};
  platform::WindowRect rect;
  out["rect_ok"] = platform::GetWindowRect(found, rect);
  out["rect"] = {rect.left, rect.top, rect.right, rect.bottom};
  platform::BringWindowToForeground(found);
  out["post_ok"] = platform::PostMessageW(found, 0x400 + 20, 0, 0);
  out["post_error"] = platform::GetLastWindowError();
  out["pointer_post_ok"] = platform::PostMessageW(found, 0x410, 0, 0x7fff12345678);
  out["dead_ok"] = platform::PostMessageW(dead, 0x400 + 20, 0, 0);
  out["dead_error"] = platform::GetLastWindowError();
  out["dead_is_window"] = platform::IsWindow(dead);
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
