// The installer window's shell: a skinned window that is at once the notification sink. It owns the
// shared controls, the close and quit handling, the busy state that hides the close button while
// setup programs run, the agreement links, the feedback group and the once-only stop and close.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "net/api/recall.h"
#include "ui/installer/install_sinks.h"
#include "ui/toolkit/window.h"

namespace ui::installer {

using ui::toolkit::HWND;
using ui::toolkit::LRESULT;
using ui::toolkit::Message;
using ui::toolkit::TNotifyUI;
using ui::toolkit::UINT;

// The installer window's custom messages.
inline constexpr UINT kMsgInstallEvent = ui::toolkit::WM_USER + 16;       // owned engine::InstallEvent
inline constexpr UINT kMsgAppInstallState = ui::toolkit::WM_USER + 17;    // owned engine::InstallerAppInstallState
inline constexpr UINT kMsgFeedbackConfigLoaded = ui::toolkit::WM_USER + 18;
inline constexpr UINT kMsgChildInstallerReady = ui::toolkit::WM_USER + 20;  // from a newer installer
// Private hand-overs of other threads to the UI thread.
inline constexpr UINT kMsgStopAndClose = ui::toolkit::WM_USER + 40;       // the store's stop (IPC thread)
inline constexpr UINT kMsgStoreProcessEnded = ui::toolkit::WM_USER + 41;  // the store-process wait ended
inline constexpr UINT kMsgFreeSpaceRefreshed = ui::toolkit::WM_USER + 42; // the disk list was measured again

// The result of a windowed run whose window cannot be made (no display, no skin).
inline constexpr std::int32_t kWindowUnavailable = 120;

inline constexpr UINT kBusyTimerId = 101010;
inline constexpr std::uint32_t kBusyTimerPerComponentMs = 20000;

// Card ids as the pages and boxes report them.
inline constexpr std::string_view kStartCard = "install_start_card";
inline constexpr std::string_view kCustomCard = "custom_install_card";
inline constexpr std::string_view kInstallingCard = "installing_card";
inline constexpr std::string_view kCompleteCard = "install_complete_card";

class InstallUI : public ui::toolkit::WindowImplBase, public InstallWrapper {
 public:
  InstallUI();
  ~InstallUI() override;

  // Toolkit side.
  void Notify(TNotifyUI& msg) override;
  void OnClose(bool& handled) override;
  LRESULT HandleCustomMessage(Message& msg, bool& handled) override;

  // Window slots the window replaces.
  virtual void OnFeedbackConfigLoaded() {}
  virtual void UpdateInstallButton(bool /*enable*/) {}
  virtual void ApplyInstallButtonPolicy(bool /*enable*/) {}
  virtual LRESULT OnCustomMessage(Message& msg, bool& handled) = 0;
  virtual void OnNotify(TNotifyUI& msg) = 0;
  virtual void OnAuthorizeOptionClick();

  // The sink's stop operation: every windowed end of the run. From another thread it is carried
  // to the UI thread and returns once it ran there (or after a bounded wait).
  void Stop() override { StopAndClose(); }
  void StopAndClose();

  void InitControls();
  void SetInstallBusy(bool busy);
  bool ShowQuitDialog(std::string_view source_card);
  void OpenAgreement();
  void OpenPrivacyPolicy();
  // Worker body: the server's feedback group, then OnFeedbackConfigLoaded.
  static void FeedbackConfigThread(std::weak_ptr<engine::IInstallNotify> window);

  // A copy of the feedback group (its worker may write it at any time).
  net::KWGroupCfg FeedbackGroup() const;
  std::string_view current_card() const { return current_card_; }
  bool busy() const { return busy_; }
  const std::wstring& window_title() const { return title_; }

 protected:
  // Starts the feedback worker; the most derived constructor calls it once the object is complete.
  void StartFeedbackWorker();
  // The stop's steps on the UI thread.
  void StopAndCloseOnUiThread();
  // The run has ended: waits on the window give up.
  virtual void OnRunEnded() {}

  ui::toolkit::Container* main_card_ = nullptr;
  ui::toolkit::Button* close_btn_ = nullptr;
  ui::toolkit::Container* install_start_card_ = nullptr;
  ui::toolkit::Button* install_btn_ = nullptr;
  ui::toolkit::Option* authorize_option_ = nullptr;
  ui::toolkit::Button* agreement_label_ = nullptr;
  ui::toolkit::Button* policy_label_ = nullptr;
  ui::toolkit::Container* installing_card_ = nullptr;
  ui::toolkit::Label* installing_precent_label_ = nullptr;
  ui::toolkit::Progress* installing_progress_ = nullptr;

  std::string_view current_card_;
  bool current_card_legacy_ = false;  // the legacy flag its exposure was reported with
  mutable std::mutex group_mutex_;
  net::KWGroupCfg group_;
  std::wstring title_;
  double percent_scale_ = 1.0;
  bool install_mode_1_ = false;
  std::wstring verb_ = L"安装";
  bool app_flow_started_ = false;
  bool busy_ = false;
  bool busy_timer_started_ = false;

 private:
  std::once_flag stop_and_close_once_;
  std::mutex stop_done_mutex_;
  std::condition_variable stop_done_cv_;
  bool stop_done_ = false;
};

}  // namespace ui::installer
