/*
 * Runs an install through sinks that own the work object and an InstallTask. StartTask creates the
 * task under task_mutex_, and the single stop (StopOnce, behind a once flag) takes the task under
 * the same mutex. As a result, a task is either started before the stop and then stopped, or never
 * started. A silent run's Exec starts the task and waits on done_ until stop_ is set by a final
 * event, by the task's return or by the stop. Every event passes through OnReportedEvent first,
 * then OnInstallCtrl ends the run on the final codes.
 */
#include "ui/installer/install_sinks.h"

#include <chrono>
#include <string>
#include <utility>

#include <fmt/xchar.h>

#include "app/global_config.h"
#include "app/install_settings.h"
#include "app/install_state.h"
#include "base/logger.h"
#include "engine/core/engine_timings.h"
#include "ipc/store_launch/market_launch.h"
#include "net/request_stop.h"
#include "sysinfo/installer_events.h"
#include "ui/toast/toast.h"

namespace ui::installer {
namespace {

// The store name used in both the title and the body of the download toast.
constexpr const wchar_t* kStoreFullName = L"CorvaneLumora";

// Reports a common_action event whose only extra parameter is the state, "start" or "complete".
void ReportCommonAction(const char* state) { sysinfo::ReportWithCommonParams("common_action", {{"state", state}}); }

}  // namespace

// The destructor stops as well; after an earlier stop, the once flag makes this call do nothing.
InstallWrapper::~InstallWrapper() { Stop(); }

// Replaces the shared work object; this sink only drops its own reference to the previous one.
void InstallWrapper::SetWork(std::shared_ptr<engine::InstallImpl> work) { work_ = std::move(work); }

void InstallWrapper::StartTask() {
  std::lock_guard lock(task_mutex_);
  // After a stop no task starts: nobody would wait for it.
  if (task_ || stop_ || !work_) return;
  task_ = std::make_unique<engine::InstallTask>(work_);
  task_started_ = true;
  // The callback holds the sink weakly, so a sink destroyed before the task returns is never
  // touched.
  std::weak_ptr<engine::IInstallNotify> self = weak_from_this();
  task_->Start([self] {
    // The cast back to InstallWrapper lets the derived sink's TaskReturned run through the virtual
    // call.
    if (auto sink = self.lock()) static_cast<InstallWrapper&>(*sink).TaskReturned();
  });
}

void InstallWrapper::Stop() {
  // std::call_once makes every later Stop return at once, and a caller that arrives during the
  // first stop blocks until that stop has finished.
  std::call_once(stop_once_, [this] { StopOnce(); });
}

void InstallWrapper::StopOnce() {
  std::unique_ptr<engine::InstallTask> task;
  {
    std::lock_guard lock(task_mutex_);
    stop_.store(true);
    // stop_ is set and the task taken inside one lock, so a StartTask after this point sees stop_
    // and starts nothing.
    task = std::move(task_);
  }
  // A sink waiting in Exec is woken before any wait on the task; for InstallSilent this calls
  // SignalDone.
  WakeExec();
  // If no task was started, the work object only gets Cancel, and there is nothing to wait for or
  // to detach.
  if (!task) {
    if (work_) work_->Cancel();
    return;
  }
  // Every stop of a run under way (a stop signal, the window's close, the store's stop) ends its
  // server requests at once: no step then takes the failure the stop caused for a reason to try
  // again, to turn to the other stack or to go on to the next component, and the run ends as
  // cancelled. A run that has ended keeps the network for what comes after it.
  if (!work_->WaitFinished(std::chrono::steady_clock::now())) net::StopAllRequests();
  app::GlobalConfig& config = app::GetGlobalConfig();
  // True when the task ended within the engine's stop wait.
  if (task->Stop(engine::Timings().stop_wait)) {
    // "success" only for a run that succeeded; a task that ended in time on a failure names its code.
    if (const std::int32_t result = config.error_code.load(); result != engine::kSuccess) {
      base::Log("install_task exit, error_code: {}", result);
    } else {
      base::Log("install_task exit, success");
    }
    return;
  }
  // On time-out the code is logged before any rewrite, so the log shows the code the run had when
  // the stop gave up.
  const std::int32_t result = config.error_code.load();
  base::Log("install_task exit, error_code: {}", result);
  // Only success (0) and user cancel (102) become kStopTimedOut (103) and report an error. A
  // failure code such as 3 stays 3 and is not reported again here.
  if (result == engine::kSuccess || result == engine::kCancelledByUser) {
    config.error_code = engine::kStopTimedOut;
    sysinfo::ReportInstallError();
  }
  // Records that the stop gave up on a task that was still running; task_detached() reports this.
  task_detached_ = true;
}

void InstallWrapper::OnUserInstallCtrl(const engine::UserInstallCtrl& ctrl) {
  const app::GlobalConfig& config = app::GetGlobalConfig();
  // A missing app id compares as empty, so a control without one matches only a configuration
  // without one.
  const std::string app_id = config.GetInstallConfig().app_id.value_or("");
  // Without a work object, no control is acted on or logged.
  if (!work_) return;
  if (ctrl.app_id.value_or("") != app_id) return;
  // The source must equal the configured SDK product, and a missing source counts as empty.
  if (ctrl.source.value_or("") != config.sdk_product) return;
  switch (ctrl.code) {
    case engine::UserInstallCtrl::kResume:
      work_->Resume();
      base::Log("[user-ctrl] resume");
      break;
    case engine::UserInstallCtrl::kPause:
      work_->Pause();
      base::Log("[user-ctrl] pause");
      break;
    case engine::UserInstallCtrl::kStop:
      // This goes through the once-only stop, so a stop control after an earlier stop has no
      // further effect, though its log line is still written.
      Stop();
      base::Log("[user-ctrl] stop");
      break;
    // Any other code, for example 7, is ignored without a log line.
    default:
      break;
  }
}

void InstallSilent::NotifyInstallCtrl(const engine::InstallEvent& event) {
  // The shortcuts and the toast are handled before OnInstallCtrl can end the run on the same
  // event.
  OnReportedEvent(event);
  OnInstallCtrl(event);
}

void InstallSilent::OnInstallCtrl(const engine::InstallEvent& event) {
  switch (event.code) {
    case engine::kRunComplete:
      ReportCommonAction("complete");
      // The store is launched only when pullup_type is present and non-zero.
      if (app::GetGlobalConfig().GetInstallConfig().pullup_type.value_or(0) != 0) LaunchStoreAfterInstall();
      SignalDone();
      break;
    case engine::kRunFailed:
    case engine::kRunCancelled:
      // Failed and cancelled runs report an install error; like completion, both end Exec's wait.
      sysinfo::ReportInstallError();
      SignalDone();
      break;
    // When another installer owns the run, the wait ends without a report from this sink.
    case engine::kOtherInstallerRunning:
    case engine::kNewerInstallerTookOver:
      SignalDone();
      break;
    default:
      break;
  }
}

int InstallSilent::Exec() {
  ReportCommonAction("start");
  // When the store is already installed or there is nothing to install, completion goes through
  // the same path as a finished task, store launch included, and no task starts.
  if (app::IsAppStoreInstalled() || !work_) {
    NotifyInstallCtrl({.code = engine::kRunComplete});
    return 0;
  }
  StartTask();
  {
    std::unique_lock lock(done_mutex_);
    // The predicate covers a wake-up that came before the wait and any spurious wake-up.
    done_.wait(lock, [this] { return stop_.load(); });
  }
  // Stop runs here even when the wait ended on a final event, so the task is joined or detached;
  // if another thread's stop is under way, this call waits for it.
  Stop();
  return 0;
}

void InstallSilent::SignalDone() {
  {
    std::lock_guard lock(done_mutex_);
    // Setting stop_ under done_mutex_ keeps the change from landing between Exec's predicate check
    // and its wait.
    stop_.store(true);
  }
  done_.notify_all();
}

void OnReportedEvent(const engine::InstallEvent& event) {
  // The end of the install stage makes the shortcuts whatever show_install_tips says.
  if (event.code == engine::kInstallFinished) CreateInstallShortcuts();
  if (event.code != engine::kRunStarted || !app::GetGlobalConfig().show_install_tips) return;
  system_toast::ShowToast(fmt::format(L"{}开始下载", kStoreFullName),
                          fmt::format(L"{}将为您在电脑上启动手机软件，请稍候", kStoreFullName));
}

void CreateInstallShortcuts() {
  const app::GlobalConfig& config = app::GetGlobalConfig();
  // Each setting defaults to 1 (make the shortcut) when the configuration has none.
  const std::int32_t desktop = config.GetCreateDesktopLink().value_or(1);
  const std::int32_t start_menu = config.GetCreateStartMenuLink().value_or(1);
  const app::InstallMark mark(kDesktopLinkMark);
  // Refused in the window: the mark is set so that later runs skip the desktop shortcut, and none
  // is made now.
  if (config.desktop_link_toggled && desktop == 0) {
    mark.Set();
  } else if (!mark.IsSet() && desktop == 1) {
    engine::CreateDesktopShortcut();
  }
  // The start-menu shortcut ignores the mark and the toggle; only the value 1 makes it.
  if (start_menu == 1) engine::CreateStoreShortcut(engine::CreateStartMenuShortcut, engine::kFromStartMenuShortcut);
}

void LaunchStoreAfterInstall() {
  const app::InstallConfig install = app::GetGlobalConfig().GetInstallConfig();
  // When the protocol is empty or missing, the target-application or store-window launch is
  // chosen, and it still receives the empty protocol.
  std::string protocol = install.client_pseudo_protocol.value_or("");
  bool launched = false;
  if (!protocol.empty()) {
    // The flag is true for any pullup_type other than 1, a missing one (read as 0) included.
    launched = ipc::store_launch::LaunchMarketEx(protocol, install.pullup_type.value_or(0) != 1);
  } else if (app::HasTargetApp()) {
    launched = ipc::store_launch::LaunchMarketWithApp(protocol);
  } else {
    launched = ipc::store_launch::LaunchMarketWindowActive(protocol);
  }
  // The launch result and the protocol are reported whichever branch ran.
  sysinfo::ReportLaunchStore(launched, protocol);
}

}  // namespace ui::installer
