// Progress and completion: engine events, the store's reports on the target application, the
// environment check and the completion sequence.
#include <array>
#include <charconv>
#include <cmath>
#include <thread>

#include <fmt/xchar.h>

#include "app/global_config.h"
#include "app/install_settings.h"
#include "app/install_state.h"
#include "base/logger.h"
#include "base/text.h"
#include "engine/core/engine_timings.h"
#include "engine/core/environment_watcher.h"
#include "ipc/store_launch/market_launch.h"
#include "machine/process_util.h"
#include "sysinfo/installer_events.h"
#include "ui/installer/cards.h"
#include "ui/installer/install_window.h"
#include "platform/thread_start.h"

namespace ui::installer {
namespace {

// Indexed by the event's component type. Types 7 to 11 give an empty label, and ComponentLabel
// also gives an empty label for any type outside 0–11.
constexpr std::array<const wchar_t*, 12> kComponentLabels = {
    L"Other", L"Lumora组件", L"虚拟化组件", L"Android子系统", L"Talkiv小程序组件", L"云游戏组件", L"KW小程序组件",
    L"", L"", L"", L"", L""};
constexpr ui::toolkit::Argb kFailureColour = 0xFFFF0055;
// These bits are read from ctrl_flags through CtrlBit. Bit 4 gates the store flow in
// InstallComplete, bit 1 makes the environment check required, and bit 8 uninstalls and closes on
// a failure.
constexpr std::int32_t kAppInstallMode = 4;  // ctrl_code bits
constexpr std::int32_t kEnvCheckRequired = 1;
constexpr std::int32_t kUninstallOnFailure = 8;
// A continue-install task is saved only while continue_count is below this. A count of 2 saves a
// task carrying 3; a count of 3 saves none.
constexpr std::int32_t kAutoContinueLimit = 3;

std::wstring ComponentLabel(std::optional<std::int32_t> type) {
  // A missing type falls back to index 1, not to "Other". For example, nullopt gives label 1 and
  // 12 gives an empty string.
  const std::int32_t index = type.value_or(1);
  return index >= 0 && index < static_cast<std::int32_t>(kComponentLabels.size()) ? kComponentLabels[index] : L"";
}

std::wstring DownloadText(double percent, std::wstring_view label) {
  // The percent is shown with two decimals, so 37.5 appears as "37.50%".
  return fmt::format(L"{:.2f}% 正在下载{}，请稍候...", percent, label);
}

// The bar's value: truncated toward zero and kept on the bar.
int BarValue(double value) {
  // NaN, infinities and negatives give 0. For example, 99.9 truncates to 99 and 250 caps at 100.
  if (!std::isfinite(value) || value <= 0) return 0;
  return value >= 100 ? 100 : static_cast<int>(value);
}

// The store's progress fraction; anything but a finite decimal number counts as 0.
double ParseFraction(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value);
  // The whole string must parse. "0.5x" stops early and gives 0, "inf" parses but is not finite
  // and gives 0, and "1.5" is clamped to 1.
  if (error != std::errc() || at != end || !std::isfinite(value)) return 0;
  return std::clamp(value, 0.0, 1.0);
}

// The flags are read again on every call, so a change to ctrl_flags takes effect for later checks.
bool CtrlBit(std::int32_t bit) { return (app::GetGlobalConfig().ctrl_flags & bit) != 0; }

std::wstring FailureText() {
  const app::GlobalConfig& config = app::GetGlobalConfig();
  // With install_ui 1 there is a single message whatever the error. Otherwise the three list and
  // download errors share the network message and every other code gets the generic one.
  if (config.install_ui == 1) return L"安装失败，请重新尝试下载";
  switch (config.error_code.load()) {
    case engine::kListRequestFailed:
    case engine::kDownloadFailed:
    case engine::kListUnusable:
      return L"网络下载失败，请检查网络后重新安装";
    default:
      return L"安装失败，请重试";
  }
}

// Tells the store's SDK process that the install ended and marks the SDK install as done.
void MarkSdkInstallEnded() {
  engine::SendInstallerState("end_install", app::GetGlobalConfig().sdk_product);
  app::InstallMark(L"daruv.sdk.mark").Set();
}

}  // namespace

// Used as the deleter for the watcher thread. When the thread deletes itself, the jthread
// destructor would try to join its own thread, so it is detached first. In every other case,
// delete joins it after the stop request.
void StopAndJoinThread::operator()(std::jthread* thread) const {
  thread->request_stop();
  if (thread->joinable() && thread->get_id() == std::this_thread::get_id()) thread->detach();
  delete thread;
}

void InstallWindow::OnInstallCtrl(const engine::InstallEvent& event) {
  const app::GlobalConfig& config = app::GetGlobalConfig();
  switch (event.code) {
    case engine::kDownloadProgress: {
      // A missing or non-finite percent counts as 0.
      const double percent = event.percent && std::isfinite(*event.percent) ? *event.percent : 0.0;
      // The engine's download fills only the first percent_scale_ share of the bar; the rest
      // belongs to the store's app phase. For example, a scale of 0.4 and 50% downloaded shows
      // 20.00%.
      const double shown = percent * percent_scale_;
      if (installing_precent_label_) installing_precent_label_->SetText(DownloadText(shown, ComponentLabel(event.component_type)));
      if (installing_progress_) installing_progress_->SetValue(BarValue(shown));
      break;
    }
    case engine::kInstallStarted:
      SetInstallBusy(true);
      break;
    case engine::kInstallingComponent: {
      if (installing_precent_label_) {
        installing_precent_label_->SetText(fmt::format(L"正在{}{}，请稍候...", verb_, ComponentLabel(event.component_type)));
      }
      base::Log("set progress {} {} {}", 100, percent_scale_, percent_scale_ * 100);
      // Installing a component jumps the bar to the end of the engine's share, for example 40 with
      // a scale of 0.4.
      if (installing_progress_) installing_progress_->SetValue(BarValue(percent_scale_ * 100));
      break;
    }
    case engine::kInstallFinished:
      SetInstallBusy(false);
      break;
    case engine::kRunComplete:
      SetInstallBusy(false);
      // Busy is cleared before the completion sequence, because InstallComplete may launch the
      // store or finish the window.
      InstallComplete();
      break;
    case engine::kEnvCheckPassed:
      // HandleCheckEnvironmentResult returns true when this result must be dropped. Only the first
      // result, and only while the check is required, gets past it.
      if (HandleCheckEnvironmentResult(event.code)) break;
      app_flow_started_ = true;
      // The false argument says no environment check is pending. The detached wait thread then
      // posts kMsgStoreProcessEnded once the store process is gone.
      ipc::store_launch::LaunchMarketInstallApp(false);
      StartStoreProcessWait();
      break;
    case engine::kEnvCheckCancelled:
      if (HandleCheckEnvironmentResult(event.code)) break;
      // If the store is already installed, the cancel card is shown. On a new install, bit 8
      // uninstalls instead. The window closes in both cases.
      if (app::IsAppStoreInstalled()) {
        ShowCard(GetHWND(), CheckEnvCancelCard(), current_card_, FeedbackGroup());
      } else if (CtrlBit(kUninstallOnFailure)) {
        engine::Uninstall();
      }
      StopAndClose();
      break;
    case engine::kEnvCheckTimedOut:
    case engine::kEnvCheckFailed:
      OnCheckEnvironmentFailed(event);
      break;
    case engine::kOtherInstallerRunning:
      // This card is shown with no parent window and "none_card" as the current card, unlike the
      // other cards here.
      ShowCard(0, ExistingInstallCard(config.sdk_product), "none_card", net::KWGroupCfg());
      StopAndClose();
      break;
    case engine::kNewerInstallerTookOver:
      StopAndClose();
      break;
    case engine::kRunFailed:
    case engine::kRunCancelled:
      // A failed or cancelled run leaves the failure text on the label. The window stays open
      // unless bit 8 is set, in which case the card is shown, the uninstall runs and the window
      // closes.
      SetInstallBusy(false);
      if (installing_precent_label_) {
        installing_precent_label_->SetText(FailureText());
        installing_precent_label_->SetTextColor(kFailureColour);
      }
      sysinfo::ReportInstallError();
      if (CtrlBit(kUninstallOnFailure)) {
        ShowCard(GetHWND(), InstallFailedCard(title_), current_card_, FeedbackGroup());
        engine::Uninstall();
        StopAndClose();
      }
      break;
    default:
      break;
  }
}

// Returns true to discard the result. On the first accepted result it removes the continue-install
// task and sets env_result_handled_, so a later timeout or failure after a pass is dropped. It
// then stops the watcher thread.
bool InstallWindow::HandleCheckEnvironmentResult(int code) {
  const app::GlobalConfig& config = app::GetGlobalConfig();
  base::Log("[check env] result {} is_already_handled {} is_required_check_env {}", code, env_result_handled_,
            CtrlBit(kEnvCheckRequired));
  if (!CtrlBit(kEnvCheckRequired) || env_result_handled_) {
    base::Log("discard check environment result");
    return true;
  }
  engine::RemoveContinueInstallTask(config.merged_install_json, config.continue_count, 0);
  env_result_handled_ = true;
  if (env_check_watcher_) {
    env_check_watcher_.reset();  // stops and joins it
    base::Log("check environ thread stoped");
  }
  return false;
}

void InstallWindow::OnCheckEnvironmentFailed(const engine::InstallEvent& event) {
  if (HandleCheckEnvironmentResult(event.code)) return;
  // A result without a message shows the card with an empty text.
  ShowCard(GetHWND(), CheckEnvFailedCard(event.message.value_or("")), current_card_, FeedbackGroup());
  // Uninstall happens only on a new install (store absent) with bit 8 set.
  if (!app::IsAppStoreInstalled() && CtrlBit(kUninstallOnFailure)) {
    base::Log("this time is new install. check env user canceled. do uninstall");
    engine::Uninstall();
  }
  StopAndClose();
}

void InstallWindow::OnAppInstallCtrl(const engine::InstallerAppInstallState& state) {
  app::GlobalConfig& config = app::GetGlobalConfig();
  // States for another app are ignored. When no app id is configured, only a state with an empty
  // app_id matches.
  if (state.app_id != config.GetInstallConfig().app_id.value_or("")) return;
  // The title is used as the label only while the store reports the engine is installing;
  // otherwise the label is empty.
  const std::wstring label = state.is_installing_engine ? title_ : std::wstring();
  const auto set_text = [this](const std::wstring& text) {
    if (installing_precent_label_) installing_precent_label_->SetText(text);
  };
  const auto set_bar = [this](int value) {
    if (installing_progress_) installing_progress_->SetValue(value);
  };
  const std::string& s = state.state;
  if (s == "app_downloading") {
    app_flow_started_ = true;
    const double p = ParseFraction(state.progress);
    // The window turns busy once the fraction passes 0.9.
    SetInstallBusy(p > 0.9);
    // This maps the store's fraction into the remaining share of the bar. With a scale of 0.4 and
    // p = 0.5, the value is 0.6·0.5·100 + 40 = 70.
    const double value = (1 - percent_scale_) * p * 100 + percent_scale_ * 100;
    set_text(DownloadText(value, label));
    set_bar(BarValue(value));
  } else if (s == "app_download_complete") {
    SetInstallBusy(true);
    // App type 1 gets its own startup text; every other type shows the download text at 100%.
    set_text(config.GetAppType().value_or(0) == 1 ? std::wstring(L"正在启动虚拟化组件，请稍候...")
                                                  : DownloadText(100.0, label));
    app_flow_started_ = true;
    // Only with install_ui 1 and this one engine name does a completed download fill the bar, mark
    // the SDK install as ended and make the shortcuts.
    if (config.install_ui == 1 && state.engine_name.value_or("") == "TQApp") {
      set_bar(100);
      MarkSdkInstallEnded();
      CreateInstallShortcuts();
    }
  } else if (s == "app_download_error" || s == "app_install_error") {
    SetInstallBusy(false);
    base::Log("app install error. state: {}", s);
    app_flow_started_ = false;
    // With bit 8 set, the failure card is shown, the uninstall runs and the window closes. Without
    // it, only the complete card is shown.
    if (CtrlBit(kUninstallOnFailure)) {
      ShowCard(GetHWND(), InstallAppFailedCard(title_, state.error_code.value_or(0)), current_card_, FeedbackGroup());
      engine::Uninstall();
      StopAndClose();
    } else {
      SwitchCard(current_card_, kCompleteCard, false);
    }
  } else if (s == "app_install_start" || s == "app_installing") {
    SetInstallBusy(true);
    app_flow_started_ = true;
    base::Log("app install state: {}, set progress max", s);
    set_text(fmt::format(L"正在{}{}，请稍候...", verb_, label));
    set_bar(100);
  } else if (s == "app_install_complete") {
    SetInstallBusy(false);
    app_flow_started_ = false;
    base::Log("app install complete");
    FinishAndLaunch();
  } else if (s == "app_download_pause" || s == "app_download_removed" || s == "kestrun_store_exit") {
    // Pause, removal and store exit close the window only once the app flow has started; before
    // that they are ignored.
    if (!app_flow_started_) {
      base::Log("not start install yet. ignore app ctrl msg state {}", s);
      return;
    }
    SetInstallBusy(false);
    app_flow_started_ = false;
    base::Log("error happended. close. {}", s);
    Close(1);
  }
}

void InstallWindow::InstallComplete() {
  app::GlobalConfig& config = app::GetGlobalConfig();
  // The SDK end mark is set first, before the stop check, so it is sent even for a run that was
  // stopped.
  if (config.install_ui == 1) MarkSdkInstallEnded();
  // An install task made them before its last value; a run with nothing to install makes them here.
  if (!task_started()) CreateInstallShortcuts();
  // A stop is final: the end of a run that its stop-and-close outlived (the run was past its last
  // cancel) starts nothing more, neither the store nor a continue-install task the stop removed.
  if (stop_.load()) {
    base::Log("the run ended after its stop: nothing more of the completion runs");
    return;
  }
  // With no target app, or with bit 4 clear, the store is not involved and the window finishes and
  // launches directly.
  if (!app::HasTargetApp() || !CtrlBit(kAppInstallMode)) {
    FinishAndLaunch();
    return;
  }
  const bool device_check = SupportsDeviceCheck();
  // The check is skipped when an installed store is older than the device-check version, or when
  // bit 1 is clear. The store is then told whether a check was required.
  if (!device_check || !CtrlBit(kEnvCheckRequired)) {
    base::Log("not do env check. {} {}", CtrlBit(kEnvCheckRequired), device_check);
    app_flow_started_ = true;
    ipc::store_launch::LaunchMarketInstallApp(CtrlBit(kEnvCheckRequired));
    StartStoreProcessWait();
    return;
  }
  base::Log("check env require");
  const bool store_installed = app::IsAppStoreInstalled();
  if (config.continue_count < kAutoContinueLimit) {
    base::Log("is ok to auto continue install");
    const app::InstallConfig install = config.GetInstallConfig();
    if ((store_installed && app::GetAppStoreAutoStartSwitch() != 1) ||
        (!store_installed && install.auto_start_market && *install.auto_start_market == 0)) {
      base::Log("set kestrun installer auto start");
      engine::SetInstallerAutoStart();
    }
    // The task records the next count and the install config as JSON, so a later run can continue
    // the install.
    engine::SaveContinueInstallTaskInfo({config.continue_count + 1, nlohmann::json(install).dump(), "", 0});
  }
  // Whether the store was already running before the launch below is passed to the watcher.
  const bool store_running = machine::FindProcessIdByName(ipc::store_launch::kStoreExecutable) != 0;
  // The watcher holds only a weak reference, so it never keeps the window alive.
  std::weak_ptr<engine::IInstallNotify> sink = weak_from_this();
  // A new watcher replaces the old one, which is stopped and joined first.
  env_check_watcher_.reset();
  env_check_watcher_.reset(new std::jthread(platform::WithSignalStack([store_running, sink](std::stop_token stop) {
    engine::CheckEnvironmentWatcher(stop, store_running, sink);
  })));
  // The watcher is started before the store opens the device check, so it is already running when
  // the result arrives.
  ipc::store_launch::LaunchMarketEx(ipc::store_launch::BuildOpenDeviceCheckProtocol(), true);
}

void InstallWindow::StartStoreProcessWait() {
  // The thread gets only the window handle, not this, and talks to the window only through the
  // posted message.
  std::thread(platform::WithSignalStack(&InstallWindow::WaitStoreProcessThread), GetHWND()).detach();
}

void InstallWindow::WaitStoreProcessThread(HWND window) {
  const auto pause = engine::Timings().store_process_poll;
  // The thread waits two pauses before the first check, then one pause before each later check,
  // and ends at the first poll that finds no store process.
  std::this_thread::sleep_for(pause);
  do {
    std::this_thread::sleep_for(pause);
  } while (machine::FindProcessIdByName(ipc::store_launch::kStoreExecutable) != 0);
  base::Log("store process ended. switch to the complete card");
  ui::toolkit::PostMessage(window, kMsgStoreProcessEnded, 0, 0);
}

}  // namespace ui::installer
