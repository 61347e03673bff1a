/*
 * Implements the in-process test driver. The free functions find the window of a class with the
 * highest handle, bring its layout up to date, and turn a control or list row into a click point,
 * with a flag saying whether that control is really what the point would hit. Driver wraps these
 * and pumps the UI thread until idle after each input, so the test sees its effects. It also steps
 * a fake clock from one due timer to the next and answers modal loops from a queue of scripted
 * steps run by the idle hook. Construction adopts the current thread and installs the clock and
 * hook; destruction removes both.
 */
#include "ui_driver/driver.h"

#include <algorithm>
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
  ui.SetClockForTesting(&clock_);
  ui.SetIdleHookForTesting([this] { return OnIdle(); });
}

// The idle hook captures this, so it is cleared here before the Driver is gone.
Driver::~Driver() {
  UiContext& ui = UiContext::Get();
  ui.SetIdleHookForTesting(nullptr);
  ui.SetClockForTesting(nullptr);
}

// The highest handle counts as newest; null when no live window has that class.
WindowImplBase* FindNewestWindow(std::wstring_view class_name) {
  WindowImplBase* newest = nullptr;
  for (WindowImplBase* w : UiContext::Get().Windows()) {
    if (w->GetWindowClassName() == class_name && (!newest || w->GetHWND() > newest->GetHWND())) newest = w;
  }
  return newest;
}

// Layout runs first so GetPos is current. The point is the control's centre, and hit holds only
// when the control is shown, its window is Eligible, and hit-testing at that point finds this very
// control; a covered control is shown but not hit. Returns nullopt when the window or control is
// absent.
std::optional<ClickTarget> LocateControl(std::wstring_view class_name, std::wstring_view control) {
  WindowImplBase* w = FindNewestWindow(class_name);
  Control* c = w ? w->FindControlByName(control) : nullptr;
  if (!c) return std::nullopt;
  w->EnsureLayout();
  const Rect r = c->GetPos();
  ClickTarget t{w, r.left + r.Width() / 2, r.top + r.Height() / 2, false, c->IsShown()};
  t.hit = t.shown && UiContext::Get().Eligible(w) && w->GetRoot()->FindClickableAt(t.x, t.y) == c;
  return t;
}

// Scans down the list's centre column one pixel at a time until ItemAt reports row i: with rows 30
// px high and the list top at 100, row 1 is found at y 130. Running past the bottom means the row
// is out of sight. Only the first row with matching text is tried; nullopt when no row has that
// text.
std::optional<ClickTarget> LocateListItem(std::wstring_view class_name, std::wstring_view list, std::wstring_view text) {
  WindowImplBase* w = FindNewestWindow(class_name);
  auto* l = w ? w->FindControl<List>(list) : nullptr;
  if (!l) return std::nullopt;
  w->EnsureLayout();
  for (std::size_t i = 0; i < l->GetCount(); ++i) {
    if (l->GetItemText(i) != text) continue;
    const Rect r = l->GetPos();
    ClickTarget t{w, r.left + r.Width() / 2, r.top, false, l->IsShown()};
    while (t.y < r.bottom && l->ItemAt(t.x, t.y) != static_cast<int>(i)) ++t.y;
    t.hit = t.y < r.bottom && l->IsShown() && UiContext::Get().Eligible(w);  // else the row is out of sight
    return t;
  }
  return std::nullopt;
}

// All three events go to one point with nothing pumped between them; the window must be alive when
// called.
void ClickAt(const ClickTarget& t) {
  t.window->OnMouseMove(t.x, t.y);
  t.window->OnMouseDown(t.x, t.y);
  t.window->OnMouseUp(t.x, t.y);
}

// A shown but covered or ineligible control still receives the events, yet the result is false.
bool ClickControl(std::wstring_view class_name, std::wstring_view control) {
  const auto target = LocateControl(class_name, control);
  if (target && target->shown) ClickAt(*target);  // a hidden control has no place to click at
  return target && target->hit;
}

// Unlike controls, a list row gets events only on a hit.
bool ClickListItem(std::wstring_view class_name, std::wstring_view list, std::wstring_view text) {
  const auto target = LocateListItem(class_name, list, text);
  if (target && target->hit) ClickAt(*target);
  return target && target->hit;
}

// A missing window or control leaves found false and every field at its default; text, selected
// and value are filled only for labels, options and progress bars.
ControlState ReadControl(std::wstring_view class_name, std::wstring_view control) {
  ControlState s;
  WindowImplBase* w = FindNewestWindow(class_name);
  Control* c = w ? w->FindControlByName(control) : nullptr;
  if (!c) return s;
  w->EnsureLayout();
  s.found = true;
  s.type = c->TypeName();
  s.shown = c->IsShown();
  s.enabled = c->IsEnabled();
  s.pos = c->GetPos();
  s.padding = c->GetPadding();
  s.bk_image = c->GetBkImageForTesting();
  if (auto* label = dynamic_cast<Label*>(c)) s.text = label->GetText();
  if (auto* option = dynamic_cast<Option*>(c)) s.selected = option->IsSelected();
  if (auto* progress = dynamic_cast<Progress*>(c)) s.value = progress->GetValueForTesting();
  return s;
}

WindowImplBase* Driver::FindWindow(std::wstring_view class_name) const { return FindNewestWindow(class_name); }

bool Driver::Click(std::wstring_view class_name, std::wstring_view control) {
  const bool hit = ClickControl(class_name, control);
  PumpUntilIdle();
  return hit;
}

// The wheel goes to the control's centre even when it is not hit; false only when the control is
// absent.
bool Driver::Wheel(std::wstring_view class_name, std::wstring_view control, int steps) {
  const auto target = LocateControl(class_name, control);
  if (!target) return false;
  target->window->OnMouseWheel(target->x, target->y, steps);
  PumpUntilIdle();
  return true;
}

bool Driver::Press(std::wstring_view class_name, Key key) {
  WindowImplBase* w = FindNewestWindow(class_name);
  if (!w) return false;
  w->OnKeyDown(key);
  PumpUntilIdle();
  return true;
}

bool Driver::Type(std::wstring_view class_name, std::wstring_view text) {
  WindowImplBase* w = FindNewestWindow(class_name);
  if (!w) return false;
  w->OnText(text);
  PumpUntilIdle();
  return true;
}

// Reads first so an already selected option is not clicked again, which could change it; the
// result is read again after the click's pump.
bool Driver::Select(std::wstring_view class_name, std::wstring_view option) {
  if (!Read(class_name, option).selected) Click(class_name, option);
  return Read(class_name, option).selected;
}

bool Driver::ClickItem(std::wstring_view class_name, std::wstring_view list, std::wstring_view text) {
  const bool clicked = ClickListItem(class_name, list, text);
  PumpUntilIdle();
  return clicked;
}

ControlState Driver::Read(std::wstring_view class_name, std::wstring_view control) const {
  return ReadControl(class_name, control);
}

// Pumps first so timers set by earlier work are registered. Each step runs to the next due timer,
// clamped to at least 1 ms and at most what remains: with timers due at +30 and +100 and ms 250,
// the steps are 30, 70 and 150, each followed by a pump that fires what is due.
void Driver::Advance(std::int64_t ms) {
  PumpUntilIdle();
  // From one due timer to the next, so each fires at its time and long waits cost nothing.
  while (ms > 0) {
    const auto due = UiContext::Get().NextTimerDue();
    const std::int64_t step = due ? std::clamp<std::int64_t>(*due - clock_.NowMs(), 1, ms) : ms;
    clock_.Advance(step);
    ms -= step;
    PumpUntilIdle();
  }
}

void Driver::PumpUntilIdle() { UiContext::Get().PumpUntilIdleForTesting(); }

// control is captured by value, and the click targets the class of the window the step runs on.
void Driver::AnswerModal(std::wstring class_name, std::wstring control) {
  script_.push_back(Step{std::move(class_name), [this, control](WindowImplBase& w) { Click(w.GetWindowClassName(), control); }});
}

void Driver::OnModal(std::wstring class_name, std::function<void(WindowImplBase&)> action) {
  script_.push_back(Step{std::move(class_name), std::move(action)});
}

// The top window is the newest one whose modal level equals the current loop depth. A step runs
// only when the front of the script names that class, so steps run strictly in order, and true
// tells the loop work was done. The abort timer runs on the real clock, not the fake one, from the
// first idle call since the last step ran.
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

// False when no window of the class exists or saving the picture fails.
bool Driver::Screenshot(std::wstring_view class_name, const std::string& host_png_path) {
  WindowImplBase* w = FindWindow(class_name);
  return w && w->SaveScreenshotForTesting(host_png_path);
}

}  // namespace ui::toolkit::testing
