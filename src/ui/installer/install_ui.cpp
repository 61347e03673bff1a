/*
 * Implements the installer's window. It finds its controls, manages the busy state and the quit
 * box, and sends every end of the run through StopAndClose. A stop from another thread posts
 * kMsgStopAndClose and waits on stop_done_cv_ until StopAndCloseOnUiThread, which runs once, has
 * hidden the window, released the installer mutex, stopped the install and closed. Without a
 * window, or on the UI thread, that step runs directly. A detached thread fetches the feedback
 * group, which ShowQuitDialog passes to the quit card under group_mutex_.
 */
#include "ui/installer/install_ui.h"

#include <chrono>
#include <fmt/xchar.h>

#include "app/global_config.h"
#include "app/install_state.h"
#include "base/logger.h"
#include "base/text.h"
#include "engine/core/continue_install.h"
#include "engine/core/engine_timings.h"
#include "ipc/store_launch/market_launch.h"
#include "machine/named_mutex.h"
#include "machine/process_util.h"
#include "machine/system_probe.h"
#include "sysinfo/installer_events.h"
#include "ui/installer/cards.h"
#include "ui/installer/message_box.h"
#include "ui/installer/ui_settings.h"
#include "ui/toolkit/ui_context.h"
#include "platform/thread_start.h"

namespace ui::installer {
namespace {

// How long a stop from another thread waits for the UI thread to have run it: the engine's stop
// wait and a margin for the UI thread to finish what it is doing.
std::chrono::milliseconds CrossThreadStopWait() { return engine::Timings().stop_wait + std::chrono::seconds(5); }

// Opens the page through the shell in a normal window; a non-zero result is only logged.
void OpenPage(const std::string& url) {
  const unsigned error = machine::ShellExecuteAndWait(base::Utf8ToWide(url), L"", false, L"", machine::kSwShowNormal, 0);
  if (error != 0) base::Log("open page failed: {}", error);
}

}  // namespace

InstallUI::InstallUI() {
  // An empty or missing display name falls back to "CorvaneLumora".
  const std::string name = app::GetGlobalConfig().GetDisplayName().value_or("");
  title_ = name.empty() ? L"CorvaneLumora" : base::Utf8ToWide(name);
}

InstallUI::~InstallUI() = default;

// The detached thread gets only a weak pointer, so it never keeps the window alive; weak_from_this
// needs this object to be owned by a shared_ptr.
void InstallUI::StartFeedbackWorker() { std::thread(platform::WithSignalStack(FeedbackConfigThread), weak_from_this()).detach(); }

void InstallUI::FeedbackConfigThread(std::weak_ptr<engine::IInstallNotify> window) {
  // The window is held weakly while the server answers; the run may end first.
  const net::KWGroupCfg group = net::FetchKWGroupCfg("");
  // The window may be gone by the time the server answers; the fetched group is then dropped.
  const auto self = window.lock();
  if (!self) return;
  auto& ui = dynamic_cast<InstallUI&>(*self);
  {
    std::lock_guard lock(ui.group_mutex_);
    // Stored under group_mutex_ because FeedbackGroup reads it from another thread.
    ui.group_ = group;
  }
  // Runs on the worker thread, after the lock is released.
  ui.OnFeedbackConfigLoaded();
}

net::KWGroupCfg InstallUI::FeedbackGroup() const {
  // Returns a copy, so callers hold no lock while they use the group.
  std::lock_guard lock(group_mutex_);
  return group_;
}

void InstallUI::InitControls() {
  const app::GlobalConfig& config = app::GetGlobalConfig();
  main_card_ = FindControl<ui::toolkit::Container>(L"main_card");
  install_btn_ = FindControl<ui::toolkit::Button>(L"install_btn");
  close_btn_ = FindControl<ui::toolkit::Button>(L"close_btn");
  install_start_card_ = FindControl<ui::toolkit::Container>(L"install_start_card");
  authorize_option_ = FindControl<ui::toolkit::Option>(L"authorize_option");
  // A non-zero auto_authorize selects the option and enables the install button, but only when the
  // option exists.
  if (config.GetInstallConfig().auto_authorize.value_or(0) != 0 && authorize_option_) {
    authorize_option_->Selected(true, true);
    UpdateInstallButton(true);
  }
  agreement_label_ = FindControl<ui::toolkit::Button>(L"agreement_label");
  policy_label_ = FindControl<ui::toolkit::Button>(L"policy_label");
  installing_card_ = FindControl<ui::toolkit::Container>(L"installing_card");
  installing_precent_label_ = FindControl<ui::toolkit::Label>(L"installing_precent_label");
  installing_progress_ = FindControl<ui::toolkit::Progress>(L"installing_progress");
  if (app::IsAppStoreInstalledNotFully()) {
    // A store installed but not fully starts the page at 50%, with the label showing 50.00% and an
    // empty name.
    if (installing_precent_label_) installing_precent_label_->SetText(fmt::format(L"{:.2f}% 正在下载{}，请稍候...", 50.0, L""));
    if (installing_progress_) installing_progress_->SetValue(50);
  }
}

void InstallUI::Notify(TNotifyUI& msg) {
  // Taken before OnNotify, because a handler may end this window; afterwards the token tells
  // whether this object can still be touched.
  const auto alive = AliveToken();
  OnNotify(msg);
  if (!*alive) return;
  // The busy timer on the close button ends the busy state: the button reappears and the timer is
  // killed, so it fires only once.
  if (msg.sType == L"timer" && close_btn_ && msg.pSender == close_btn_ && msg.wParam == kBusyTimerId) {
    close_btn_->SetVisible(true);
    close_btn_->SetEnabled(true);
    busy_ = false;
    KillTimer(close_btn_, kBusyTimerId);
  }
  WindowImplBase::Notify(msg);
}

void InstallUI::OnClose(bool& handled) {
  // The stop's own close goes through even while busy: the run is over.
  if (stop_.load()) return;
  // While busy, the close is swallowed; the close button stays hidden until the busy timer fires.
  if (busy_) {
    handled = true;
    return;
  }
  sysinfo::ReportClick(current_card_, "close_btn");
  // Declining the quit box keeps the window open.
  if (!ShowQuitDialog(current_card_)) {
    handled = true;
    return;
  }
  const app::GlobalConfig& config = app::GetGlobalConfig();
  // Bit 8 of ctrl_flags asks for an uninstall on close when the store is not installed.
  if (!app::IsAppStoreInstalled() && (config.ctrl_flags & 8)) {
    base::Log("on close. try do uninstall");
    engine::Uninstall();
  }
  // The store is told once, and the flag is cleared so a later close does not repeat it.
  if (app_flow_started_) {
    ipc::store_launch::LaunchMarketInstallApp(false);
    app_flow_started_ = false;
  }
  StopAndClose();
}

LRESULT InstallUI::HandleCustomMessage(Message& msg, bool& handled) {
  // A posted stop arrives here on the UI thread and calls StopAndClose there, which then takes the
  // once-only path.
  if (msg.msg == kMsgStopAndClose) {
    StopAndClose();
    handled = true;
    return 0;
  }
  OnCustomMessage(msg, handled);
  return 0;
}

void InstallUI::StopAndClose() {
  if (GetHWND() != 0 && !ui::toolkit::UiContext::Get().IsUiThread()) {
    // The window belongs to the UI thread: the stop runs there, and this caller (the store's stop on
    // an IPC thread, a stop request) returns once it ran.
    if (ui::toolkit::PostMessage(GetHWND(), kMsgStopAndClose, 0, 0)) {
      // Once the message is posted, this thread waits for stop_done_ for at most the stop wait
      // plus 5 s and only logs if the time runs out.
      std::unique_lock lock(stop_done_mutex_);
      if (!stop_done_cv_.wait_for(lock, CrossThreadStopWait(), [this] { return stop_done_; })) {
        base::Log("stop and close: the window did not stop in time");
      }
      return;
    }
  }
  // If posting fails, the stop runs on the calling thread, where StopAndCloseOnUiThread skips its
  // window steps.
  std::call_once(stop_and_close_once_, [this] { StopAndCloseOnUiThread(); });
}

void InstallUI::StopAndCloseOnUiThread() {
  const app::GlobalConfig& config = app::GetGlobalConfig();
  // Off the UI thread the window is neither hidden nor closed, but every other step still runs.
  const bool has_window = GetHWND() != 0 && ui::toolkit::UiContext::Get().IsUiThread();
  if (has_window) ShowWindow(false, false);
  // Removes this run's continue-install task before the install is stopped.
  engine::RemoveContinueInstallTask(config.merged_install_json, config.continue_count, 1);
  // The installer mutex is released before the install stops, with a missing channel id read as 0.
  machine::ReleaseInstallerMutex(config.GetInstallConfig().channel_id.value_or(0), config.install_action,
                              machine::IsProcessElevated());
  // The qualified call runs InstallWrapper's own Stop, whatever override this class may have.
  InstallWrapper::Stop();
  if (has_window) Close(1);
  // Reports the exposure of the card that was showing when the stop happened.
  sysinfo::ReportCardExposure({std::string(current_card_), current_card_legacy_});
  {
    std::lock_guard lock(stop_done_mutex_);
    // Set under the mutex and then notified, so the waiting thread's predicate cannot miss the
    // change.
    stop_done_ = true;
  }
  stop_done_cv_.notify_all();
  // OnRunEnded comes only after any waiting thread has been released.
  OnRunEnded();
}

void InstallUI::SetInstallBusy(bool busy) {
  if (close_btn_) {
    close_btn_->SetVisible(!busy);
    close_btn_->SetEnabled(!busy);
  }
  busy_ = busy;
  // The timer starts once per window, on the first switch to busy, and only when the close button
  // exists.
  if (!busy || busy_timer_started_ || !close_btn_) return;
  // A run without components (a reinstall) still gets one component's time.
  const std::size_t components = work_ ? work_->ComponentCount() : 0;
  // For example, 3 components give 3 × kBusyTimerPerComponentMs; no work object or 0 components
  // count as 1.
  SetTimer(close_btn_, kBusyTimerId,
           static_cast<UINT>(kBusyTimerPerComponentMs * std::max<std::size_t>(components, 1)));
  busy_timer_started_ = true;
}

bool InstallUI::ShowQuitDialog(std::string_view source_card) {
  const app::GlobalConfig& config = app::GetGlobalConfig();
  // Bit 4 of ctrl_flags uses the application's display name, even if it is empty; otherwise the
  // store name is used.
  const std::wstring name = (config.ctrl_flags & 4) ? base::Utf8ToWide(config.GetDisplayName().value_or(""))
                                                     : std::wstring(L"CorvaneLumora");
  // True only for kBoxConfirm; any other result keeps the install going.
  return ShowCard(GetHWND(), QuitInstallCard(name), source_card, FeedbackGroup()) == kBoxConfirm;
}

void InstallUI::OnAuthorizeOptionClick() {
  // enable is the inverse of the option's current selection; with no option, it is true.
  const bool enable = !(authorize_option_ && authorize_option_->IsSelected());
  app::GetGlobalConfig().authorized = enable;
  UpdateInstallButton(enable);
  // Reported from the start card with setup "enable" or "disable".
  sysinfo::ReportClick(kStartCard, "authorize_option", {{"setup", enable ? "enable" : "disable"}});
}

void InstallUI::OpenAgreement() {
  // Both links report the same control name, "terms_label".
  sysinfo::ReportClick(kStartCard, "terms_label");
  OpenPage(UiSettings().agreement_page);
}

void InstallUI::OpenPrivacyPolicy() {
  sysinfo::ReportClick(kStartCard, "terms_label");
  OpenPage(UiSettings().privacy_page);
}

}  // namespace ui::installer
