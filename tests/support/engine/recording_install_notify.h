// A sink that keeps everything it is told, in arrival order, and lets a caller wait for it; the
// windowless runs of the tests use it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "engine/core/install_notify.h"

namespace engine::testing {

class RecordingInstallNotify : public IInstallNotify {
 public:
  void NotifyInstallCtrl(const InstallEvent& event) override;
  void NotifyAppInstallCtrl(const InstallerAppInstallState& state) override;
  void OnInstallParamsChange(const InstallerParams& params) override;
  void OnInstallCtrl(const InstallEvent& event) override { NotifyInstallCtrl(event); }
  void OnAppInstallCtrl(const InstallerAppInstallState& state) override { NotifyAppInstallCtrl(state); }
  void OnUserInstallCtrl(const UserInstallCtrl& ctrl) override;

  // Called with every control request after it is recorded (on the caller's thread).
  void SetOnUserInstallCtrl(std::function<void(const UserInstallCtrl&)> action);

  std::vector<InstallEvent> Events() const;
  std::vector<std::int32_t> EventCodes() const;
  std::vector<InstallerAppInstallState> AppStates() const;
  std::vector<InstallerParams> Params() const;
  std::vector<UserInstallCtrl> Controls() const;
  // Waits until `done` holds for what has arrived; false when the time ran out.
  bool WaitUntil(const std::function<bool(const RecordingInstallNotify&)>& done, std::chrono::milliseconds timeout);

 private:
  void Arrived();

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<InstallEvent> events_;
  std::vector<InstallerAppInstallState> app_states_;
  std::vector<InstallerParams> params_;
  std::vector<UserInstallCtrl> controls_;
  std::function<void(const UserInstallCtrl&)> on_user_ctrl_;
};

}  // namespace engine::testing
