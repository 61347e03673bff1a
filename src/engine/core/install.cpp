#include "engine/core/install.h"

#include <curl/curl.h>

#include <set>

#include "app/global_config.h"
#include "app/install_state.h"
#include "app/multi_inst.h"
#include "archive/bit7z.h"
#include "base/logger.h"
#include "base/md5.h"
#include "base/text.h"
#include "engine/core/engine_timings.h"
#include "engine/core/desktop_helpers.h"
#include "engine/core/task_state.h"
#include "ipc/ipc_query.h"
#include "machine/named_mutex.h"
#include "net/request_stop.h"
#include "platform/code_files.h"
#include "platform/paths.h"
#include "sysinfo/installer_events.h"

namespace engine {
namespace {

std::uint64_t ChannelId() { return app::GetGlobalConfig().GetInstallConfig().channel_id.value_or(0); }

}  // namespace

std::int64_t SystemTime100ns() {
  constexpr std::int64_t kEpochDifference = 116444736000000000;  // 1601-01-01 to 1970-01-01
  const auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count() / 100 + kEpochDifference;
}

// ---- InstallImpl ----

InstallImpl::InstallImpl(std::weak_ptr<IInstallNotify> sink)
    : sink_(std::move(sink)),
      codec_library_path_(
          platform::PathJoin(app::GetTrustedTempSubfolder(app::TempFolderId::kInstallResources), L"7za.dll")) {
  // Empty before the install paths are set up; never a whole hive.
  if (const std::wstring root = app::MultiInst::Instance().GetPath(0); !root.empty()) {
    for (const base::HKEY hive : {base::HKEY_LOCAL_MACHINE, base::HKEY_CURRENT_USER}) {
      registry_before_.push_back(
          {hive, root, app::HadEarlierInstall() ? base::RegCopyTree(hive, root) : base::RegTreeCopy{}});
    }
  }
}

InstallImpl::~InstallImpl() = default;

void InstallImpl::OnChildInstallerReady() {
  if (child_ready_given_.exchange(true)) return;
  child_ready_.set_value(1);
}

bool InstallImpl::WaitChildReady(std::chrono::milliseconds timeout) {
  return child_ready_future_.wait_for(timeout) == std::future_status::ready;
}

std::int32_t InstallImpl::run_state() const {
  // A stop from outside ends every server request before it cancels the run: from its first moment
  // the run counts as cancelled, so no step takes a request that the stop ended for a failure, nor
  // starts another try.
  if (net::RequestsStopped()) return kCancelled;
  std::lock_guard lock(run_mutex_);
  return run_state_;
}

bool InstallImpl::Cancelled() {
  if (run_state() != kCancelled) return false;
  app::GetGlobalConfig().error_code = kCancelledByUser;
  return true;
}

std::optional<std::string> InstallImpl::ArchiveMd5(const std::wstring& archive) const {
  const auto keep_going = [this] { return run_state() != kCancelled; };
  // An elevated run copies an archive another account could rewrite beside its codec library,
  // where only the administrator may look.
  const std::wstring copies = platform::PathParent(codec_library_path_);
  std::string why;
  platform::UniqueFd file = platform::OpenSealedFile(archive, copies, keep_going, why);
  if (!file) {
    base::Log("archive {} not read: {}", base::WideToUtf8(archive), why);
    return std::nullopt;
  }
  std::optional<std::string> md5 = base::Md5HexOfDescriptor(file.get(), keep_going);
  if (md5) {
    std::lock_guard lock(hashed_mutex_);
    hashed_archives_[archive] = HashedArchive{std::move(file), *md5};
  }
  return md5;
}

std::optional<InstallImpl::HashedArchive> InstallImpl::TakeHashedArchive(const std::wstring& archive) {
  std::lock_guard lock(hashed_mutex_);
  const auto it = hashed_archives_.find(archive);
  if (it == hashed_archives_.end()) return std::nullopt;
  HashedArchive hashed = std::move(it->second);
  hashed_archives_.erase(it);
  return hashed;
}

std::optional<std::string> InstallImpl::DownloadedMd5(const std::wstring& archive) const {
  {
    std::lock_guard lock(hashed_mutex_);
    if (const auto it = hashed_archives_.find(archive); it != hashed_archives_.end()) return it->second.md5;
  }
  return ArchiveMd5(archive);
}

bool InstallImpl::WaitFinished(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(finished_mutex_);
  return finished_.wait_until(lock, deadline, [this] {
    const std::int32_t s = stage_.load();
    return s == kRunComplete || s == kRunFailed || s == kRunCancelled;
  });
}

std::size_t InstallImpl::ComponentCount() const {
  std::lock_guard lock(components_mutex_);
  return components_.size();
}

std::vector<net::data::Component> InstallImpl::Components() const {
  std::lock_guard lock(components_mutex_);
  return components_;
}

void InstallImpl::SetComponents(std::vector<net::data::Component> components) {
  std::lock_guard lock(components_mutex_);
  components_ = std::move(components);
}

void InstallImpl::SendTask(const std::string& status, float percent, const std::string& completed,
                           const std::string& total) {
  const app::GlobalConfig& config = app::GetGlobalConfig();
  // The stored state of an earlier install stays as it is until this run has installed: a run that
  // stops, fails or is killed leaves it for the earlier install. A download-only run's task is a row
  // of its own.
  const bool download_only = config.install_action == 1;
  const bool store = download_only || !app::HadEarlierInstall() || status == "Installed";
  BuildAndSendTaskState(status, download_only, config.sdk_product,
                        config.GetInstallConfig().app_id.value_or(""), config.pseudo_protocol_dir, percent, completed,
                        total, store);
}

void InstallImpl::SendEvent(const InstallEvent& event) {
  if (const auto sink = sink_.lock()) sink->NotifyInstallCtrl(event);
}

void InstallImpl::Finish(std::int32_t stage) {
  {
    std::lock_guard lock(finished_mutex_);
    stage_.store(stage);
  }
  finished_.notify_all();
  SendEvent({.code = stage});
}

void InstallImpl::NotifyStart() {
  base::Log("NotifyStart");
  SetStage(kRunStarted);
  app::GetGlobalConfig().install_start_time = SystemTime100ns();
  SendEvent({.code = kRunStarted});
}

void InstallImpl::NotifyInstallStart() {
  base::Log("NotifyInstallStart");
  install_start_ns_ = MonotonicNowNs();
  SetStage(kInstallStarted);
  SendTask("BeginInstall");
  sysinfo::ReportWithCommonParams("installer_install_start");
  SendEvent({.code = kInstallStarted});
}

void InstallImpl::NotifyInstalling(std::size_t index, std::int32_t type) {
  base::Log("NotifyInstalling");
  SetStage(kInstallingComponent);
  const std::size_t n = ComponentCount();
  SendTask("Installing", 0, std::to_string(index), std::to_string(n));
  if (type == static_cast<std::int32_t>(ComponentType::kVirtualizationEngine)) sysinfo::ReportWithCommonParams("engine_install");
  InstallEvent event{.code = kInstallingComponent, .component_type = type, .count = n};
  event.percent = n == 0 ? 100.0 : static_cast<double>(index + 1) / static_cast<double>(n) * 100.0;
  SendEvent(event);
}

void InstallImpl::NotifyInstallEnd() {
  base::Log("NotifyInstallEnd");
  SetStage(kInstallFinished);
  SendTask("Installed");
  SendEvent({.code = kInstallFinished});
}

void InstallImpl::ReportInstallEnd() { sysinfo::ReportInstallComplete(MillisSince(install_start_ns_)); }

void InstallImpl::NotifyComplete() {
  base::Log("NotifyComplete");
  app::GetGlobalConfig().install_duration = SystemTime100ns() - app::GetGlobalConfig().install_start_time;
  Finish(kRunComplete);
}

void InstallImpl::NotifyError() {
  base::Log("NotifyError");
  const std::int32_t reached = stage();
  SendTask(reached < kInstallStarted ? "error" : "InstallError");
  sysinfo::ReportStageFailed(reached);
  Finish(kRunFailed);
}

void InstallImpl::NotifyCancel() {
  base::Log("NotifyCancel");
  SendTask("removed");
  sysinfo::ReportStageCancelled(stage());
  Finish(kRunCancelled);
}

InstErrorCode InstallImpl::BadExit(std::string_view message) {
  base::Log("{}", message);
  if (!app::IsAppStoreInstalledNotFully()) RollBack();
  app::GetGlobalConfig().install_duration = SystemTime100ns() - app::GetGlobalConfig().install_start_time;
  // A stop wins over the failure it caused: the run was cancelled.
  if (Cancelled() || app::GetGlobalConfig().error_code == kCancelledByUser) {
    NotifyCancel();
  } else {
    NotifyError();
  }
  return static_cast<InstErrorCode>(app::GetGlobalConfig().error_code.load());
}

// ---- Install ----

Install::Install(std::weak_ptr<IInstallNotify> sink)
    : InstallImpl(std::move(sink)), channel_cache_(net::TryOpenTable<net::oem::OemTable>()) {
  // Balanced with the cleanup of the destructor; libcurl counts the calls.
  curl_global_init(CURL_GLOBAL_ALL);
}

Install::~Install() {
  // The downloader's transfers end before libcurl's global state is released.
  {
    std::lock_guard lock(downloader_mutex_);
    downloader_.reset();
  }
  curl_global_cleanup();
}

InstErrorCode Install::Main() {
  const std::string marker = machine::InstallingMarkerName();
  // Another holder does not stop the run; only a mutex taken here is released here.
  const bool held_here = machine::TestAndHoldNamedMutex(marker, true) == machine::NamedMutexTest::kHeldHere;
  struct Release {
    const std::string& name;
    bool held;
    ~Release() {
      if (held) machine::ReleaseNamedMutex(name, true);
    }
  } release{marker, held_here};

  if (const auto [code, handled] = HandleSelfUpdate(); handled) return code;
  // A stop during the self-update's request or download ends the run here, before a step of its own.
  if (Cancelled()) return BadExit("stopped before the install");
  NotifyStart();
  switch (static_cast<std::uint32_t>(app::GetGlobalConfig().install_action)) {
    case 0:
      if (const InstErrorCode r = DownloadStage(); r != kSuccess) return r;
      if (const InstErrorCode r = InstallStage(); r != kSuccess) return r;
      break;
    case 1:
      if (const InstErrorCode r = DownloadStage(); r != kSuccess) return r;
      break;
    case 2:
      if (const InstErrorCode r = InstallStage(); r != kSuccess) return r;
      break;
    default:
      break;
  }
  NotifyComplete();
  return kSuccess;
}

InstErrorCode Install::DownloadStage() {
  NotifyRequestStart();
  if (!RequestCompInfo()) return ListFailed();
  sysinfo::ReportWithCommonParams("installer_download_start");
  base::Log("request compinfo success");
  if (app::GetGlobalConfig().install_action == 0 && !app::GetGlobalConfig().sdk_product.empty()) AskDownloaderToStop();
  if (Cancelled()) return BadExit("download fail");
  if (CheckComponentCache() || Download()) {
    base::Log("download success");
    NotifyDownloadEnd();
    return kSuccess;
  }
  return BadExit("download fail");
}

InstErrorCode Install::InstallStage() {
  // A cancel is honoured before each step up to the registry values after the components, and
  // ends through the roll-back; those few writes then run to their end. The store counts as
  // installed once the product's "Version" is written, so that write comes last, after the task
  // state "Installed" and what the sink adds on the install's end (the shortcuts, named by the
  // ClientType written before): a run cut anywhere before it is not installed, and the next run
  // installs again. Each of those writes that fails fails the run, rolled back. The component
  // folders an earlier install left stay set aside until "Version" is written.
  NotifyInstallStart();
  if (Cancelled() || !RequestCompInfo()) return ListFailed();
  NoteInstallMade();
  // An earlier install's registry roots, kept before they are first written, come back even when
  // this run is killed.
  if (!Cancelled() && app::HadEarlierInstall()) {
    registry_roots_kept_ = KeepRegistryRoots(registry_before_);
    if (!registry_roots_kept_) {
      RecordWriteFailed("the record of the registry roots", "not written");
      return BadExit("set pre registery fail");
    }
  }
  if (Cancelled() || !SetPreRegistry()) return BadExit("set pre registery fail");
  base::Log("set pre registery success");
  if (Cancelled() || !ReleaseUnzipTool()) return BadExit("release 7za fail");
  if (Cancelled() || !InstallComps()) return BadExit("install comps fail");
  base::Log("install comps success");
  if (Cancelled() || !SetPostRegistry()) return BadExit("set post registery fail");
  base::Log("set post registery success");
  if (!RegisterUninstall()) return BadExit("register uninstall fail");
  if (!SetAutoStartSwitch()) return BadExit("set auto start switch fail");
  MarkOemCounter();
  NotifyInstallEnd();
  if (!ShortcutsMade()) return BadExit("create shortcut fail");
  if (!component_swaps_.Commit()) {
    RecordWriteFailed("the record of the component folders", "not written");
    return BadExit("set post registery fail");
  }
  if (!SetMainVersion()) return BadExit("set post registery fail");
  // The install is whole once the earlier roots' record is gone for good: one left would put them
  // back over this install at the next start, so a record that cannot go fails the run, rolled back.
  if (!ForgetRegistryRoots() && registry_roots_kept_) {
    RecordWriteFailed("the record of the registry roots", "not removed");
    return BadExit("set post registery fail");
  }
  registry_roots_kept_ = false;
  component_swaps_.Finish();
  ReportInstallEnd();
  // An install-only run that is cut before this point finds the list again next time.
  if (list_from_cache_ && channel_cache_) channel_cache_->Delete(net::ClientUpdateInfoKey(ChannelId()));
  return kSuccess;
}

InstErrorCode Install::ListFailed() {
  // A stop ends the list request at once: the run is cancelled, not failed.
  if (Cancelled()) return BadExit("request compinfo fail");
  // An install-only run finds no list without any request having set a code: it still fails.
  int expected = kSuccess;
  app::GetGlobalConfig().error_code.compare_exchange_strong(expected, kListRequestFailed);
  return BadExit("request compinfo fail");
}

void Install::NotifyRequestStart() {
  base::Log("NotifyRequestStart");
  SetStage(kRequestingList);
  SendTask("INIT");
  request_start_ns_ = MonotonicNowNs();
  sysinfo::ReportWithCommonParams("installer_request_start");
}

void Install::NotifyDownloadEnd() {
  base::Log("NotifyDownloadEnd");
  SetStage(kDownloadFinished);
  SendTask("complete");
  sysinfo::ReportDownloadComplete(MillisSince(request_start_ns_));
}

void Install::AskDownloaderToStop() {
  ipc::QueryStopDownload payload;
  payload.channel_id = app::GetGlobalConfig().GetInstallConfig().channel_id;
  const auto timeout = static_cast<std::uint64_t>(Timings().stop_query_timeout.count());
  // An absent peer, a time-out and any answer all go on the same way.
  ipc::IpcQuerier::Query(ipc::kInstallerDownloader, ipc::kQueryStopDownload, payload, timeout, true).wait();
}

std::vector<net::data::Component> Install::FilterComponents(std::vector<net::data::Component> components,
                                                            std::int32_t engine_type, std::int32_t client_type) {
  std::vector<net::data::Component> kept;
  for (auto& component : components) {
    bool keep = false;
    switch (component.type) {
      case ComponentType::kStoreClient:
        keep = true;
        break;
      case ComponentType::kVirtualizationEngine:
      case ComponentType::kAndroidSubsystem:
        keep = engine_type == 1;
        break;
      case ComponentType::kChatMiniProgram:
        keep = engine_type == 2 || client_type == 4;
        break;
      default:
        break;
    }
    if (keep) kept.push_back(std::move(component));
  }
  return kept;
}

bool Install::RequestCompInfo() {
  if (ComponentCount() != 0) return true;
  app::GlobalConfig& config = app::GetGlobalConfig();
  std::optional<net::data::ClientUpdateInfo> list;
  if (stage() == kRequestingList) {
    list = FetchCompInfo();
  } else if (stage() == kInstallStarted) {
    // An install-only run asks nothing: it installs the list a download-only run kept, or fails.
    if (!config.sdk_product.empty() && channel_cache_) list = channel_cache_->GetClientUpdateInfo(ChannelId());
    list_from_cache_ = list.has_value();
    if (!list) config.SetFailureCause(kListRequestFailed, "no cached component list for this install-only run");
  }
  if (!list) return false;
  config.SetMainVersion(list->version);
  config.SetExperimentId(list->exp_id && !list->exp_id->empty() ? *list->exp_id : "Empty");
  if (!config.full_install) {
    list->components = FilterComponents(std::move(list->components), config.engine_type,
                                        config.GetInstallConfig().client_type.value_or(-1));
  }
  // Two components of one name would share one archive and one folder.
  std::set<std::string> names;
  for (const auto& component : list->components) {
    if (!names.insert(component.name).second) {
      base::Log("component {} listed twice", component.name);
      config.error_code = kListUnusable;
      config.SetFailureCause(kListUnusable, "the list names component " + component.name + " twice");
      return false;
    }
  }
  std::uint64_t total = 0;
  for (const auto& component : list->components) total += static_cast<std::uint64_t>(component.size);
  total_bytes_ = total;
  SetComponents(std::move(list->components));
  return true;
}

std::optional<net::data::ClientUpdateInfo> Install::FetchCompInfo() {
  const bool sdk = !app::GetGlobalConfig().sdk_product.empty() && channel_cache_;
  std::optional<net::data::ClientUpdateInfo> list;
  if (sdk) list = channel_cache_->GetClientUpdateInfo(ChannelId());
  if (!list) list = net::RequestClientUpdateInfo(app::GetGlobalConfig());
  if (sdk && list) channel_cache_->PutClientUpdateInfo(ChannelId(), *list);
  return list;
}

bool Install::WaitWhilePaused() {
  std::unique_lock lock(run_mutex_);
  run_changed_.wait(lock, [this] { return run_state_ != kPaused; });
  if (run_state_ != kCancelled) return true;
  app::GetGlobalConfig().error_code = kCancelledByUser;
  return false;
}

void Install::Cancel() {
  {
    std::lock_guard lock(run_mutex_);
    run_state_ = kCancelled;
  }
  run_changed_.notify_all();
  std::shared_future<teemo::Result> ending;
  {
    std::lock_guard lock(downloader_mutex_);
    if (downloader_) {
      const teemo::State state = downloader_->state();
      if (state == teemo::State::kRunning || state == teemo::State::kPaused) {
        downloader_->stop();
        ending = current_download_;
      }
    }
  }
  if (ending.valid()) ending.wait();
}

void Install::Pause() {
  {
    std::lock_guard lock(run_mutex_);
    run_state_ = kPaused;
  }
  std::lock_guard lock(downloader_mutex_);
  if (downloader_ && downloader_->state() == teemo::State::kRunning) {
    downloader_->pause();
    pause_pending_ = true;
  }
}

void Install::Resume() {
  {
    std::lock_guard lock(run_mutex_);
    run_state_ = kRunning;
  }
  run_changed_.notify_all();
  std::lock_guard lock(downloader_mutex_);
  if (downloader_ && downloader_->state() == teemo::State::kPaused) downloader_->resume();
}

}  // namespace engine
