// The installer window of a windowed run: the sink that posts every event to its own window, the
// start page and its navigation, the window resources and carousel, progress and completion, and
// the install start with the custom-install options. One file per concern:
//   install_window.cpp            construction, run, marshalling, custom messages, finish
//   install_window_resources.cpp  images, application detail, carousel, disk texts
//   install_window_pages.cpp      notifications, card switch, start page, carousel pages, button policy
//   install_window_progress.cpp   engine events, store reports, environment check, completion
//   install_window_start.cpp      install start, custom-install options, free space
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "app/machine_services.h"
#include "engine/core/install_notify.h"
#include "ui/installer/install_ui.h"

namespace ui::installer {

// "%.2f %s" of the size in B, KB, MB, GB or TB.
std::wstring FormatSizeText(std::uint64_t bytes);
// Whether the store (absent, or at least version 3.0.91.0) can run the device check.
bool SupportsDeviceCheck();

// The environment-check watcher: asked to stop and joined when it goes; when its own thread lets
// the window go, it is left to end by itself.
struct StopAndJoinThread {
  void operator()(std::jthread* thread) const;
};
using WatcherThread = std::unique_ptr<std::jthread, StopAndJoinThread>;

class InstallWindow : public InstallUI {
 public:
  InstallWindow();
  ~InstallWindow() override;

  // Sink side (any thread): a deep copy posted to the window; false when the post failed.
  void NotifyInstallCtrl(const engine::InstallEvent& event) override;
  void NotifyAppInstallCtrl(const engine::InstallerAppInstallState& state) override;
  std::uintptr_t GetWindowHandle() override { return GetHWND(); }
  bool PostInstallCtrl(const engine::InstallEvent& event);
  bool PostAppInstallCtrl(const engine::InstallerAppInstallState& state);
  // UI-thread handlers of the two records.
  void OnInstallCtrl(const engine::InstallEvent& event) override;
  void OnAppInstallCtrl(const engine::InstallerAppInstallState& state) override;

  // The whole windowed run; returns when it is over.
  int Exec() override;

  // Toolkit side.
  std::wstring GetWindowClassName() const override { return L"kestrun_install"; }
  std::wstring GetSkinFile() override { return L"kestru_install_ui.xml"; }
  void InitWindow() override;
  // InitWindow's steps: the cards of the pages, the custom-install folder and options, the footer,
  // the disk and its free space.
  void InitCardControls();
  void InitCustomInstallControls();
  void InitFooterControls();
  void InitDiskControls();
  LRESULT OnCustomMessage(Message& msg, bool& handled) override;
  void OnNotify(TNotifyUI& msg) override;
  void OnFeedbackConfigLoaded() override;
  void OnChildInstallerNotifyWindowClose();

  // Resources, application detail and carousel.
  std::wstring ChooseResources(const std::wstring& app_image, const std::wstring& default_image);
  void SetInstallButtonEnabled(bool enabled);
  void ApplyAppLogo();
  void FetchAppDetail();
  // Downloads the carousel pictures into the configuration; needs nothing of the window.
  static void CarouselLoaderThread();
  // Starts CarouselLoaderThread detached when the configuration has carousel images.
  void StartCarouselLoader();
  app::DiskInfo GetDirectoryDiskInfo(const std::wstring& directory);
  std::wstring FormatFreeSpaceText(const std::wstring& directory);

  // Pages and navigation.
  void SwitchCard(std::string_view from, std::string_view to, bool legacy);
  void ShowStartUI();
  void ShowLogoCard(std::string_view card);
  void ShowCarouselPage(std::uint64_t n);
  void OnAuthorizeOptionClick() override;
  void ApplyInstallButtonPolicy(bool enable) override;
  void UpdateInstallButton(bool enable) override;

  // Progress and completion.
  bool HandleCheckEnvironmentResult(int code);
  void OnCheckEnvironmentFailed(const engine::InstallEvent& event);
  void InstallComplete();
  void FinishAndLaunch();
  // Starts WaitStoreProcessThread detached; it holds the window's handle only.
  void StartStoreProcessWait();
  static void WaitStoreProcessThread(HWND window);

  // Install start and custom-install options.
  void StartInstall();
  void OnToggleStartMenuOption();
  void OnToggleDesktopLinkOption();
  void OnToggleAutoStartOption();
  void OnClickButtonBrowse();
  // Measures the disks again on a worker (one at a time); OnFreeSpaceRefreshed applies the result.
  void RefreshFreeSpace();
  void OnFreeSpaceRefreshed();
  // Shows the install folder's free space against `required` (red when short) and lets the install
  // button follow it.
  void ShowFreeSpace(std::uint64_t required);

  void OnRunEnded() override;

  const std::wstring& icon_path() const { return icon_path_; }
  bool space_sufficient() const { return space_sufficient_; }
  std::uint64_t carousel_page() const { return carousel_page_; }

 protected:
  struct TimerSpec {
    UINT id;
    UINT interval_ms;
  };

  ui::toolkit::Container* display_card_ = nullptr;
  ui::toolkit::Label* title_tag_label_ = nullptr;
  ui::toolkit::Button* mini_btn_ = nullptr;
  ui::toolkit::Container* main_display_card_ = nullptr;
  ui::toolkit::Container* main_logo_card_ = nullptr;
  ui::toolkit::Label* main_logo_tag_label_ = nullptr;
  ui::toolkit::Container* app_logo_card_ = nullptr;
  ui::toolkit::Label* app_label_ = nullptr;
  ui::toolkit::Label* app_install_name_label_ = nullptr;
  ui::toolkit::Label* app_install_tips_label_ = nullptr;
  ui::toolkit::Container* installing_display_card_ = nullptr;
  std::array<ui::toolkit::Button*, 4> carousel_btns_{};
  ui::toolkit::Button* expand_btn_ = nullptr;
  ui::toolkit::Button* expand_label_ = nullptr;
  ui::toolkit::Container* custom_install_card_ = nullptr;
  ui::toolkit::Label* browse_label_ = nullptr;
  ui::toolkit::Container* browse_layout_ = nullptr;
  ui::toolkit::Edit* install_path_edit_ = nullptr;
  ui::toolkit::Button* browse_btn_ = nullptr;
  ui::toolkit::Label* disk_label_ = nullptr;
  ui::toolkit::Container* space_info_layout_ = nullptr;
  ui::toolkit::Label* need_space_label_ = nullptr;
  ui::toolkit::Label* left_space_label_ = nullptr;
  ui::toolkit::Container* options_panel_ = nullptr;
  ui::toolkit::Option* start_menu_option_ = nullptr;
  ui::toolkit::Option* desktop_link_option_ = nullptr;
  ui::toolkit::Option* auto_start_option_ = nullptr;
  ui::toolkit::Button* feedback_icon_ = nullptr;
  ui::toolkit::Button* feedback_label_ = nullptr;
  ui::toolkit::Label* installing_brand_hint_ = nullptr;
  ui::toolkit::Container* install_complete_card_ = nullptr;
  ui::toolkit::Button* complete_btn_ = nullptr;

  TimerSpec carousel_timer_{1, 5000};
  TimerSpec space_timer_{2, 3000};
  std::mutex init_mutex_;
  std::condition_variable init_cv_;
  bool initialised_ = false;
  bool run_ended_ = false;  // the run is over: the feedback worker stops waiting
  std::wstring feedback_label_text_;
  WatcherThread env_check_watcher_;
  bool env_result_handled_ = false;
  std::wstring icon_path_;
  bool space_sufficient_ = true;
  std::wstring install_directory_;
  bool space_refresh_running_ = false;
  bool space_refresh_again_ = false;  // a refresh was asked for while one ran
  std::jthread space_refresh_worker_;  // joined when the window goes: it may be inside the disk probes
  std::int64_t start_time_ns_ = 0;
  std::uint64_t carousel_page_ = 0;
  bool install_button_images_set_ = false;

 private:
  // The card shown and the legacy flag its end is reported with.
  void SetCurrentCard(std::string_view card);
};

}  // namespace ui::installer
