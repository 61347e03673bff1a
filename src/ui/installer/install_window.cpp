/*
 * Builds and runs the installer window of a windowed run. The constructor reads the install mode,
 * the progress scale and any handed-over application detail from the global configuration. Exec
 * starts the feedback and carousel workers, creates and places the window, and then either ends at
 * once or shows the start page and enters the modal loop. It ends at once when the store is
 * already fully installed, when the window could not be made, or when a stop came early. Engine
 * and store records arrive on any thread, are copied and posted to the window, and OnCustomMessage
 * takes them back on the UI thread. InitWindow looks up the skin's controls and then releases
 * OnFeedbackConfigLoaded, which waits on init_mutex_ and init_cv_.
 */
#include "ui/installer/install_window.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/xchar.h>

#include "app/global_config.h"
#include "app/install_state.h"
#include "base/logger.h"
#include "base/text.h"
#include "machine/system_probe.h"
#include "platform/thread_start.h"
#include "platform/window_registry.h"

namespace ui::installer {
namespace {

using ui::toolkit::Button;
using ui::toolkit::Container;
using ui::toolkit::Label;
using ui::toolkit::Option;

constexpr std::uint32_t kWindowStyle = 0x86C80000;  // popup, caption, dialog frame, system menu; hidden
constexpr int kWindowWidth = 664;
constexpr int kWindowHeight = 480;
constexpr int kIconResource = 101;
constexpr unsigned kArm64 = 12;
constexpr std::chrono::milliseconds kChildHandOverPause{1000};

}  // namespace

InstallWindow::InstallWindow() {
  const app::GlobalConfig& config = app::GetGlobalConfig();
  const app::InstallConfig install = config.GetInstallConfig();
  // The flag is true only for a mode of exactly 1; an absent mode counts as 0 and leaves it false.
  install_mode_1_ = install.install_mode.value_or(0) == 1;
  // When the bit with value 4 is set in ctrl_flags the scale is 0.18, otherwise 1.0; the value is
  // only stored here.
  percent_scale_ = (config.ctrl_flags & 4) ? 0.18 : 1.0;
  // Application detail is fetched in the constructor only when the configuration says an
  // application was handed over.
  if (config.app_handed_over) FetchAppDetail();
}

// Marking the run ended wakes a feedback worker still blocked in OnFeedbackConfigLoaded, so it
// returns without posting to a window that is going away.
InstallWindow::~InstallWindow() { OnRunEnded(); }

void InstallWindow::NotifyInstallCtrl(const engine::InstallEvent& event) {
  // OnReportedEvent sees the event on the calling thread before the copy is posted, and the post's
  // result is dropped.
  OnReportedEvent(event);
  PostInstallCtrl(event);
}

void InstallWindow::NotifyAppInstallCtrl(const engine::InstallerAppInstallState& state) { PostAppInstallCtrl(state); }

bool InstallWindow::PostInstallCtrl(const engine::InstallEvent& event) {
  // The record is copied to the heap, so the caller's own record may end as soon as this returns;
  // OnCustomMessage takes ownership back with TakePayload.
  return ui::toolkit::PostOwned(GetHWND(), kMsgInstallEvent, std::make_unique<engine::InstallEvent>(event));
}

bool InstallWindow::PostAppInstallCtrl(const engine::InstallerAppInstallState& state) {
  return ui::toolkit::PostOwned(GetHWND(), kMsgAppInstallState,
                                std::make_unique<engine::InstallerAppInstallState>(state));
}

LRESULT InstallWindow::OnCustomMessage(Message& msg, bool& handled) {
  // handled starts true and only the default branch clears it, so messages this window does not
  // know fall through to the base.
  handled = true;
  switch (msg.msg) {
    case kMsgInstallEvent:
      // A message whose payload cannot be taken is consumed without calling the handler.
      if (const auto event = msg.TakePayload<engine::InstallEvent>()) OnInstallCtrl(*event);
      break;
    case kMsgAppInstallState:
      if (const auto state = msg.TakePayload<engine::InstallerAppInstallState>()) OnAppInstallCtrl(*state);
      break;
    // This message is marked handled, with nothing more to do here.
    case kMsgFeedbackConfigLoaded:
      break;
    case kMsgChildInstallerReady:
      OnChildInstallerNotifyWindowClose();
      break;
    case kMsgStoreProcessEnded:
      // SwitchCard runs the completion steps only from the installing card; from any other card it
      // just records the complete card as current.
      SwitchCard(current_card_, kCompleteCard, false);
      break;
    case kMsgFreeSpaceRefreshed:
      OnFreeSpaceRefreshed();
      break;
    default:
      handled = false;
      break;
  }
  return 0;
}

void InstallWindow::OnChildInstallerNotifyWindowClose() {
  base::Log("recieve child installer msg. delay exit");
  // work_ is told first; one second then passes on this thread before the window stops and closes.
  if (work_) work_->OnChildInstallerReady();
  std::this_thread::sleep_for(kChildHandOverPause);
  StopAndClose();
}

void InstallWindow::StartCarouselLoader() {
  // With no configured carousel images, no loader thread is started.
  if (app::GetGlobalConfig().GetCarouselImages().empty()) return;
  // The loader needs nothing of the window, so it never holds the window alive.
  std::thread(platform::WithSignalStack(&InstallWindow::CarouselLoaderThread)).detach();
}

int InstallWindow::Exec() {
  // The workers hold the window weakly, which needs it complete.
  StartFeedbackWorker();
  StartCarouselLoader();
  app::GlobalConfig& config = app::GetGlobalConfig();
  const app::InstallConfig install = config.GetInstallConfig();
  // The window counts as placed only when both left and top are set; otherwise both coordinates
  // stay CW_USEDEFAULT and the window is centred once it is made.
  const bool placed = config.window_left && config.window_top;
  int x = ui::toolkit::CW_USEDEFAULT, y = ui::toolkit::CW_USEDEFAULT;
  if (placed) {
    base::Log("specify window pos {} {}", *config.window_left, *config.window_top);
    x = *config.window_left;
    y = *config.window_top;
  }
  // For example, with left 100 and top 200 the window is made at (100, 200) with a size of 664 by
  // 480 and is not centred.
  const HWND window = Create(0, title_, kWindowStyle, 0, x, y, kWindowWidth, kWindowHeight);
  if (window) {
    SetIcon(kIconResource);
    if (!placed) CenterWindow();
  }
  // The verb changes only when install_ui is 1 and the app type is 2 or 3.
  if (config.install_ui == 1 && (install.app_type == 2 || install.app_type == 3)) verb_ = L"运行";
  // Without a target application and with the store fully installed, nothing is shown.
  // FinishAndLaunch stops the run, and 0 is returned even when the window was never made.
  if (!app::HasTargetApp() && app::IsAppStoreInstalled() && app::IsAppStoreFullyInstalled()) {
    base::Log("kestrun already install");
    FinishAndLaunch();
    if (GetHWND()) DestroyWindow();
    return 0;
  }
  if (!window) {
    base::Log("the installer window could not be made: {}", create_failure());
    // The window failure is recorded only when no earlier error was set, so an earlier error code
    // and cause are kept.
    if (config.error_code.load() == engine::kSuccess) {
      config.error_code = kWindowUnavailable;
      config.SetFailureCause(kWindowUnavailable, create_failure());
    }
    // The stop still runs without a window, so the sink's end of the run happens on this path too.
    StopAndClose();
    return 0;
  }
  ShowStartUI();
  const HWND parent = static_cast<HWND>(config.parent_installer_window_handle);
  base::Log("disable self update {} parent installer window handle {}", config.disable_self_update, parent);
  // The parent is told only when self update is disabled and a parent handle was given; the post's
  // result and last error are only logged.
  if (config.disable_self_update && parent != 0) {
    const bool posted = platform::PostMessageW(parent, kMsgChildInstallerReady, 0, 0);
    base::Log("do send msg. result {} error {}", posted, platform::GetLastWindowError());
  }
  // A stop that came before the loop (the start page ended the run, or the store stopped it while
  // the window was made) leaves nothing to show.
  if (stop_.load()) {
    if (GetHWND()) DestroyWindow();
    return 0;
  }
  platform::BringWindowToForeground(GetHWND());
  // The modal loop's result becomes the run's result.
  return ShowModal();
}

void InstallWindow::InitWindow() {
  InitControls();
  InitCardControls();
  InitCustomInstallControls();
  InitFooterControls();
  InitDiskControls();
  {
    // initialised_ is set under the lock only after every Init step, and the notify comes after
    // the lock is released. A waiting feedback worker therefore posts only once the controls have
    // been looked up.
    std::lock_guard lock(init_mutex_);
    initialised_ = true;
  }
  init_cv_.notify_all();
}

void InstallWindow::InitCardControls() {
  display_card_ = FindControl<Container>(L"display_card");
  mini_btn_ = FindControl<Button>(L"mini_btn");
  main_display_card_ = FindControl<Container>(L"main_display_card");
  main_logo_card_ = FindControl<Container>(L"main_logo_card");
  title_tag_label_ = FindControl<Label>(L"title_tag_label");
  if (title_tag_label_) title_tag_label_->SetVisible(false);
  if (mini_btn_) mini_btn_->SetPadding({340, 16, 0, 0});
  main_logo_tag_label_ = FindControl<Label>(L"main_logo_tag_label");
  if (main_logo_tag_label_) main_logo_tag_label_->SetVisible(false);

  app_logo_card_ = FindControl<Container>(L"app_logo_card");
  app_label_ = FindControl<Label>(L"app_label");
  app_install_name_label_ = FindControl<Label>(L"app_install_name_label");
  app_install_tips_label_ = FindControl<Label>(L"app_install_tips_label");
  installing_display_card_ = FindControl<Container>(L"installing_display_card");
  for (std::size_t i = 0; i < carousel_btns_.size(); ++i) {
    // The skin names are carousel_0_btn through carousel_3_btn; a missing button stays null, and
    // every user of the array checks for that.
    carousel_btns_[i] = FindControl<Button>(fmt::format(L"carousel_{}_btn", i));
  }
  ApplyAppLogo();
}

void InstallWindow::InitCustomInstallControls() {
  const app::GlobalConfig& config = app::GetGlobalConfig();
  const app::InstallConfig install = config.GetInstallConfig();
  expand_btn_ = FindControl<Button>(L"expand_btn");
  expand_label_ = FindControl<Button>(L"expand_label");
  custom_install_card_ = FindControl<Container>(L"custom_install_card");
  browse_label_ = FindControl<Label>(L"browse_label");
  browse_layout_ = FindControl<Container>(L"browse_layout");
  install_path_edit_ = FindControl<ui::toolkit::Edit>(L"install_path_edit");
  // The directory is read before the edit box is filled; the disk probes in InitDiskControls use
  // the same value.
  install_directory_ = config.GetInstallDirectory();
  if (install_path_edit_) install_path_edit_->SetText(install_directory_);
  browse_btn_ = FindControl<Button>(L"browse_btn");

  start_menu_option_ = FindControl<Option>(L"start_menu_option");
  desktop_link_option_ = FindControl<Option>(L"desktop_link_option");
  auto_start_option_ = FindControl<Option>(L"auto_start_option");
  // Each box shows the channel's choice both ways: the skin ticks all three, and StartInstall takes
  // the boxes as the user's final word, so a box left ticked would undo a channel's 0.
  const auto show_choice = [](Option* option, std::optional<std::int32_t> on) {
    if (option) option->Selected(on.value_or(0) != 0, true);
  };
  show_choice(start_menu_option_, install.create_start_menu_link);
  show_choice(desktop_link_option_, install.create_desktop_link);
  show_choice(auto_start_option_, install.auto_start_market);
}

void InstallWindow::InitFooterControls() {
  options_panel_ = FindControl<Container>(L"options_panel");
  feedback_icon_ = FindControl<Button>(L"feedback_icon");
  feedback_label_ = FindControl<Button>(L"feedback_label");
  if (feedback_label_) feedback_label_text_ = feedback_label_->GetText();
  install_complete_card_ = FindControl<Container>(L"install_complete_card");
  complete_btn_ = FindControl<Button>(L"complete_btn");

  installing_brand_hint_ = FindControl<Label>(L"installing_brand_hint");
  if (installing_brand_hint_) {
    installing_brand_hint_->SetText(machine::GetProcessorArchitectureCode(true) == kArm64
                                        ? L"Kestrun｜Powered by Lumora for ARM64"
                                        : L"Kestrun｜Powered by Lumora");
  }
}

void InstallWindow::InitDiskControls() {
  need_space_label_ = FindControl<Label>(L"need_space_label");
  left_space_label_ = FindControl<Label>(L"left_space_label");
  space_info_layout_ = FindControl<Container>(L"space_info_layout");
  const std::uint64_t required = app::GetGlobalConfig().disk_space_required.load();
  // With no required space, or without either label, the whole space row is hidden and no space
  // timer is started.
  if (required != 0 && need_space_label_ && left_space_label_) {
    // The space timer (id 2, every 3000 ms) reaches OnNotify, which calls RefreshFreeSpace.
    SetTimer(left_space_label_, space_timer_.id, space_timer_.interval_ms);
    need_space_label_->SetText(fmt::format(L"所需剩余空间{}", FormatSizeText(required)));
    ShowFreeSpace(required);
  } else if (space_info_layout_) {
    space_info_layout_->SetVisible(false);
  }

  disk_label_ = FindControl<Label>(L"disk_label");
  if (disk_label_) {
    // The disk label shows SSD or HDD for the install directory's disk, with 8 or 4 pixels of left
    // text padding respectively.
    const bool ssd = GetDirectoryDiskInfo(install_directory_).ssd;
    disk_label_->SetText(ssd ? L"SSD" : L"HDD");
    disk_label_->SetTextPadding(ssd ? ui::toolkit::Padding{8, 0, 0, 3} : ui::toolkit::Padding{4, 0, 0, 3});
  }
}

void InstallWindow::OnFeedbackConfigLoaded() {
  {
    std::unique_lock lock(init_mutex_);
    // This runs on the feedback worker. It resumes once the controls are initialised or the run
    // has ended, and it posts only in the first case.
    init_cv_.wait(lock, [this] { return initialised_ || run_ended_; });
    if (!initialised_) return;
  }
  ui::toolkit::PostMessage(GetHWND(), kMsgFeedbackConfigLoaded, 0, 0);
}

void InstallWindow::OnRunEnded() {
  {
    std::lock_guard lock(init_mutex_);
    run_ended_ = true;
  }
  init_cv_.notify_all();
}

void InstallWindow::FinishAndLaunch() {
  // The store is launched only for a non-zero pullup_type (absent counts as 0); the stop follows
  // either way.
  if (app::GetGlobalConfig().GetInstallConfig().pullup_type.value_or(0) != 0) LaunchStoreAfterInstall();
  StopAndClose();
}

}  // namespace ui::installer
