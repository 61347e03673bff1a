// The segmented, resumable downloader. A download probes the file (HEAD, else a ranged GET of its
// first byte), splits it into as many ranged requests as the thread count allows, writes each at
// its offset into a partial file beside the target, and renames that onto the target only once
// every byte is there and synced; a target that exists is always whole. An index file beside it
// records each segment's progress as the data is written, so a later start of the same URL and
// target (same size and validator) resumes where the last one left off; a range of another version
// of the file is never written into it. Segments that stall or fail are retried from their offset
// with back-off, a bounded number of times whatever they got; a download that gains no byte for a
// while ends. The partial file is locked by its download: a second download of the same target
// ends with ALREADY_RUNNING. A download given its listed size never writes a byte past it: a
// server that announces another size fails it at once, and one that sends more is cut off (both
// SIZE_MISMATCH); given a deadline, it ends with TIMED_OUT once that has passed, however it fares
// (the time it is held paused moves the deadline on).
//
// All callbacks of a download run on the downloader's callback thread, never on the transfer
// thread; stop, pause and resume may be called from any thread, callbacks included.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/teemo/prefix_digest.h"
#include "engine/teemo/teemo_result.h"
#include "engine/teemo/teemo_settings.h"

namespace teemo {

// The state of the current download: none before the first start, then running or paused while it
// runs, stopped once it has ended (whatever its result).
enum class State : int { kNone = -1, kStopped = 0, kRunning = 1, kPaused = 2 };

struct Job;

// A failure on this machine's side that no retry can cure: a full or read-only disk, no permission,
// a path too long or running through a file. The errno value and the path it struck.
struct LocalFault {
  int error = 0;
  std::string path;  // host path
};
// True for the errno values of such a failure.
bool IsLocalFault(int error);

// What the caller knows of a download.
struct Limits {
  std::int64_t size = -1;  // the file's listed size; -1: not known
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Hash the file as it is written (PrefixDigest), for takeDigest.
  bool digest = false;
};

class Teemo {
 public:
  using ResultCallback = std::function<void(Result)>;
  // total bytes (0 while the size is not known), downloaded bytes
  using ProgressCallback = std::function<void(std::int64_t total, std::int64_t downloaded)>;
  // Sampled while the bytes are asked for, not while the file's information is.
  using SpeedCallback = std::function<void(std::int64_t bytes_per_second)>;

  explicit Teemo(TeemoSettings settings = LoadTeemoSettings());
  // Stops a running download and waits until its result has been delivered. Not to be called from
  // one of the downloader's own callbacks.
  ~Teemo();
  Teemo(const Teemo&) = delete;
  Teemo& operator=(const Teemo&) = delete;

  // The number of parallel connections (1 at creation). A count outside 1 to 100, or any change
  // while a download runs, is refused and the count stays as it was.
  bool setThreadCount(int count);
  int threadCountForTesting() const;

  // Downloads `url` (http or https) into `target` (a Windows path in UTF-8), within `limits`.
  // on_result is called exactly once, after the last progress report; the returned future then
  // holds the same result. A start while another download runs ends at once with ALREADY_RUNNING.
  std::shared_future<Result> start(const std::string& url, const std::string& target, ResultCallback on_result,
                                   ProgressCallback on_progress = {}, SpeedCallback on_speed = {},
                                   Limits limits = {});
  // Ends the current download with CANCELED; its partial file and index stay for a later resume.
  void stop();
  // Holds the current download's transfers (progress keeps being reported, unchanged); resume
  // picks them up from where they were. Both do nothing once the download has ended.
  void pause();
  void resume();
  State state() const;
  // The last download's deadline as it stood when it ended: the one its limits gave, moved on by the
  // time it was held paused. A later attempt at the same file carries it on.
  std::optional<std::chrono::steady_clock::time_point> deadline() const;
  // What ended the last download when it ended on a local fault (its result is then one of the file
  // codes: CREATE_FOLDER_FAILED, OPEN_FILE_FAILED, DISK_FULL, ...); none otherwise.
  std::optional<LocalFault> local_fault() const;
  // The MD5 of the last download's target, taken as it was written, with a read-only descriptor of
  // that file; handed over once. None unless the download succeeded with Limits::digest and every
  // byte of the target was written and hashed once in order (a stream that started over, say, has none).
  std::optional<WrittenDigest> takeDigest();

 private:
  void CallbackLoop();
  void Track(std::shared_ptr<Job> job);

  const TeemoSettings settings_;
  mutable std::mutex mutex_;
  int threads_ = 1;
  std::shared_ptr<Job> current_;

  // Jobs whose callbacks are still due, served by the callback thread.
  std::mutex jobs_mutex_;
  std::condition_variable jobs_changed_;
  std::vector<std::shared_ptr<Job>> jobs_;
  bool closing_ = false;
  std::thread callback_thread_;
};

// Removes the partial file and index a download of `target` (as given to start) left behind, and
// what a killed save of that index left beside it, once the target was obtained another way or given
// up. A download that holds them keeps them. A download's start removes those leftovers too.
void RemovePartialDownload(const std::string& target);

}  // namespace teemo
