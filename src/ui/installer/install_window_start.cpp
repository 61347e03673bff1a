// Install start, the custom-install options and the free-space display.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "app/global_config.h"
#include "app/install_folders.h"
#include "app/install_state.h"
#include "app/multi_inst.h"
#include "base/logger.h"
#include "base/text.h"
#include "engine/core/install_notify.h"
#include "machine/disk_list.h"
#include "platform/files.h"
#include "platform/thread_start.h"
#include "sysinfo/installer_events.h"
#include "ui/installer/cards.h"
#include "ui/installer/install_window.h"
#include "ui/toolkit/folder_picker.h"

namespace ui::installer {
namespace {

// The picker shows only file-system folders, stays within the domain and uses the new dialog
// style.
constexpr std::uint32_t kBrowseFlags =
    ui::toolkit::kBifReturnOnlyFsDirs | ui::toolkit::kBifDontGoBelowDomain | ui::toolkit::kBifNewDialogStyle;
constexpr ui::toolkit::Argb kShortOfSpaceColour = 0xFFFF5F5D;
constexpr ui::toolkit::Argb kEnoughSpaceColour = 0xFF888888;

// Only ASCII a–z are raised; any other character is returned as it is.
wchar_t UpperLetter(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

const char* Setup(bool on) { return on ? "enable" : "disable"; }

// The option's state, or the held value when the skin has no such option.
std::int32_t Chosen(const ui::toolkit::Option* option, std::optional<std::int32_t> held) {
  // Without the option control, a held non-zero value gives 1 and a missing value gives 0.
  if (!option) return held.value_or(0) != 0 ? 1 : 0;
  return option->IsSelected() ? 1 : 0;
}

// The handle as message 80005's 32-bit field carries it; none rather than a truncated one.
std::optional<std::int32_t> WindowHandle32(HWND window) {
  // A handle above INT32_MAX is logged and sent as none.
  if (window > static_cast<HWND>(std::numeric_limits<std::int32_t>::max())) {
    base::Log("window handle {} does not fit the installer state", window);
    return std::nullopt;
  }
  return static_cast<std::int32_t>(window);
}

}  // namespace

void InstallWindow::StartInstall() {
  app::GlobalConfig& config = app::GetGlobalConfig();
  // The installing card is shown first, even on the paths that refuse or have nothing to install.
  SwitchCard(current_card_, kInstallingCard, install_mode_1_);
  if (!work_) {
    // With no work, an installed store of client type 1 is refused and the window closes.
    if (app::IsAppStoreInstalled() && app::GetClientType() == 1) {
      ShowCard(GetHWND(), LiteVersionRefuseCard(), current_card_, FeedbackGroup());
      StopAndClose();
      return;
    }
    // Nothing to install: the window shows the install step and runs the completion.
    PostInstallCtrl({.code = engine::kInstallingComponent});
    PostInstallCtrl({.code = engine::kRunComplete});
    return;
  }

  // The edit's text takes precedence over install_directory_ whenever the edit exists.
  const std::wstring install_directory = install_path_edit_ ? install_path_edit_->GetText() : install_directory_;
  // The folders and options are stored before StartTask so the task reads the user's choices.
  config.SetInstallFolders(app::FoldersOf(install_directory));

  const app::InstallConfig held = config.GetInstallConfig();
  const std::int32_t desktop = Chosen(desktop_link_option_, held.create_desktop_link);
  const std::int32_t start_menu = Chosen(start_menu_option_, held.create_start_menu_link);
  const std::int32_t auto_start = Chosen(auto_start_option_, held.auto_start_market);
  config.SetCreateDesktopLink(desktop);
  config.SetCreateStartMenuLink(start_menu);
  config.UpdateInstallConfig([auto_start](app::InstallConfig& c) { c.auto_start_market = auto_start; });

  if (config.install_ui == 1) engine::SendInstallerState("start_install", config.sdk_product, WindowHandle32(GetHWND()));
  StartTask();

  sysinfo::ReportClick(kStartCard, "install_btn",
                       {{"setup_create_start_menu_link", Setup(start_menu != 0)},
                        {"setup_create_desktop_link", Setup(desktop != 0)},
                        {"setup_auto_start_market", Setup(auto_start != 0)}});
  // Elapsed time is 0 when start_time_ns_ is unset, and is capped at INT32_MAX ms for the report.
  const std::int64_t since_start_ms = start_time_ns_ > 0 ? engine::MillisSince(start_time_ns_) : 0;
  sysinfo::ReportInstallerStage(4, false, 0,
                                static_cast<std::int32_t>(std::min<std::int64_t>(
                                    since_start_ms, std::numeric_limits<std::int32_t>::max())));
  const app::DiskInfo disk = GetDirectoryDiskInfo(install_directory);
  // The disk counts as the default when its root equals the config's default disk root.
  sysinfo::ReportInstallToDisk(base::WideToUtf8(disk.root), disk.ssd, disk.enough,
                               disk.root == config.GetDefaultDiskRoot(), held.app_id.value_or(""),
                               std::to_string(disk.total));
}

void InstallWindow::OnToggleStartMenuOption() {
  // The new state is the opposite of the current selection; with no option control it is on.
  const bool on = !(start_menu_option_ && start_menu_option_->IsSelected());
  app::GetGlobalConfig().SetCreateStartMenuLink(on ? 1 : 0);
  sysinfo::ReportClick(kCustomCard, "start_menu_option", {{"setup", Setup(on)}});
}

void InstallWindow::OnToggleDesktopLinkOption() {
  const bool on = !(desktop_link_option_ && desktop_link_option_->IsSelected());
  app::GlobalConfig& config = app::GetGlobalConfig();
  config.SetCreateDesktopLink(on ? 1 : 0);
  // This records that the user changed the desktop option by hand.
  config.desktop_link_toggled = true;
  sysinfo::ReportClick(kCustomCard, "desktop_link_option", {{"setup", Setup(on)}});
}

void InstallWindow::OnToggleAutoStartOption() {
  const bool on = !(auto_start_option_ && auto_start_option_->IsSelected());
  app::GetGlobalConfig().UpdateInstallConfig([on](app::InstallConfig& c) { c.auto_start_market = on ? 1 : 0; });
  sysinfo::ReportClick(kCustomCard, "auto_start_option", {{"setup", Setup(on)}});
}

void InstallWindow::OnClickButtonBrowse() {
  sysinfo::ReportClick(kCustomCard, "browse_btn");
  const std::optional<std::wstring> chosen = ui::toolkit::SHBrowseForFolderW(GetHWND(), L"", kBrowseFlags);
  // Only paths with a drive letter pass. For example, "D:\Games" is accepted and "\\server\share"
  // returns with nothing changed.
  if (!chosen || chosen->size() < 2 || (*chosen)[1] != L':') return;
  // Checked before anything is made there: an elevated run makes nothing in a folder another
  // account can change.
  if (!app::MayInstallIn(app::FoldersOf(app::InstallDirectoryIn(*chosen)))) {
    ShowCard(GetHWND(), InstallFolderRefusedCard(), current_card_, FeedbackGroup());
    return;
  }
  // Creating the folder is the only step taken before the drive check, so a folder made on a
  // refused drive stays there.
  if (!platform::CreateDirectories(*chosen)) {
    base::Log("browse: the folder cannot be made");
    return;
  }
  const std::wstring candidate = app::InstallDirectoryIn(*chosen);
  const wchar_t letter = UpperLetter((*chosen)[0]);
  // A drive that is neither NTFS nor ReFS shows a tip and keeps the previous directory.
  if (!machine::IsNtfsOrRefsDrive(letter)) {
    ShowCard(GetHWND(), RemoveableTipCard(letter), current_card_, FeedbackGroup());
    return;
  }
  if (install_path_edit_) install_path_edit_->SetText(candidate);
  install_directory_ = candidate;
  RefreshFreeSpace();
  if (disk_label_) {
    const bool ssd = GetDirectoryDiskInfo(install_directory_).ssd;
    disk_label_->SetText(ssd ? L"SSD" : L"HDD");
    // SSD gets a wider left padding than HDD.
    disk_label_->SetTextPadding(ssd ? ui::toolkit::Padding{8, 0, 0, 3} : ui::toolkit::Padding{4, 0, 0, 3});
  }
  // The SSD letters of the sorted disk list; the first of them with enough space is recommended.
  std::wstring ssd_letters;
  std::optional<wchar_t> recommended;
  for (const app::DiskInfo& disk : app::GetGlobalConfig().GetDiskInfoList()) {
    if (!disk.ssd || disk.root.empty()) continue;
    const wchar_t ssd_letter = UpperLetter(disk.root.front());
    ssd_letters += ssd_letter;
    if (!recommended && disk.enough) recommended = ssd_letter;
  }
  // The SSD tip appears only when a recommended SSD exists and the chosen letter is not an SSD at
  // all. For example, with SSDs C (full) and D (enough) and drive E chosen, D is recommended.
  if (recommended && letter != *recommended && ssd_letters.find(letter) == std::wstring::npos) {
    ShowCard(GetHWND(), InstallSsdTipCard(letter, *recommended), current_card_, FeedbackGroup());
  }
}

void InstallWindow::RefreshFreeSpace() {
  // A request made during a refresh only sets the flag; OnFreeSpaceRefreshed then runs one more
  // refresh, however many requests came in.
  if (space_refresh_running_) {
    space_refresh_again_ = true;
    return;
  }
  space_refresh_running_ = true;
  // The last worker has posted its result: it is done.
  if (space_refresh_worker_.joinable()) space_refresh_worker_.join();
  // The refresh may ask the server for the application information: the window does not wait.
  space_refresh_worker_ = std::jthread(platform::WithSignalStack([window = GetHWND()] {
    app::GetGlobalConfig().RefreshDiskList();
    ui::toolkit::PostMessage(window, kMsgFreeSpaceRefreshed, 0, 0);
  }));
}

void InstallWindow::ShowFreeSpace(std::uint64_t required) {
  // left_space_label_ must be non-null here; OnFreeSpaceRefreshed checks it before calling.
  left_space_label_->SetText(FormatFreeSpaceText(install_directory_));
  // The label's colour compares free space with `required`, while the text compares it with the
  // config's required space.
  space_sufficient_ = GetDirectoryDiskInfo(install_directory_).free >= required;
  left_space_label_->SetTextColor(space_sufficient_ ? kEnoughSpaceColour : kShortOfSpaceColour);
  ApplyInstallButtonPolicy(authorize_option_ && authorize_option_->IsSelected());
}

void InstallWindow::OnFreeSpaceRefreshed() {
  // The flag is cleared first so that the rerun below can start a worker.
  space_refresh_running_ = false;
  if (space_info_layout_ && left_space_label_ && authorize_option_ && space_info_layout_->IsVisible()) {
    ShowFreeSpace(app::GetGlobalConfig().disk_space_required.load());
  }
  if (space_refresh_again_) {
    space_refresh_again_ = false;
    RefreshFreeSpace();
  }
}

}  // namespace ui::installer
