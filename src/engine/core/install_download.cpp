// The download stage's steps: the check of archives already present, the segmented download with
// its retries and stall handling, the fallback download over the second HTTP stack, the MD5 check
// and the throttled progress reports.
#include <algorithm>
#include <cctype>
#include <future>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/global_config.h"
#include "base/logger.h"
#include "base/md5.h"
#include "base/text.h"
#include "engine/core/engine_timings.h"
#include "engine/core/install.h"
#include "net/curl_client.h"
#include "net/net_settings.h"
#include "net/winhttp_client.h"
#include "platform/code_files.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "sysinfo/installer_events.h"

namespace engine {
namespace {

constexpr int kDownloadAttempts = 15;
constexpr std::int32_t kStallsPerBonus = 5;
constexpr std::int32_t kStallsBeforePause = 31;
constexpr std::int32_t kPausesBeforeRestart = 3;

std::int32_t TypeOf(const net::data::Component& component) { return static_cast<std::int32_t>(component.type); }

// A segmented download's result in words: CONNECTION_LOST as "connection lost".
std::string TransferErrorText(teemo::Result result) {
  std::string text(teemo::ResultName(result));
  for (char& c : text) c = c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::optional<teemo::LocalFault> Install::LastLocalFault() {
  std::lock_guard lock(downloader_mutex_);
  return downloader_ ? downloader_->local_fault() : std::nullopt;
}

double ShownDownloadPercent(double raw, double bonus) { return raw + bonus > 98 ? raw : raw + bonus; }

bool Install::CheckComponentCache() {
  bool all_present = true;
  for (const auto& component : Components()) {
    const std::wstring archive = ComponentArchivePath(component);
    if (!platform::PathExists(archive)) {
      all_present = false;
      continue;
    }
    const std::optional<std::string> md5 = ArchiveMd5(archive);
    if (Cancelled()) return false;
    if (!md5 || !base::EqualsIgnoringAsciiCase(*md5, component.md5)) {
      platform::RemoveFile(archive);
      all_present = false;
      continue;
    }
    teemo::RemovePartialDownload(base::WideToUtf8(archive));
    base::Log("{} already download md5 {}", base::WideToUtf8(platform::PathFileName(archive)), *md5);
  }
  return all_present;
}

bool Install::Download() {
  {
    std::lock_guard lock(downloader_mutex_);
    if (!downloader_) downloader_ = std::make_unique<teemo::Teemo>();
    if (downloader_->state() != teemo::State::kRunning) {
      const int processors = static_cast<int>(std::thread::hardware_concurrency());
      downloader_->setThreadCount(processors <= 0 ? 1 : processors);
    }
  }
  app::GlobalConfig& config = app::GetGlobalConfig();
  for (const auto& component : Components()) {
    if (Cancelled()) return false;
    const std::int64_t started = MonotonicNowNs();
    component_download_start_ns_ = started;
    sysinfo::ReportInstallerStage(1, 1, TypeOf(component), 0);
    base::Log("start download {}", component.name);
    config.SetCurrentComponent(component.name);
    const std::wstring archive = ComponentArchivePath(component);
    if (platform::PathExists(archive)) {
      OnProgress(100, component.size, TypeOf(component));
      completed_bytes_ += static_cast<std::uint64_t>(component.size);
      continue;
    }
    if (!DoDownload(archive, component)) return false;
    // Each archive is checked before the next one starts: its stage ends with its own time, and a
    // wrong one fails the run before another download.
    if (!CheckDownloaded(archive, component, DownloadedMd5(archive), started)) return false;
    completed_bytes_ += static_cast<std::uint64_t>(component.size);
  }
  if (Cancelled()) return false;
  const std::string total = std::to_string(total_bytes_.load());
  SendTask("active", 100, total, total);
  config.SetCurrentComponent({});
  return true;
}

bool Install::CheckDownloaded(const std::wstring& archive, const net::data::Component& component,
                              std::optional<std::string> md5, std::int64_t started_ns) {
  if (Cancelled()) return false;
  if (!md5 || !base::EqualsIgnoringAsciiCase(*md5, component.md5)) {
    // A resumed download took the bytes its index claimed on trust: once more from the start.
    base::Log("archive md5 {} of {} is not {}, downloading it again", md5.value_or("none"), component.name,
              component.md5);
    platform::RemoveFile(archive);
    teemo::RemovePartialDownload(base::WideToUtf8(archive));
    if (!DoDownload(archive, component)) return false;
    md5 = DownloadedMd5(archive);
    if (Cancelled()) return false;
  }
  app::GlobalConfig& config = app::GetGlobalConfig();
  const std::string local_md5 = md5.value_or("");
  if (!base::EqualsIgnoringAsciiCase(local_md5, component.md5)) {
    base::Log("compare md5 fail, local md5 {}, expect md5 {}", local_md5, component.md5);
    config.SetCurrentComponent(component.name);
    config.error_code = kMd5Mismatch;
    config.detail_code_0 = platform::PathExists(archive) ? 1 : 0;
    const std::optional<std::uint64_t> size = platform::FileSize(archive);
    config.detail_code_1 = size ? static_cast<std::int32_t>(std::min<std::uint64_t>(*size, INT32_MAX)) : -1;
    config.SetErrorMessages(component.url, local_md5, config.GetErrorMessage2());
    return false;
  }
  sysinfo::ReportInstallerStage(1, 0, TypeOf(component), static_cast<std::int32_t>(MillisSince(started_ns)));
  base::Log("download success {}", component.name);
  return true;
}

bool Install::DoDownload(const std::wstring& archive, const net::data::Component& component) {
  if (!WaitWhilePaused()) return false;
  app::GlobalConfig& config = app::GetGlobalConfig();
  // What was hashed of an earlier file at this name says nothing of the one downloaded now.
  TakeHashedArchive(archive);
  const teemo::Result result = DownloadWithRetry(archive, component);
  if (result == teemo::Result::SUCCESSED) KeepWrittenDigest(archive);
  if (result == teemo::Result::CANCELED) {
    config.error_code = kCancelledByUser;
    return false;
  }
  if (result != teemo::Result::SUCCESSED) {
    // A stop that came while the last try ended starts no fallback.
    if (Cancelled()) return false;
    const auto code = static_cast<std::int32_t>(result);
    config.error_code = kDownloadFailed;
    config.detail_code_0 = code;
    base::Log("curl download error, code: {} url: {}", code, component.url);
    // The other stack would meet the same disk: the step ends here.
    if (const std::optional<teemo::LocalFault> fault = LastLocalFault()) {
      base::Log("download of {} failed on this machine: {} at {}", component.name,
                std::generic_category().message(fault->error), fault->path);
      config.SetErrorMessages(component.url, fault->path, std::generic_category().message(fault->error));
      config.SetFailureCause(kDownloadFailed, component.url + ": " + std::generic_category().message(fault->error) +
                                                  " at " + fault->path);
      return false;
    }
    // The probe and the fallback wait for a silent server no longer than the downloader does.
    const std::int32_t stall_ms = teemo::LoadTeemoSettings().stall_ms;
    if (result == teemo::Result::FETCH_FILE_INFO_FAILED) {
      const net::HttpResult probe = net::HttpHeadCurl(component.url, stall_ms);
      config.SetErrorMessages(component.url, std::to_string(probe.error_code), std::to_string(probe.http_code));
    }
    platform::RemoveAll(archive);
    // Whatever the fallback gives, the segmented download's partial file is of no further use.
    teemo::RemovePartialDownload(base::WideToUtf8(archive));
    const std::int64_t size = component.size;
    const std::int32_t type = TypeOf(component);
    const net::HttpResult fallback = net::HttpDownloadWinHttp(
        component.url, archive, [this, size, type](double percent) { OnProgress(percent, size, type); },
        net::HttpTimeouts{.connect = stall_ms, .send = stall_ms, .receive = stall_ms},
        net::DownloadBound::Listed(component.size));
    if (net::TransferFailed(fallback)) {
      config.detail_code_1 = fallback.error_code;
      config.detail_code_2 = fallback.http_code;
      base::Log("winhttp download error, httpcode {}, errorcode {}", fallback.http_code, fallback.error_code);
      config.SetFailureCause(kDownloadFailed, component.url + ": " + TransferErrorText(result) + ", then " +
                                                  net::DescribeFailedTransfer(fallback) + " from the other stack");
      return false;
    }
    config.error_code = kSuccess;
    config.detail_code_0 = 0;
  }
  return WaitForFileLanded({archive});
}

void Install::KeepWrittenDigest(const std::wstring& archive) {
  std::optional<teemo::WrittenDigest> digest;
  {
    std::lock_guard lock(downloader_mutex_);
    digest = downloader_->takeDigest();
  }
  if (!digest) return;
  std::string why;
  if (!platform::OpenAdministratorOnlyFolder(platform::PathParent(archive), why)) {
    base::Log("archive {} is hashed again: {}", base::WideToUtf8(archive), why);
    return;
  }
  if (!platform::SealedAsIs(digest->file.get())) {
    base::Log("archive {} is hashed again: another account may write it", base::WideToUtf8(archive));
    return;
  }
  base::Log("archive {} checked as written", base::WideToUtf8(archive));
  std::lock_guard lock(hashed_mutex_);
  hashed_archives_[archive] = HashedArchive{std::move(digest->file), std::move(digest->md5)};
}

teemo::Result Install::DownloadWithRetry(const std::wstring& archive, const net::data::Component& component) {
  std::atomic<double> bonus{0};
  std::atomic<bool> restart{false};
  // When the download last gained a byte over the most it had.
  std::atomic<std::int64_t> gained_ns{MonotonicNowNs()};
  std::atomic<std::int64_t> most{0};
  const std::string target = base::WideToUtf8(archive);
  // One deadline for all the attempts: progress never earns more time, a pause of the run does.
  teemo::Limits limits{component.size,
                       std::chrono::steady_clock::now() + net::DownloadTimeAllowed(static_cast<std::uint64_t>(component.size)),
                       /*digest=*/true};
  teemo::Result result = teemo::Result::CANCELED;
  for (int attempt = 1;; ++attempt) {
    std::shared_future<teemo::Result> ending;
    {
      // Started under the lock a cancel takes, after the run state is read: a cancel either comes
      // before and no attempt starts, or finds this download and stops it.
      std::lock_guard lock(downloader_mutex_);
      const std::int32_t state = run_state();
      if (state == kCancelled) return teemo::Result::CANCELED;
      ending = downloader_->start(
          component.url, target, [](teemo::Result) {},
          [this, &component, &bonus, &gained_ns, &most](std::int64_t total, std::int64_t downloaded) {
            if (downloaded > most.load()) {
              most = downloaded;
              gained_ns = MonotonicNowNs();
            }
            OnTeemoProgress(total, downloaded, component, bonus);
          },
          [this, &bonus, &restart](std::int64_t speed) {
            if (SpeedBasedRetryStrategy(speed, bonus)) restart = true;
          },
          limits);
      current_download_ = ending;
      // A pause that came between two attempts holds the new one at once.
      if (state == kPaused) {
        downloader_->pause();
        pause_pending_ = true;
      }
    }
    result = ending.get();
    base::Log("download {} times, result {}", attempt, static_cast<std::int32_t>(result));
    if (result == teemo::Result::SUCCESSED) return result;
    // A full or read-only disk or a path too long fails every attempt alike.
    if (LastLocalFault()) return result;
    const bool restarted = restart.exchange(false);
    if (result == teemo::Result::CANCELED && (!restarted || run_state() == kCancelled)) return result;
    {
      std::lock_guard lock(downloader_mutex_);
      downloader_->stop();
      limits.deadline = downloader_->deadline().value_or(*limits.deadline);
    }
    // No further attempt can do better: the time is up, or the server offers another file than the
    // list names. The fallback stack gets its turn.
    if (result == teemo::Result::SIZE_MISMATCH || std::chrono::steady_clock::now() >= *limits.deadline)
      return restarted ? teemo::Result::STALLED : result;
    std::unique_lock lock(run_mutex_);
    if (run_changed_.wait_for(lock, Timings().download_retry_pause, [this] { return run_state_ == kCancelled; })) {
      return teemo::Result::CANCELED;
    }
    // Stopped by the stall logic, not by the user: a failure, so the fallback stack gets its turn,
    // also once the attempts have gone on too long without a byte.
    const auto idle = std::chrono::nanoseconds(MonotonicNowNs() - gained_ns.load());
    if (attempt == kDownloadAttempts || idle >= Timings().download_give_up)
      return restarted ? teemo::Result::STALLED : result;
  }
}

bool Install::SpeedBasedRetryStrategy(std::int64_t speed, std::atomic<double>& bonus) {
  // A download the user paused reports speed 0 without being stalled.
  if (run_state() == kPaused) return false;
  if (speed != 0 || last_speed_ != 0) {
    stall_count_ = 0;
  } else {
    ++stall_count_;
    if (stall_count_ % kStallsPerBonus == 0) bonus.fetch_add(1.0);
    if (stall_count_ >= kStallsBeforePause) {
      if (++stall_resume_count_ > kPausesBeforeRestart) {
        base::Log("restart teemo");
        {
          std::lock_guard lock(downloader_mutex_);
          if (downloader_) downloader_->stop();
        }
        stall_resume_count_ = 0;
        stall_count_ = 0;
        last_speed_ = speed;
        return true;
      }
      base::Log("resume teemo {} times", stall_resume_count_);
      {
        std::lock_guard lock(downloader_mutex_);
        if (downloader_) downloader_->pause();
      }
      bool user_acted;
      {
        std::unique_lock lock(run_mutex_);
        user_acted = run_changed_.wait_for(lock, Timings().stall_pause, [this] { return run_state_ != kRunning; });
      }
      // A pause or cancel by the user during the hold keeps the download as the user left it.
      if (!user_acted) {
        std::lock_guard lock(downloader_mutex_);
        if (downloader_ && run_state() == kRunning) downloader_->resume();
      }
      stall_count_ = 0;
    }
  }
  last_speed_ = speed;
  return false;
}

void Install::OnTeemoProgress(std::int64_t total, std::int64_t downloaded, const net::data::Component& component,
                              const std::atomic<double>& bonus) {
  teemo::State state;
  {
    std::lock_guard lock(downloader_mutex_);
    state = downloader_ ? downloader_->state() : teemo::State::kNone;
  }
  if (state == teemo::State::kRunning) {
    // Without a known size there is no percent to show.
    if (total <= 0) return;
    const double raw = static_cast<double>(downloaded) * 100 / static_cast<double>(total);
    OnProgress(ShownDownloadPercent(raw, bonus.load()), component.size, TypeOf(component));
  } else if (state == teemo::State::kPaused && pause_pending_.exchange(false)) {
    SendTask("paused");
  }
}

void Install::OnProgress(double percent, std::int64_t size, std::int32_t type) {
  SetStage(kDownloadProgress);
  const std::int64_t now = MonotonicNowNs();
  const std::int64_t last = progress_clock_ns_.load();
  if (last == 0) {
    progress_clock_ns_ = now;
    return;
  }
  if (now - last < std::chrono::duration_cast<std::chrono::nanoseconds>(Timings().progress_throttle).count()) return;
  progress_clock_ns_ = now;
  const double downloaded = percent / 100 * static_cast<double>(size) + static_cast<double>(completed_bytes_.load());
  const std::uint64_t total = total_bytes_.load();
  const double fraction = total == 0 ? 0 : downloaded / static_cast<double>(total);
  SendTask("active", static_cast<float>(fraction), std::to_string(static_cast<std::uint64_t>(downloaded)),
           std::to_string(total));
  SendEvent({.code = kDownloadProgress, .component_type = type, .percent = fraction * 100});
}

}  // namespace engine
