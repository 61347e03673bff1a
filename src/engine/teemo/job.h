// One download as the downloader's threads share it: what was asked, the control flags other
// threads set, the counters the callback thread reports, and the result the transfer thread leaves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <curl/curl.h>

#include "engine/teemo/teemo.h"

namespace teemo {

struct Job {
  Job(std::string url_, std::string target_, int threads_, const TeemoSettings& settings_, Limits limits_)
      : url(std::move(url_)), target(std::move(target_)), threads(threads_), settings(settings_), limits(limits_),
        future(promise.get_future().share()), multi(curl_multi_init()), deadline(limits.deadline) {}
  ~Job() {
    if (multi) curl_multi_cleanup(multi);
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Interrupts the transfer thread's wait so it sees a changed flag at once.
  void Wake() {
    if (multi) curl_multi_wakeup(multi);
  }

  const std::string url;
  const std::string target;
  const int threads;
  const TeemoSettings settings;
  const Limits limits;
  Teemo::ResultCallback on_result;
  Teemo::ProgressCallback on_progress;
  Teemo::SpeedCallback on_speed;
  std::promise<Result> promise;
  const std::shared_future<Result> future;

  CURLM* const multi;
  std::atomic<bool> stop_requested{false};
  std::atomic<State> state{State::kRunning};  // kPaused asks the transfer thread to hold
  // Set once the file's information is known and the bytes are asked for: only from then on has
  // the download a speed (asking a failing server for the information is no stall).
  std::atomic<bool> transferring{false};
  std::atomic<std::int64_t> total{0};
  std::atomic<std::int64_t> downloaded{0};

  // The transfer thread's own until it ends: the deadline, moved on by the time the download was
  // held paused.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Set by the transfer thread as its last act; `result` (and `local_fault`, `digest`) is written before `ended`.
  Result result = Result::UNKNOWN_ERROR;
  std::optional<LocalFault> local_fault;
  std::optional<WrittenDigest> digest;
  std::atomic<bool> ended{false};
  std::function<void()> on_ended;  // tells the callback thread
  std::thread transfer_thread;

  // The callback thread's own bookkeeping.
  using Clock = std::chrono::steady_clock;
  Clock::time_point next_progress{};
  Clock::time_point next_speed{};
  std::int64_t speed_base = 0;
};

// The transfer thread's body: runs the whole download and leaves its result in the job.
Result RunDownload(Job& job);

}  // namespace teemo
