// The work object that carries one installation on the install task: its stage, run state and
// finished signal, the component list, the stage notifications to the sink, the store and the
// analytics, and the one roll-back path every failure ends in. Install runs the full pipeline:
// the self-update check, the download stage and the install stage, chosen by the install action.
// InstallImpl and Install, one file per concern:
//   install.cpp           run state with cancel, pause and resume, the finished signal, a newer
//                         installer's notice, the component list and its request, archive hashing,
//                         stage notifications, messages to the store, BadExit, Main and the two stages
//   install_download.cpp  the download stage's steps: archives already present, download with retries
//                         and stall handling, MD5 check, progress
//   install_steps.cpp     the install stage's steps: registry values, codec library, extraction, check
//                         and setup of each component, uninstall entry, auto-start, channel counter,
//                         roll-back
//   self_update.cpp       the self-update check and the resources handed to the newer installer
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/registry.h"
#include "engine/core/component_swap.h"
#include "engine/core/install_notify.h"
#include "engine/teemo/teemo.h"
#include "net/api/client_update.h"
#include "net/api/config_tables.h"
#include "platform/dir_fd.h"

namespace bit7z {
class Bit7zLibrary;
}

namespace engine {

enum RunState : std::int32_t { kRunning = 0, kPaused = 1, kCancelled = 2 };

class InstallImpl {
 public:
  explicit InstallImpl(std::weak_ptr<IInstallNotify> sink);
  virtual ~InstallImpl();
  InstallImpl(const InstallImpl&) = delete;
  InstallImpl& operator=(const InstallImpl&) = delete;

  // Runs the whole pipeline on the calling thread; the process exit code is the configuration's
  // error_code, not this value.
  virtual InstErrorCode Main() = 0;
  virtual void Cancel() = 0;
  // A newer installer reports that it has taken over; a repeated notice is ignored.
  virtual void OnChildInstallerReady();
  virtual void Pause() = 0;
  virtual void Resume() = 0;

  std::int32_t stage() const { return stage_.load(); }
  std::int32_t run_state() const;
  // Waits until the run is finished (stage 8, 100 or 101); false when the deadline came first.
  bool WaitFinished(std::chrono::steady_clock::time_point deadline);
  // The number of components in the list; safe from any thread.
  std::size_t ComponentCount() const;
  std::vector<net::data::Component> Components() const;
  // Waits for a newer installer's notice.
  bool WaitChildReady(std::chrono::milliseconds timeout);
  const std::wstring& codec_library_path() const { return codec_library_path_; }
  // The roll-back: the product's registry root, the uninstall entry and URL scheme when this run
  // wrote them, the store's uninstaller (unless a window's uninstall on failure runs it), the
  // component folders it extracted into (its downloaded archives stay) and the shortcuts it made.
  // When an earlier install was there at the run's start, its registry root, uninstall entry and URL
  // scheme are put back as this object found them, and its uninstaller and folders stay. Machine
  // state that background work records is not written after it (app::EndStateRecords).
  void RollBack();

 protected:
  // What the record of the registry roots holds while this run has kept it: the roots, then the
  // registrations once they are kept too.
  std::vector<RegistryRootCopy> KeptRegistryKeys() const;
  // Stage notifications, in the order a run reaches them.
  void NotifyStart();
  void NotifyInstallStart();
  // Component `index` (from 0) of type `type` is being installed.
  void NotifyInstalling(std::size_t index, std::int32_t type);
  // Stage 7: the task state "Installed" and the event, on which a silent sink makes the shortcuts.
  void NotifyInstallEnd();
  // The install stage's success report, once the install's last value is written.
  void ReportInstallEnd();
  void NotifyComplete();
  void NotifyError();
  void NotifyCancel();
  // The single exit of every failed step: rolls back what the run wrote (unless the store was
  // installed but not fully before this run) and ends the run as failed or, with error_code 102, as
  // cancelled. Returns error_code.
  InstErrorCode BadExit(std::string_view message);

  // Steps of the install stage (install_steps.cpp). Each failing step sets error_code first.
  virtual bool SetPreRegistry();
  virtual bool ReleaseUnzipTool();
  virtual bool InstallComps();
  // ClientType and ExperimentId; "Version", the install's last write, is SetMainVersion's.
  virtual bool SetPostRegistry();
  virtual bool RegisterUninstall();
  virtual bool SetAutoStartSwitch();
  virtual void MarkOemCounter();
  virtual bool SetMainVersion();
  // Whether the shortcuts the sink makes on the install's end were made; error_code 10 when not.
  bool ShortcutsMade();
  // error_code 4, with what of the install's record could not be written and why for the run's
  // last line; false.
  static bool RecordWriteFailed(const std::string& what, const std::string& why);
  // The same for a registry value, with the registry's reason for this thread's last failed write.
  static bool RegistryWriteFailed(std::string_view hive, const std::wstring& key, std::wstring_view value);
  // One component: its archive extracted beside its folder (StagedComponentFolder), its files
  // checked there, the new folder exchanged with the earlier one, its setup run (a cancel ends the
  // setup program).
  bool UnzipComponent(const net::data::Component& component, const std::wstring& folder);
  bool SwapInComponent(const std::wstring& folder);
  // error_code 5 with the cause, for a folder the extraction cannot use.
  void FailExtraction(const std::string& why);
  bool CheckIntegrity(const net::data::Component& component, const std::wstring& folder);
  bool ExecuteSetup(const net::data::Component& component, const std::wstring& folder);

  // Waits up to five rounds for every path to exist, then looks once more; the first one missing
  // ends it with error_code 9.
  bool WaitForFileLanded(const std::vector<std::wstring>& paths);
  // Whether the run was cancelled; sets error_code 102 when it was. Checked before every step.
  bool Cancelled();
  // The MD5 of an archive as hex; none when it cannot be read or the run is cancelled meanwhile
  // (reading a large archive takes seconds). It is computed on a descriptor no other account can
  // change the bytes of (platform::OpenSealedFile), which is kept for the archive's extraction.
  std::optional<std::string> ArchiveMd5(const std::wstring& archive) const;
  // The archive as ArchiveMd5 last read it: its descriptor and digest, handed over once.
  struct HashedArchive {
    platform::UniqueFd file;
    std::string md5;
  };
  std::optional<HashedArchive> TakeHashedArchive(const std::wstring& archive);
  // The MD5 of an archive just downloaded: the one its download took as it wrote it when that was
  // kept (KeepWrittenDigest), else ArchiveMd5.
  std::optional<std::string> DownloadedMd5(const std::wstring& archive) const;

  void SetStage(std::int32_t stage) { stage_.store(stage); }
  void SetComponents(std::vector<net::data::Component> components);
  // A task state for the store with the configuration's values.
  void SendTask(const std::string& status, float percent = 0, const std::string& completed = {},
                const std::string& total = {});
  void SendEvent(const InstallEvent& event);

  std::atomic<std::int32_t> stage_{kNotStarted};
  mutable std::mutex run_mutex_;
  std::condition_variable run_changed_;
  std::int32_t run_state_ = kRunning;
  std::mutex finished_mutex_;
  std::condition_variable finished_;
  std::promise<std::int32_t> child_ready_;
  std::future<std::int32_t> child_ready_future_ = child_ready_.get_future();
  std::atomic<bool> child_ready_given_{false};
  mutable std::mutex components_mutex_;
  std::vector<net::data::Component> components_;
  std::weak_ptr<IInstallNotify> sink_;
  std::atomic<std::int64_t> install_start_ns_{0};
  std::atomic<std::int64_t> component_install_start_ns_{0};
  std::atomic<std::int64_t> request_start_ns_{0};
  std::atomic<std::int64_t> component_download_start_ns_{0};
  std::wstring codec_library_path_;
  // The codec library, loaded once and kept for the whole run: another installer starting meanwhile
  // may remove or replace the file.
  std::unique_ptr<bit7z::Bit7zLibrary> codec_;
  // Archives hashed and not yet extracted, by path.
  mutable std::mutex hashed_mutex_;
  mutable std::map<std::wstring, HashedArchive> hashed_archives_;
  // What this run wrote outside the product's registry root, for the roll-back.
  ComponentSwaps component_swaps_;
  bool uninstall_registered_ = false;
  // An earlier install's uninstall entry and URL scheme as this run found them before it wrote
  // them, for the roll-back to put back; kept in the record of the registry roots with them.
  std::vector<RegistryRootCopy> registrations_before_;
  // This run wrote the record of the registry roots: its roll-back drops each root put back.
  bool registry_roots_kept_ = false;
  // The product's registry root in both hives as the work object found it, for the roll-back to
  // put back when an earlier install left it (none before the install paths are set up).
  std::vector<RegistryRootCopy> registry_before_;

 private:
  void Finish(std::int32_t stage);
};

class Install : public InstallImpl {
 public:
  explicit Install(std::weak_ptr<IInstallNotify> sink);
  ~Install() override;

  InstErrorCode Main() override;
  // Marks the run cancelled, wakes a download held by a pause, stops the current download and
  // waits until it has ended. A running setup program is ended by the install task, which looks
  // for the cancel while it waits for the program.
  void Cancel() override;
  // Holds the run at its next download; a running download is paused at once.
  void Pause() override;
  void Resume() override;

  // The components this channel copy installs, in list order: the store client always, the
  // engine and the Android subsystem with engine-type 1, the chat component with engine-type 2 or
  // client type 4.
  static std::vector<net::data::Component> FilterComponents(std::vector<net::data::Component> components,
                                                            std::int32_t engine_type, std::int32_t client_type);

 protected:
  // Whether a newer installer takes over; the second value is false when this one goes on
  // (self_update.cpp).
  virtual std::pair<InstErrorCode, bool> HandleSelfUpdate();
  // The skin's images and the icon the newer installer shows, for a run with a target application
  // that was not handed over before.
  void ReleaseResourceForSelfUpdate();
  void ReleaseDuiResource();
  InstErrorCode DownloadStage();
  InstErrorCode InstallStage();
  void NotifyRequestStart();
  void NotifyDownloadEnd();

  // The component list: kept, or fetched in the download stage, or the channel's cached list in an
  // install-only run; filtered unless "full-install" is set.
  bool RequestCompInfo();
  // The channel's cached list when there is one, else the server's; cached again for an SDK run.
  virtual std::optional<net::data::ClientUpdateInfo> FetchCompInfo();
  // Steps of the download stage: the check of archives already present (a wrong one is deleted)
  // and the download of the missing ones, each checked against its MD5.
  virtual bool CheckComponentCache();
  virtual bool Download();
  bool DoDownload(const std::wstring& archive, const net::data::Component& component);
  // The MD5 check of a downloaded archive, with the success reports of its component. A mismatch
  // fetches the archive once more from the start (a resumed download trusts its index only so
  // far); a second mismatch ends with error_code 7.
  bool CheckDownloaded(const std::wstring& archive, const net::data::Component& component,
                       std::optional<std::string> md5, std::int64_t started_ns);
  teemo::Result DownloadWithRetry(const std::wstring& archive, const net::data::Component& component);
  // Keeps the digest the downloader took of the archive as it wrote it, with its descriptor for the
  // extraction, when no other account can have changed those bytes: the download folder is one only
  // this run's account can change (platform::OpenAdministratorOnlyFolder) and so is the file
  // (platform::SealedAsIs). Otherwise the archive is hashed again after the download, as any other.
  void KeepWrittenDigest(const std::wstring& archive);
  // What ended the last download when no retry can cure it (a full or read-only disk, ...).
  std::optional<teemo::LocalFault> LastLocalFault();
  // A speed sample of the current download; true when the stalled download was stopped to restart.
  bool SpeedBasedRetryStrategy(std::int64_t speed, std::atomic<double>& bonus);
  void OnTeemoProgress(std::int64_t total, std::int64_t downloaded, const net::data::Component& component,
                       const std::atomic<double>& bonus);
  void OnProgress(double percent, std::int64_t size, std::int32_t type);
  // Holds a download while the run is paused. False once the run is cancelled, with error_code 102.
  bool WaitWhilePaused();

  std::atomic<std::uint64_t> total_bytes_{0};
  std::atomic<std::uint64_t> completed_bytes_{0};
  bool list_from_cache_ = false;
  std::atomic<bool> pause_pending_{false};
  std::unique_ptr<net::oem::OemTable> channel_cache_;
  // The downloader and its current download, set by the download step; the lock keeps cancel,
  // pause and resume from meeting a download that is being replaced.
  std::mutex downloader_mutex_;
  std::unique_ptr<teemo::Teemo> downloader_;
  std::shared_future<teemo::Result> current_download_;
  // Samples in a row with speed 0, pauses made for stalls since the last restart, the last sample.
  std::int32_t stall_count_ = 0;
  std::int32_t stall_resume_count_ = 0;
  std::int64_t last_speed_ = 0;
  // When progress last passed the throttle (monotonic ns); 0 before the first report.
  std::atomic<std::int64_t> progress_clock_ns_{0};

 private:
  // Asks a download-only installer of this channel to stop and waits for its answer (or none).
  void AskDownloaderToStop();
  // A failed list request always ends with a result code.
  InstErrorCode ListFailed();
};

// The percent shown for raw progress plus the stall bonus: the raw value alone once the sum would
// pass 98, so the bonus never shows a download as nearly done.
double ShownDownloadPercent(double raw, double bonus);

// The current system time in 100-ns units since 1601-01-01 UTC.
std::int64_t SystemTime100ns();

// Where a component's archive is downloaded to and where it is extracted.
std::wstring ComponentArchivePath(const net::data::Component& component);
std::wstring ComponentFolder(const net::data::Component& component);

}  // namespace engine
