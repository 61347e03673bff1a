// Drives windows the way a user would, for tests: clicks at a control's centre by window class and
// control name, reads control state, moves the fake clock, pumps the UI thread until it is idle,
// answers modal boxes by script and takes screenshots. Runs on the UI thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ui/toolkit/ui_context.h"
#include "ui/toolkit/window.h"

namespace ui::toolkit::testing {

struct ControlState {
  bool found = false;
  std::string type;  // skin element name
  bool shown = false;
  bool enabled = false;
  bool selected = false;  // options
  std::wstring text;
  Rect pos;
  Padding padding;
  std::wstring bk_image;
  int value = 0;  // progress bars
};

// The driver's operations on the UI thread, shared by the in-process driver and the driver socket.
WindowImplBase* FindNewestWindow(std::wstring_view class_name);
// Where a click on the control (or list row) lands, and whether the control is what is there.
struct ClickTarget {
  WindowImplBase* window = nullptr;
  int x = 0, y = 0;
  bool hit = false;
  bool shown = false;
};
std::optional<ClickTarget> LocateControl(std::wstring_view class_name, std::wstring_view control);
std::optional<ClickTarget> LocateListItem(std::wstring_view class_name, std::wstring_view list, std::wstring_view text);
// Moves, presses and releases the mouse there; the click's handler may end the window.
void ClickAt(const ClickTarget& target);
bool ClickControl(std::wstring_view class_name, std::wstring_view control);
bool ClickListItem(std::wstring_view class_name, std::wstring_view list, std::wstring_view text);
ControlState ReadControl(std::wstring_view class_name, std::wstring_view control);

class Driver {
 public:
  // Puts the UI thread on a fake clock and hooks its idle loops for the scripts.
  Driver();
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  FakeClock& Clock() { return clock_; }

  // The newest live window of the class, or null.
  WindowImplBase* FindWindow(std::wstring_view class_name) const;
  // Presses and releases the mouse at the control's centre; true when the control was the one under
  // the pointer (a hidden or disabled control, or one covered by another, takes no click).
  bool Click(std::wstring_view class_name, std::wstring_view control);
  // Clicks an option that is not selected; true when it is selected afterwards.
  bool Select(std::wstring_view class_name, std::wstring_view option);
  // Clicks the list row with that text (once: selects it; twice: activates it).
  bool ClickItem(std::wstring_view class_name, std::wstring_view list, std::wstring_view text);
  ControlState Read(std::wstring_view class_name, std::wstring_view control) const;
  // Turns the wheel by `steps` (up positive) over the control's centre; a key; typed text.
  bool Wheel(std::wstring_view class_name, std::wstring_view control, int steps);
  bool Press(std::wstring_view class_name, Key key);
  bool Type(std::wstring_view class_name, std::wstring_view text);

  // Moves the fake clock, firing every timer at its time.
  void Advance(std::int64_t ms);
  void PumpUntilIdle();

  // When a modal loop of a window of the class is idle, the next scripted step for that class runs:
  // a click on the control, or an action of the test's own.
  void AnswerModal(std::wstring class_name, std::wstring control);
  void OnModal(std::wstring class_name, std::function<void(WindowImplBase&)> action);
  std::size_t PendingAnswers() const { return script_.size(); }

  bool Screenshot(std::wstring_view class_name, const std::string& host_png_path);

 private:
  struct Step {
    std::wstring class_name;
    std::function<void(WindowImplBase&)> action;
  };
  bool OnIdle();

  FakeClock clock_;
  std::deque<Step> script_;
  std::chrono::steady_clock::time_point idle_since_{};
};

}  // namespace ui::toolkit::testing
