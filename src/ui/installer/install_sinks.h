// The notification sinks the installer runs an install through: the wrapper that owns the work
// object and the install task and stops them once, and the windowless sink of a silent run; and the
// two steps after a finished install, the shortcuts and the store launch.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "engine/core/install.h"
#include "engine/core/install_task.h"

namespace ui::installer {

class InstallWrapper : public engine::IInstallNotify {
 public:
  ~InstallWrapper() override;

  // Takes the work object (none when nothing is to be installed); one held before is destroyed.
  void SetWork(std::shared_ptr<engine::InstallImpl> work);
  engine::InstallImpl* work() const { return work_.get(); }

  virtual int Exec() = 0;
  // Once per sink (the installer has one): cancels the work object and waits up to the engine's
  // stop wait (3 s) for its final stage; on time-out a result of 0 or 102 becomes 103 and the task
  // is left running, detached.
  virtual void Stop();
  // Whether a stop gave up waiting and left the install task running.
  bool task_detached() const { return task_detached_.load(); }
  // Whether the install task was started (a stop that comes first keeps it from starting).
  bool task_started() const { return task_started_.load(); }

  void OnUserInstallCtrl(const engine::UserInstallCtrl& ctrl) override;

 protected:
  // Starts the install task once; when the work object's main operation returns, TaskReturned runs
  // on the task.
  void StartTask();
  virtual void TaskReturned() {}
  // The stop has begun: a sink waiting for the end of the run stops waiting.
  virtual void WakeExec() {}

  std::atomic<bool> stop_{false};
  std::shared_ptr<engine::InstallImpl> work_;

 private:
  void StopOnce();

  std::once_flag stop_once_;
  std::mutex task_mutex_;  // orders starting the task against the stop that takes it
  std::unique_ptr<engine::InstallTask> task_;
  std::atomic<bool> task_detached_{false};
  std::atomic<bool> task_started_{false};
};

class InstallSilent : public InstallWrapper {
 public:
  void NotifyInstallCtrl(const engine::InstallEvent& event) override;
  void NotifyAppInstallCtrl(const engine::InstallerAppInstallState& state) override { OnAppInstallCtrl(state); }
  void OnInstallCtrl(const engine::InstallEvent& event) override;
  // The store's application-install states do not concern a silent run.
  void OnAppInstallCtrl(const engine::InstallerAppInstallState&) override {}

  // The whole run: the install task, the wait for its end and the stop.
  int Exec() override;
  // Sets the stop flag and wakes Exec.
  void SignalDone();

 protected:
  // The task's main operation returned: whatever it reported, Exec must not wait on.
  void TaskReturned() override { SignalDone(); }
  void WakeExec() override { SignalDone(); }

 private:
  std::mutex done_mutex_;
  std::condition_variable done_;
};

// What each sink does as an event arrives, on the thread that reports it (the install task), before
// the event goes on: a run asked for install tips announces the download with the toast on the run's
// start, and the install stage's end makes the shortcuts. The engine sends that end before the
// install's last value, so the store counts as installed only with its shortcuts.
void OnReportedEvent(const engine::InstallEvent& event);

// The desktop shortcut unless the user refused it or the mark says one was made before, and the
// start-menu shortcut, as the configuration asks.
void CreateInstallShortcuts();
// Opens the store: the channel's protocol, the target application, or the store's window.
void LaunchStoreAfterInstall();

using engine::kDesktopLinkMark;

}  // namespace ui::installer
