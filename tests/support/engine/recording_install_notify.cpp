/*
 * Records every install notification in a per-kind vector under one mutex, then wakes waiters on a
 * condition variable. OnInstallCtrl and OnAppInstallCtrl forward to the Notify methods, so both
 * paths fill the same lists. Readers get copies taken under the lock. WaitUntil checks a caller's
 * predicate against those copies and sleeps on the condition variable between checks.
 */
#include "tests/support/engine/recording_install_notify.h"

namespace engine::testing {

void RecordingInstallNotify::Arrived() { arrived_.notify_all(); }

void RecordingInstallNotify::NotifyInstallCtrl(const InstallEvent& event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  // The notify comes after the lock is released, so a woken waiter's predicate can take the mutex
  // at once.
  Arrived();
}

void RecordingInstallNotify::NotifyAppInstallCtrl(const InstallerAppInstallState& state) {
  {
    std::lock_guard lock(mutex_);
    app_states_.push_back(state);
  }
  Arrived();
}

void RecordingInstallNotify::OnInstallParamsChange(const InstallerParams& params) {
  {
    std::lock_guard lock(mutex_);
    params_.push_back(params);
  }
  Arrived();
}

void RecordingInstallNotify::OnUserInstallCtrl(const UserInstallCtrl& ctrl) {
  std::function<void(const UserInstallCtrl&)> action;
  {
    std::lock_guard lock(mutex_);
    controls_.push_back(ctrl);
    // The action is copied under the lock and run outside it, so an action that calls Controls or
    // SetOnUserInstallCtrl does not deadlock on the non-recursive mutex.
    action = on_user_ctrl_;
  }
  if (action) action(ctrl);
  Arrived();
}

void RecordingInstallNotify::SetOnUserInstallCtrl(std::function<void(const UserInstallCtrl&)> action) {
  std::lock_guard lock(mutex_);
  on_user_ctrl_ = std::move(action);
}

std::vector<InstallEvent> RecordingInstallNotify::Events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::int32_t> RecordingInstallNotify::EventCodes() const {
  std::lock_guard lock(mutex_);
  std::vector<std::int32_t> codes;
  for (const auto& event : events_) codes.push_back(event.code);
  return codes;
}

std::vector<InstallerAppInstallState> RecordingInstallNotify::AppStates() const {
  std::lock_guard lock(mutex_);
  return app_states_;
}

std::vector<InstallerParams> RecordingInstallNotify::Params() const {
  std::lock_guard lock(mutex_);
  return params_;
}

std::vector<UserInstallCtrl> RecordingInstallNotify::Controls() const {
  std::lock_guard lock(mutex_);
  return controls_;
}

bool RecordingInstallNotify::WaitUntil(const std::function<bool(const RecordingInstallNotify&)>& done,
                                       std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The predicate is checked before the deadline, so a zero timeout still returns true when the
  // condition already holds.
  while (!done(*this)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // done() takes the lock itself; a short wait covers an arrival between the two.
    std::unique_lock lock(mutex_);
    // A wakeup with nothing new only costs one more check, because the loop tests the predicate
    // and the deadline again.
    arrived_.wait_for(lock, std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace engine::testing
