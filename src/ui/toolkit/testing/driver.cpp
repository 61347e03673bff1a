/*
 * Drives the UI toolkit from a test on the thread that runs it. A Driver adopts the shared
 * UiContext's thread and installs its own clock and idle hook on construction; on destruction it
 * removes the hook and the clock. Window lookups pick the window of a class with the largest
 * handle. A click is sent as move, down and up at a control's centre, followed by pumping until
 * idle. Modal boxes are answered from a queue of scripted steps. OnIdle runs the next step when
 * the top modal window's class matches it, and it aborts the process after a fixed wait with no
 * answer.
 */
#include "ui/toolkit/testing/driver.h"

#include <cstdio>
#include <cstdlib>

#include "platform/text.h"

namespace ui::toolkit::testing {
namespace {
// A modal box that nothing answers would hang the test: it fails after this long instead.
constexpr auto kUnansweredModal = std::chrono::seconds(20);
}  // namespace

Driver::Driver() {
  UiContext& ui = UiContext::Get();
  ui.AdoptThread();
  ui.SetClock(&clock_);
  ui.SetIdleHook([this] { return OnIdle(); });
}

Driver::~Driver() {
  UiContext& ui = UiContext::Get();
  ui.SetIdleHook(nullptr);
  ui.SetClock(nullptr);
}

// Returns the window of that class with the largest HWND, or null when none exists.
WindowImplBase* Driver::FindWindow(std::wstring_view class_name) const {
  WindowImplBase* newest = nullptr;
  for (WindowImplBase* w : UiContext::Get().Windows()) {
    if (w->GetWindowClassName() == class_name && (!newest || w->GetHWND() > newest->GetHWND())) newest = w;
  }
  return newest;
}

bool Driver::Click(std::wstring_view class_name, std::wstring_view control) {
  WindowImplBase* w = FindWindow(class_name);
  if (!w) return false;
  w->EnsureLayout();
  Control* c = w->FindControlByName(control);
  if (!c) return false;
  const Rect r = c->GetPos();
  const int x = r.left + r.Width() / 2, y = r.top + r.Height() / 2;
  // hit reports whether a user's click would reach this control: the control must be shown and
  // must be the clickable control found at its centre. The events are sent even when hit is false,
  // so a covered or hidden control shows up only in the result.
  const bool hit = c->IsShown() && w->GetRoot()->FindClickableAt(x, y) == c;
  w->OnMouseMove(x, y);
  w->OnMouseDown(x, y);
  w->OnMouseUp(x, y);  // may end the window
  PumpUntilIdle();
  return hit;
}

bool Driver::Select(std::wstring_view class_name, std::wstring_view option) {
  // Clicks only when the option is not already selected, so calling Select twice does not toggle
  // it off. The result is the state read afterwards.
  if (!Read(class_name, option).selected) Click(class_name, option);
  return Read(class_name, option).selected;
}

bool Driver::ClickItem(std::wstring_view class_name, std::wstring_view list, std::wstring_view text) {
  WindowImplBase* w = FindWindow(class_name);
  auto* l = w ? w->FindControl<List>(list) : nullptr;
  if (!l) return false;
  w->EnsureLayout();
  for (std::size_t i = 0; i < l->GetCount(); ++i) {
    if (l->GetItemText(i) != text) continue;
    const Rect r = l->GetPos();
    // Rows are taken as 24 pixels high from the list's top, and ItemAt must confirm the point lies
    // on row i before any event is sent. For example, item 2 of a list whose top is 100 is clicked
    // at y = 100 + 48 + 12 = 160.
    const int row_height = l->GetCount() ? 24 : 0;
    const int x = r.left + r.Width() / 2, y = r.top + static_cast<int>(i) * row_height + row_height / 2;
    if (l->ItemAt(x, y) != static_cast<int>(i)) return false;
    w->OnMouseDown(x, y);
    w->OnMouseUp(x, y);
    PumpUntilIdle();
    return true;
  }
  return false;
}

// Returns a ControlState with found unset when the window or control is missing. Otherwise it lays
// the window out first so pos is current, and fills text, selection and value only for a Label, an
// Option or a Progress.
ControlState Driver::Read(std::wstring_view class_name, std::wstring_view control) const {
  ControlState s;
  WindowImplBase* w = FindWindow(class_name);
  Control* c = w ? w->FindControlByName(control) : nullptr;
  if (!c) return s;
  w->EnsureLayout();
  s.found = true;
  s.type = c->TypeName();
  s.shown = c->IsShown();
  s.enabled = c->IsEnabled();
  s.pos = c->GetPos();
  s.padding = c->GetPadding();
  s.bk_image = c->GetBkImage();
  if (auto* label = dynamic_cast<Label*>(c)) s.text = label->GetText();
  if (auto* option = dynamic_cast<Option*>(c)) s.selected = option->IsSelected();
  if (auto* progress = dynamic_cast<Progress*>(c)) s.value = progress->GetValue();
  return s;
}

// Moves the test clock one millisecond at a time and pumps after each step, so timers due in
// between fire in order. Advance(3) pumps four times.
void Driver::Advance(std::int64_t ms) {
  PumpUntilIdle();
  for (std::int64_t i = 0; i < ms; ++i) {
    clock_.Advance(1);
    PumpUntilIdle();
  }
}

void Driver::PumpUntilIdle() { UiContext::Get().PumpUntilIdle(); }

void Driver::AnswerModal(std::wstring class_name, std::wstring control) {
  // The control name is copied into the step, and the click looks the window up by class again, so
  // it reaches the newest window of that class.
  script_.push_back(Step{std::move(class_name), [this, control](WindowImplBase& w) { Click(w.GetWindowClassName(), control); }});
}

void Driver::OnModal(std::wstring class_name, std::function<void(WindowImplBase&)> action) {
  script_.push_back(Step{std::move(class_name), std::move(action)});
}

// Finds the newest window at the current modal depth. If the head of the script names that
// window's class, the step is removed, the idle timer is reset, the step runs and true is
// returned. Steps run strictly in queue order, so a step for another class blocks all those behind
// it. Idle time is measured on the real steady clock rather than the test clock.
bool Driver::OnIdle() {
  UiContext& ui = UiContext::Get();
  WindowImplBase* top = nullptr;
  for (WindowImplBase* w : ui.Windows()) {
    if (w->ModalLevel() == ui.Depth() && (!top || w->GetHWND() > top->GetHWND())) top = w;
  }
  const auto now = std::chrono::steady_clock::now();
  if (top && !script_.empty() && script_.front().class_name == top->GetWindowClassName()) {
    Step step = std::move(script_.front());
    script_.pop_front();
    idle_since_ = {};
    step.action(*top);
    return true;
  }
  if (idle_since_ == std::chrono::steady_clock::time_point{}) idle_since_ = now;
  if (now - idle_since_ > kUnansweredModal) {
    std::fprintf(stderr, "test driver: modal loop of %s idle with no scripted answer\n",
                 top ? platform::NarrowUtf8(top->GetWindowClassName()).c_str() : "(no window)");
    std::abort();
  }
  return false;
}

bool Driver::Screenshot(std::wstring_view class_name, const std::string& host_png_path) {
  WindowImplBase* w = FindWindow(class_name);
  return w && w->SaveScreenshot(host_png_path);
}

}  // namespace ui::toolkit::testing
