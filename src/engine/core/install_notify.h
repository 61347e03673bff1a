// What the installer's user interface sees of the install engine: the events the engine reports,
// the install result codes, the records the store's messages carry, the notification sink the
// engine reports to, and the engine's operations the window calls at its turning points.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/core/continue_install.h"
#include "engine/shell_registry/shell_integration.h"
#include "net/api/client_update.h"

namespace engine {

using net::ComponentType;

// The event code, and at the same time the work object's stage (codes 9 to 14 never are).
enum InstallEventCode : std::int32_t {
  kNotStarted = 0,
  kRunStarted = 1,
  kRequestingList = 2,
  kDownloadProgress = 3,
  kDownloadFinished = 4,
  kInstallStarted = 5,
  kInstallingComponent = 6,
  kInstallFinished = 7,
  kRunComplete = 8,
  kEnvCheckPassed = 9,
  kEnvCheckCancelled = 10,
  kEnvCheckTimedOut = 11,
  kEnvCheckFailed = 12,
  kOtherInstallerRunning = 13,
  kNewerInstallerTookOver = 14,
  kRunFailed = 100,
  kRunCancelled = 101,
};

// The install result, which is also the process exit code.
enum InstErrorCode : std::int32_t {
  kSuccess = 0,
  kListRequestFailed = 1,
  kDownloadFailed = 2,
  kSetupFailed = 3,
  kRegistryWriteFailed = 4,
  kExtractFailed = 5,
  kListUnusable = 6,
  kMd5Mismatch = 7,
  kCodecWriteFailed = 8,
  kFileMissing = 9,
  kShortcutFailed = 10,
  kInstallerMutexHeld = 101,
  kCancelledByUser = 102,
  kStopTimedOut = 103,
  kRequestNotSerializable = 104,
  kHandedOver = 105,
};

// A receiver that keeps an event copies it.
struct InstallEvent {
  std::int32_t code = 0;
  std::optional<std::int32_t> component_type;  // codes 3 and 6
  std::optional<double> percent;               // 0 to 100; codes 3 and 6
  std::optional<std::uint64_t> count;          // components being installed; code 6
  std::optional<std::string> message;          // code 12
};

// The store's report on the application it installs (message 50001).
struct InstallerAppInstallState {
  std::string app_id;
  std::string state;
  std::string progress;  // the fraction 0 to 1 as text
  std::string completed_size;
  std::string total_size;
  std::string download_speed;
  bool is_installing_engine = true;
  std::optional<std::int32_t> app_type = 0;
  std::optional<std::string> engine_name = std::string();
  std::optional<std::int32_t> error_code;  // no message fills it
};

// A control request of the store (message 50002) or of a second installer (the stop query).
struct UserInstallCtrl {
  enum : std::int32_t { kResume = 0, kPause = 1, kStop = 2 };
  std::int32_t code = 0;
  std::optional<std::string> app_id;
  std::optional<std::string> source;  // the SDK product that asks
};

// Changed parameters of the target application (message 50004).
struct InstallerParams {
  std::string app_id;
  std::string pseudo_protocol;
  std::optional<bool> show;
};

// The notification sink. Any of its operations may be called from the install task, the
// downloader's threads, IPC handler threads and the environment-check watcher at once.
//
// Build a sink with MakeInstallNotify: the store's messages reach a sink only once it is complete,
// and only while it lives.
class IInstallNotify : public std::enable_shared_from_this<IInstallNotify> {
 public:
  virtual ~IInstallNotify() = default;
  // Every event of the engine, the IPC handlers and the watcher.
  virtual void NotifyInstallCtrl(const InstallEvent& event) = 0;
  // The store's application-install state.
  virtual void NotifyAppInstallCtrl(const InstallerAppInstallState& state) = 0;
  virtual void OnInstallParamsChange(const InstallerParams&) {}
  // The window the user interface shows; 0 without one.
  virtual std::uintptr_t GetWindowHandle() { return 0; }
  // The user-interface-thread handlers of the two records above.
  virtual void OnInstallCtrl(const InstallEvent& event) = 0;
  virtual void OnAppInstallCtrl(const InstallerAppInstallState& state) = 0;
  // Resume, pause or stop requested by the store.
  virtual void OnUserInstallCtrl(const UserInstallCtrl& ctrl) = 0;

 private:
  template <class Sink, class... Args>
  friend std::shared_ptr<Sink> MakeInstallNotify(Args&&... args);
  // Registers the installer's IPC handlers with this sink (the first sink of the process keeps
  // them).
  void InitIpc();
};

template <class Sink, class... Args>
std::shared_ptr<Sink> MakeInstallNotify(Args&&... args) {
  auto sink = std::make_shared<Sink>(std::forward<Args>(args)...);
  static_cast<IInstallNotify&>(*sink).InitIpc();
  return sink;
}

// The monotonic time (ns) at which the store last said its environment check runs; 0 before.
std::atomic<std::int64_t>& LastCheckEnvironmentTime();
// The monotonic clock the value above is read on, in nanoseconds.
std::int64_t MonotonicNowNs();
// The whole milliseconds since a reading of that clock.
std::int64_t MillisSince(std::int64_t start_ns);

// Operations of the engine the user interface calls.

// The installer's state for the store's SDK process.
struct InstallerState {
  std::string state;  // "start_install", "end_install" or "cancel_install"
  std::string product_id;
  std::optional<std::int32_t> hwnd;
};
void to_json(nlohmann::json& j, const InstallerState& state);

// Tells the store's SDK process that the installer started ("start_install", with the window),
// finished ("end_install") or was cancelled ("cancel_install").
void SendInstallerState(const std::string& state, const std::string& product_id,
                        std::optional<std::int32_t> hwnd = std::nullopt);
// Starts the product's uninstaller as a cancelled install; returns once it has started. Only an
// install this run made is uninstalled: nothing happens before this run's install stage began
// (NoteInstallMade) or when an earlier install was there at the run's start, whatever a message or
// the user's values say.
void Uninstall();
// This run's install stage has begun writing the product.
void NoteInstallMade();

// The continue-install task's SaveContinueInstallTaskInfo, RemoveContinueInstallTask and
// SetInstallerAutoStart come with engine/core/continue_install.h.

// The store's shortcuts (CreateDesktopShortcut, CreateStoreShortcut with a placer) come with
// engine/shell_registry/shell_integration.h.

}  // namespace engine
