/*
 * Keeps the process's single UI context: the window map and message queue shared with other
 * threads under one mutex, plus timers, buffered input and the backend, which are used without the
 * lock. Other threads only queue messages (Enqueue, Show, SetForeground, Post) and wake the loop
 * through the condition variable and the backend's Wake. PumpOnce does one unit of work in a fixed
 * order: buffered input, then the first message for a registered window, then the request hook,
 * then the earliest due timer. RunModal and PumpUntilIdleForTesting drive it and paint dirty
 * windows when it runs dry, and Wait blocks until input, a message, a wake or the next timer.
 * RemoveWindow also drops the messages, timers and buffered input of a window that goes away.
 */
#include "ui/toolkit/ui_context.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "base/logger.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "platform/win32_error.h"

namespace ui::toolkit {

void OverlaySettings(const nlohmann::json& j, UiSettings& s) {
  // The backend key is offered only the two choices sdl and headless.
  platform::OverlayChoice(j, "backend", s.backend, {"sdl", "headless"});
  platform::Overlay(j, "gl_framebuffer", s.gl_framebuffer);
}

namespace {
// Runs during static initialization; the flag itself is never read.
[[maybe_unused]] const bool kSectionChecked = platform::RegisterSettingsSection<UiSettings>("ui");
}  // namespace

UiContext& UiContext::Get() {
  // A function-local static is initialized once even under concurrent first calls, so every thread
  // gets the same instance.
  static UiContext* context = new UiContext;  // lives to process exit: the listener may still call it
  return *context;
}

// Makes this object the platform's local window host, the target of Show, SetForeground and Post
// below.
UiContext::UiContext() { platform::SetLocalWindowHost(this); }

void UiContext::AdoptThread() {
  std::thread::id none{};
  // The exchange only succeeds while no thread holds the role, so the first caller keeps it and
  // later calls from any thread change nothing.
  ui_thread_.compare_exchange_strong(none, std::this_thread::get_id());
}

void UiContext::WakeForTesting() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that a Wait checking has_work afterwards cannot miss the wake.
    woken_ = true;
  }
  wake_.notify_one();
  // A backend blocked in WaitInput is woken too, since it is not waiting on the condition
  // variable.
  if (Backend* b = waker_.load()) b->Wake();
}

bool UiContext::IsUiThread() const { return ui_thread_.load() == std::this_thread::get_id(); }

bool UiContext::CheckThread(const char* what) const {
  // Before any thread has adopted the role, calls from every thread pass.
  if (ui_thread_.load() == std::thread::id{} || IsUiThread()) return true;
  base::Log("{} called off the UI thread: refused", what);
  platform::SetLastWindowError(kErrorWrongThread);
  return false;
}

Backend* UiContext::GetBackend() {
  // backend_tried_ makes one attempt only: after a failed start every call returns null and
  // backend_failure_ keeps the reason.
  if (!backend_ && !backend_tried_) {
    backend_tried_ = true;
    const auto settings = platform::LoadSettings<UiSettings>("ui");
    backend_ = MakeBackend(settings.backend, settings.gl_framebuffer, &backend_failure_);
    // Published atomically so that other threads can wake the backend without touching backend_.
    waker_ = backend_.get();
  }
  return backend_.get();
}

void UiContext::UseBackendForTesting(std::unique_ptr<Backend> backend) {
  // Other threads stop seeing the old backend before the move frees it; marking it tried keeps
  // GetBackend from replacing it from the settings.
  waker_ = nullptr;
  backend_ = std::move(backend);
  waker_ = backend_.get();
  backend_tried_ = true;
}

void UiContext::SetClockForTesting(Clock* clock) { clock_ = clock; }

std::int64_t UiContext::NowMs() const {
  if (clock_) return clock_->NowMs();
  // Milliseconds since the steady clock's epoch; only differences between readings are used.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

WindowImplBase* UiContext::Find(HWND hwnd) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(hwnd);
  return it == windows_.end() ? nullptr : it->second;
}

// A copy taken under the lock, so callers may create or destroy windows while they iterate over
// it.
std::vector<WindowImplBase*> UiContext::Windows() const {
  std::lock_guard lock(mutex_);
  std::vector<WindowImplBase*> out;
  for (const auto& [h, w] : windows_) out.push_back(w);
  return out;
}

void UiContext::AddWindow(WindowImplBase* window) {
  std::lock_guard lock(mutex_);
  windows_[window->hwnd_] = window;
}

void UiContext::RemoveWindow(WindowImplBase* window) {
  std::deque<Message> dropped;
  {
    std::lock_guard lock(mutex_);
    windows_.erase(window->hwnd_);
    // stable_partition keeps the other windows' messages in order and moves this window's to the
    // tail, which is moved into dropped and then erased.
    auto keep = std::stable_partition(queue_.begin(), queue_.end(), [&](const Message& m) { return m.hwnd != window->hwnd_; });
    std::move(keep, queue_.end(), std::back_inserter(dropped));
    queue_.erase(keep, queue_.end());
  }
  // Timers and buffered input are used only on the UI thread and are pruned outside the lock.
  std::erase_if(timers_, [&](const Timer& t) { return t.window == window; });
  std::erase_if(pending_input_, [&](const InputEvent& e) { return window->backend_ && e.window_id == window->backend_->Id(); });
  // `dropped` frees the payloads here, outside the lock (a payload's destructor may post).
}

bool UiContext::Enqueue(Message m) {
  {
    std::lock_guard lock(mutex_);
    if (!windows_.count(m.hwnd)) {
      platform::SetLastWindowError(platform::kErrorInvalidWindowHandle);
      return false;  // m (and its payload) is freed on return, after the lock
    }
    queue_.push_back(std::move(m));
  }
  // The waiting loop and a backend blocked on input are both woken; the last error is cleared only
  // after a successful queueing.
  wake_.notify_one();
  if (Backend* b = waker_.load()) b->Wake();
  platform::SetLastWindowError(0);
  return true;
}

bool UiContext::DeliverInput(const InputEvent& e) {
  WindowImplBase* target = nullptr;
  // The last window whose backend id matches wins; events for no window return false and are
  // dropped.
  for (WindowImplBase* w : Windows()) {
    if (w->backend_ && w->backend_->Id() == e.window_id) target = w;
  }
  if (!target) return false;
  switch (e.kind) {
    case InputEvent::Kind::kMouseMove:
      target->OnMouseMove(e.x, e.y);
      break;
    case InputEvent::Kind::kMouseDown:
      target->OnMouseDown(e.x, e.y);
      break;
    case InputEvent::Kind::kMouseUp:
      target->OnMouseUp(e.x, e.y);
      break;
    case InputEvent::Kind::kClose:
      // With a box running at depth 1, an owner created at level 0 fails 0 >= 1, so its close
      // request is ignored.
      if (Eligible(target)) target->Close(0);  // an owner under a modal box cannot be closed
      break;
    case InputEvent::Kind::kExposed:
      target->Invalidate();
      break;
    case InputEvent::Kind::kResized:
      target->OnResized();
      break;
    case InputEvent::Kind::kWheel:
      target->OnMouseWheel(e.x, e.y, e.wheel);
      break;
    case InputEvent::Kind::kKey:
      target->OnKeyDown(e.key);
      break;
    case InputEvent::Kind::kText:
      target->OnText(platform::WidenUtf8(e.text));
      break;
  }
  return true;
}

bool UiContext::PumpOnce() {
  if (!CheckThread("the message loop")) return false;
  // Input first, as it came.
  while (!pending_input_.empty()) {
    // Each event is removed before delivery, so a handler that pumps again does not see it twice;
    // an undeliverable event is skipped and the next one tried.
    const InputEvent e = pending_input_.front();
    pending_input_.erase(pending_input_.begin());
    if (DeliverInput(e)) return true;
  }
  Message m;
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    // The first message for a window that is still registered is taken; messages for unknown
    // handles are passed over and stay queued.
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (windows_.count(it->hwnd)) {
        m = std::move(*it);
        queue_.erase(it);
        found = true;
        break;
      }
    }
  }
  if (found) {
    // Dispatched after the lock is released so that handlers can post and destroy windows; the
    // window is looked up again under the lock.
    if (WindowImplBase* w = Find(m.hwnd)) w->Dispatch(m);
    return true;
  }
  // A request from outside comes after what earlier ones posted (a click's close request), as a
  // user's next click would.
  if (request_hook_ && request_hook_()) return true;
  const std::int64_t now = NowMs();
  auto due = timers_.end();
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    // Among the timers due at or before now, the one due earliest fires, one per call.
    if (it->due <= now && (due == timers_.end() || it->due < due->due)) due = it;
  }
  if (due != timers_.end()) {
    // Rescheduled from now, not from the old due time, so a late timer does not fire in a burst:
    // interval 100, due 1000, now 1250 gives the next due time 1350.
    due->due = now + due->interval;
    // Copied out before notifying because the handler may set or kill timers, which can invalidate
    // the iterator.
    WindowImplBase* w = due->window;
    Control* c = due->control;
    const UINT id = due->id;
    w->SendNotify(c, L"timer", id);
    return true;
  }
  return false;
}

void UiContext::PumpUntilIdleForTesting() {
  AdoptThread();
  // A zero timeout gathers input already waiting without blocking; the pump then runs until there
  // is nothing left, and dirty windows are painted once at the end.
  if (backend_) backend_->WaitInput(0, [&](const InputEvent& e) { pending_input_.push_back(e); });
  while (PumpOnce()) {
  }
  PaintDirty();
}

void UiContext::PaintDirty() {
  if (!backend_ || backend_->Name() == "headless") return;  // headless frames are painted when read
  // Only visible windows that are marked dirty are painted.
  for (WindowImplBase* w : Windows()) {
    if (w->visible_ && w->dirty_) w->Paint();
  }
}

void UiContext::Wait() {
  int timeout = -1;
  if (!clock_) {
    // With the real clock, the wait lasts until the next timer, never negative: due 1500 at now
    // 1480 waits 20 ms. Without timers, -1 waits until woken. A fake clock never advances by
    // waiting, so its timers do not bound the wait.
    if (const auto due = NextTimerDue()) timeout = static_cast<int>(std::max<std::int64_t>(0, *due - NowMs()));
  } else if (idle_hook_) {
    timeout = 20;  // the test driver's scripts are looked at again
  }
  // A true result from the backend's wait ends the wait here; otherwise the loop blocks on the
  // condition variable.
  if (backend_ && backend_->WaitInput(timeout, [&](const InputEvent& e) { pending_input_.push_back(e); })) return;
  std::unique_lock lock(mutex_);
  auto has_work = [&] {
    // The wake flag is consumed here; queued messages count only for windows that are still
    // registered.
    if (std::exchange(woken_, false)) return true;
    return std::any_of(queue_.begin(), queue_.end(), [&](const Message& m) { return windows_.count(m.hwnd) != 0; });
  };
  if (timeout < 0) {
    wake_.wait(lock, has_work);
  } else {
    wake_.wait_for(lock, std::chrono::milliseconds(timeout), has_work);
  }
}

int UiContext::RunModal(WindowImplBase& window) {
  AdoptThread();
  // Off the UI thread, or for a window without a handle, -1 is returned at once.
  if (!CheckThread("ShowModal") || !window.hwnd_) return -1;
  ++depth_;
  // Windows below this depth now fail Eligible and take no input until the loop ends.
  window.level_ = depth_;
  // The window may be deleted by its OnFinalMessage while the loop runs: its end and code are
  // kept here.
  auto state = window.modal_state_;
  while (!state->ended) {
    if (PumpOnce()) continue;
    PaintDirty();
    // The loop checks again after painting so that a loop that has ended does not block in Wait.
    if (state->ended) break;
    if (idle_hook_ && idle_hook_()) continue;
    Wait();
  }
  --depth_;
  return state->code;
}

std::optional<std::int64_t> UiContext::NextTimerDue() const {
  std::optional<std::int64_t> next;
  for (const Timer& t : timers_) {
    // Past-due timers count as well, which is why Wait clamps the delay at zero.
    if (!next || t.due < *next) next = t.due;
  }
  return next;
}

void UiContext::SetTimer(WindowImplBase* window, Control* control, UINT id, UINT elapse_ms) {
  if (!CheckThread("SetTimer")) return;
  // At now 1000, an elapse of 0 becomes a 10 ms interval, due at 1010.
  const std::int64_t interval = elapse_ms == 0 ? 10 : elapse_ms;  // as Windows: 0 ms is its shortest period
  for (Timer& t : timers_) {
    // The same window, control and id restart the existing timer with the new interval instead of
    // adding a second one.
    if (t.window == window && t.control == control && t.id == id) {
      t.interval = interval;
      t.due = NowMs() + interval;
      return;
    }
  }
  timers_.push_back(Timer{window, control, id, interval, NowMs() + interval});
}

void UiContext::KillTimer(WindowImplBase* window, Control* control, UINT id) {
  if (!CheckThread("KillTimer")) return;
  // Matching on all three fields; when no timer matches, nothing happens.
  std::erase_if(timers_, [&](const Timer& t) { return t.window == window && t.control == control && t.id == id; });
}

bool UiContext::Show(HWND window, int command) {
  // The command travels in wparam and is carried out by Dispatch through ShowCommand on the UI
  // thread.
  return Enqueue(Message{window, kShowCommand, static_cast<WPARAM>(command), 0, nullptr});
}

bool UiContext::SetForeground(HWND window) { return Enqueue(Message{window, kForeground, 0, 0, nullptr}); }

bool UiContext::Post(HWND window, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam, bool from_other_process) {
  if (from_other_process && message != kMessageFromOtherProcessOk) {
    // Another process can only mean a parameter-free message: anything else would carry a pointer
    // into its own memory.
    base::Log("dropped message {:#x} from another process for window {}", message, window);
    platform::SetLastWindowError(platform::kErrorAccessDenied);
    return false;
  }
  // Messages that pass carry no payload; Enqueue still rejects a handle that is not registered.
  return Enqueue(Message{window, message, wparam, lparam, nullptr});
}

}  // namespace ui::toolkit
