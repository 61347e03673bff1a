// Helpers of the toolkit's own tests: the embedded skins on the headless backend, a window of any
// skin that records what it is told, and zips made on the fly.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ui/toolkit/window.h"

namespace ui::toolkit::testing {

// Sets the embedded skin archive and the headless backend (call before the first window).
void UseEmbeddedSkinsHeadless();

// The bytes of a zip holding the given items.
std::vector<std::uint8_t> MakeZip(const std::map<std::string, std::string>& items);

class RecordingWindow : public WindowImplBase {
 public:
  RecordingWindow(std::wstring class_name, std::wstring skin_file)
      : class_name_(std::move(class_name)), skin_file_(std::move(skin_file)) {}
  std::wstring GetWindowClassName() const override { return class_name_; }
  std::wstring GetSkinFile() override { return skin_file_; }
  void Notify(TNotifyUI& msg) override;
  void OnClose(bool& handled) override {
    if (on_close) on_close(handled);
  }
  LRESULT HandleCustomMessage(Message& msg, bool& handled) override;

  // "type:control" for every notification; options add "=1" or "=0" for their state at the time.
  std::vector<std::wstring> events;
  std::function<void(TNotifyUI&)> on_notify;
  std::function<void(bool&)> on_close;
  std::function<void(Message&)> on_message;
  std::vector<UINT> messages;

 private:
  std::wstring class_name_, skin_file_;
};

}  // namespace ui::toolkit::testing
