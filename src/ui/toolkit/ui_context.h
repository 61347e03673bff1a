// The UI thread's state: its windows, the message queue, control timers, the clock and the modal
// loops. One per process; the thread that makes the first window becomes the UI thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/window_registry.h"
#include "ui/toolkit/backend.h"
#include "ui/toolkit/window.h"

namespace ui::toolkit {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t NowMs() const = 0;
};

// A clock that moves only when told to (tests).
class FakeClock : public Clock {
 public:
  std::int64_t NowMs() const override { return now_; }
  void Advance(std::int64_t ms) { now_ += ms; }

 private:
  std::int64_t now_ = 1000;
};

// Settings of the toolkit (section "ui").
struct UiSettings {
  std::string backend = "sdl";  // "sdl" or "headless"
  bool gl_framebuffer = false;  // the window surface through GL instead of in memory
};

class UiContext : public platform::LocalWindowHost {
 public:
  static UiContext& Get();

  // Makes the calling thread the UI thread when there is none yet.
  void AdoptThread();
  bool IsUiThread() const;
  // False, with a log line and the last error kErrorWrongThread, when not on the UI thread: the
  // caller then refuses the call. A window or control is touched from its thread only; other
  // threads post (PostMessage, a modal's end).
  bool CheckThread(const char* what) const;

  // The backend of the setting "ui.backend", started on first use; null when it cannot start.
  Backend* GetBackend();
  // Why the backend could not start ("ui backend sdl cannot start: no display (video driver
  // offscreen)"); empty while it has not failed.
  const std::string& backend_failure() const { return backend_failure_; }
  // Replaces the backend (tests choose one before their first window).
  void UseBackendForTesting(std::unique_ptr<Backend> backend);
  void SetClockForTesting(Clock* clock);  // null: the steady clock
  std::int64_t NowMs() const;

  WindowImplBase* Find(HWND hwnd) const;
  std::vector<WindowImplBase*> Windows() const;
  int Depth() const { return depth_; }
  // Whether the window takes input now: not while a modal loop above its level runs. Messages and
  // timers reach every window, as the loop of a box runs its owner's handlers too.
  bool Eligible(const WindowImplBase* window) const { return window->level_ >= depth_; }

  bool Enqueue(Message m);
  // Ends a wait of the loop from any thread (work that is not a message has arrived).
  void WakeForTesting();
  // Processes one input event, message or due timer; false when there was nothing to do.
  bool PumpOnce();
  void PumpUntilIdleForTesting();
  // Runs a modal loop on the window until it is gone; its close code.
  int RunModal(WindowImplBase& window);
  // Called when a loop is idle; returns true when it did something (the test driver's scripts).
  void SetIdleHookForTesting(std::function<bool()> hook) { idle_hook_ = std::move(hook); }
  // Called by every loop, nested modal loops too, after the queued messages and before the timers:
  // work that arrives from another thread and has woken the loop (WakeForTesting). Returns true when it did
  // something. Set before the first window.
  void SetRequestHookForTesting(std::function<bool()> hook) { request_hook_ = std::move(hook); }

  // When the next timer is due; none without one.
  std::optional<std::int64_t> NextTimerDue() const;
  void SetTimer(WindowImplBase* window, Control* control, UINT id, UINT elapse_ms);
  void KillTimer(WindowImplBase* window, Control* control, UINT id);

  // LocalWindowHost: requests from the registry's listener (any thread).
  bool Show(HWND window, int command) override;
  bool SetForeground(HWND window) override;
  bool Post(HWND window, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam, bool from_other_process) override;

  // Internal messages of the toolkit.
  static constexpr UINT kShowCommand = 0xC001;
  static constexpr UINT kForeground = 0xC002;
  static constexpr UINT kEndModal = 0xC003;

 private:
  friend class WindowImplBase;
  UiContext();
  void AddWindow(WindowImplBase* window);
  // Removes the window and frees the messages still queued for it.
  void RemoveWindow(WindowImplBase* window);
  void Wait();
  void PaintDirty();
  bool DeliverInput(const InputEvent& e);

  struct Timer {
    WindowImplBase* window;
    Control* control;
    UINT id;
    std::int64_t interval;
    std::int64_t due;
  };

  std::atomic<std::thread::id> ui_thread_{};
  std::unique_ptr<Backend> backend_;
  std::atomic<Backend*> waker_{nullptr};  // backend_ as other threads see it, to wake the loop
  bool backend_tried_ = false;
  std::string backend_failure_;
  Clock* clock_ = nullptr;
  mutable std::mutex mutex_;  // windows_ and queue_
  std::condition_variable wake_;
  std::map<HWND, WindowImplBase*> windows_;
  std::deque<Message> queue_;
  bool woken_ = false;
  std::vector<Timer> timers_;
  std::vector<InputEvent> pending_input_;
  int depth_ = 0;
  std::function<bool()> idle_hook_;
  std::function<bool()> request_hook_;
  // Controls of windows destroyed while a click of theirs was being handled: freed once the
  // outermost click returns, since the handler's caller is still inside one of them.
  int clicks_in_progress_ = 0;
  std::vector<std::unique_ptr<Control>> retired_;
};

}  // namespace ui::toolkit
