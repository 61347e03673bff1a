/*
 * Runs one download at a time and delivers every callback on a single callback thread. start,
 * under mutex_, makes a Job current_ and gives it a transfer thread that runs RunDownload and
 * marks the job ended. Track queues each job in jobs_ under jobs_mutex_ and wakes CallbackLoop,
 * which sleeps until a report falls due or a job has ended, calls back with that lock released,
 * and drops the jobs it has delivered. deadline, local_fault and takeDigest answer only once
 * current_ has ended.
 */
#include "engine/teemo/teemo.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "engine/teemo/job.h"
#include "platform/thread_start.h"

namespace teemo {

Teemo::Teemo(TeemoSettings settings) : settings_(settings) {
  callback_thread_ = std::thread(platform::WithSignalStack([this] { CallbackLoop(); }));
}

Teemo::~Teemo() {
  // Stopping first lets the transfer thread end, so the loop can join it and deliver its result;
  // the loop returns only once closing_ is set and jobs_ is empty.
  stop();
  {
    std::lock_guard lock(jobs_mutex_);
    closing_ = true;
  }
  jobs_changed_.notify_all();
  callback_thread_.join();
}

bool Teemo::setThreadCount(int count) {
  std::lock_guard lock(mutex_);
  // For example 0 or 101 is refused, and so is 4 while current_ has not ended; threads_ then keeps
  // its value.
  if (count < 1 || count > 100 || (current_ && !current_->ended)) return false;
  threads_ = count;
  return true;
}

int Teemo::threadCountForTesting() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

std::shared_future<Result> Teemo::start(const std::string& url, const std::string& target, ResultCallback on_result,
                                        ProgressCallback on_progress, SpeedCallback on_speed, Limits limits) {
  std::lock_guard lock(mutex_);
  auto job = std::make_shared<Job>(url, target, threads_, settings_, limits);
  job->on_result = std::move(on_result);
  // Taking jobs_mutex_ before notifying means the loop is either still before its check of ended
  // or already waiting, so the wake-up cannot be lost.
  job->on_ended = [this] {
    std::lock_guard jobs_lock(jobs_mutex_);
    jobs_changed_.notify_all();
  };
  // A refused job never becomes current_, so state and the accessors keep describing the running
  // download; it gets no transfer thread, and only its on_result is called.
  if (current_ && !current_->ended) {
    // Refused: the result still arrives once, on the callback thread.
    job->result = Result::ALREADY_RUNNING;
    job->state = State::kStopped;
    job->ended = true;
    Track(job);
    return job->future;
  }
  job->on_progress = std::move(on_progress);
  job->on_speed = std::move(on_speed);
  current_ = job;
  // The thread is in place before the callback thread can see the job and join it.
  job->transfer_thread = std::thread(platform::WithSignalStack([job = job.get()] {
    const Result result = RunDownload(*job);
    job->result = result;
    job->state = State::kStopped;
    job->ended = true;
    job->on_ended();
  }));
  Track(job);
  return job->future;
}

void Teemo::stop() {
  std::lock_guard lock(mutex_);
  if (!current_ || current_->ended) return;
  current_->stop_requested = true;
  current_->Wake();
}

void Teemo::pause() {
  std::lock_guard lock(mutex_);
  if (!current_) return;
  State running = State::kRunning;
  // Only a running job moves to paused, so a second pause, or one after the end, changes nothing
  // and wakes nobody; resume mirrors this from paused.
  if (current_->state.compare_exchange_strong(running, State::kPaused)) current_->Wake();
}

void Teemo::resume() {
  std::lock_guard lock(mutex_);
  if (!current_) return;
  State paused = State::kPaused;
  if (current_->state.compare_exchange_strong(paused, State::kRunning)) current_->Wake();
}

State Teemo::state() const {
  std::lock_guard lock(mutex_);
  return current_ ? current_->state.load() : State::kNone;
}

std::optional<std::chrono::steady_clock::time_point> Teemo::deadline() const {
  std::lock_guard lock(mutex_);
  if (!current_ || !current_->ended) return std::nullopt;
  return current_->deadline;
}

std::optional<LocalFault> Teemo::local_fault() const {
  std::lock_guard lock(mutex_);
  if (!current_ || !current_->ended) return std::nullopt;
  return current_->local_fault;
}

std::optional<WrittenDigest> Teemo::takeDigest() {
  std::lock_guard lock(mutex_);
  if (!current_ || !current_->ended) return std::nullopt;
  // exchange leaves nullopt behind, so a second call returns none.
  return std::exchange(current_->digest, std::nullopt);
}

bool IsLocalFault(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EROFS:
    case EACCES:
    case EPERM:
    case ENAMETOOLONG:
    case ENOTDIR:
    case ELOOP:
      return true;
    default:
      return false;
  }
}

void Teemo::Track(std::shared_ptr<Job> job) {
  const auto now = Job::Clock::now();
  // The first reports fall one interval after tracking: with 200 and 1000 ms, progress comes at
  // +200 ms and speed at +1000 ms.
  job->next_progress = now + std::chrono::milliseconds(settings_.progress_interval_ms);
  job->next_speed = now + std::chrono::milliseconds(settings_.speed_interval_ms);
  {
    std::lock_guard lock(jobs_mutex_);
    jobs_.push_back(std::move(job));
  }
  jobs_changed_.notify_all();
}

// Serves every tracked job: progress and speed on their intervals while a job runs, then, once
// its transfer thread has ended, the last progress, the result and the future, in that order.
void Teemo::CallbackLoop() {
  using Clock = Job::Clock;
  const auto progress_interval = std::chrono::milliseconds(settings_.progress_interval_ms);
  const auto speed_interval = std::chrono::milliseconds(settings_.speed_interval_ms);
  std::unique_lock lock(jobs_mutex_);
  while (!closing_ || !jobs_.empty()) {
    auto wake = Clock::now() + std::chrono::hours(1);
    bool due = false;
    for (const auto& job : jobs_) {
      due |= job->ended;
      wake = std::min({wake, job->next_progress, job->next_speed});
    }
    if (!due) jobs_changed_.wait_until(lock, wake);
    // Callbacks run over a copy with jobs_mutex_ released, since a callback may call start, whose
    // Track takes that mutex.
    const std::vector<std::shared_ptr<Job>> jobs = jobs_;
    lock.unlock();
    std::vector<Job*> delivered;
    for (const auto& job : jobs) {
      const auto now = Clock::now();
      if (job->ended) {
        if (job->transfer_thread.joinable()) job->transfer_thread.join();
        if (job->on_progress) job->on_progress(job->total, job->downloaded);
        if (job->on_result) job->on_result(job->result);
        job->promise.set_value(job->result);
        delivered.push_back(job.get());
        continue;
      }
      if (now >= job->next_progress) {
        if (job->on_progress) job->on_progress(job->total, job->downloaded);
        job->next_progress = now + progress_interval;
      }
      if (now >= job->next_speed) {
        // A paused download has no speed; its next sample measures from the resume on.
        const std::int64_t downloaded = job->downloaded;
        // The previous sample was taken at next_speed minus the interval. Example: sampled at 1000
        // ms, so next_speed is 2000; a pass at 2030 ms gives elapsed 1030, and 515000 new bytes
        // report 515000*1000/1030 = 500000 B/s.
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            now - (job->next_speed - speed_interval));
        if (job->state == State::kRunning && job->transferring && job->on_speed)
          job->on_speed((downloaded - job->speed_base) * 1000 / std::max<std::int64_t>(1, elapsed.count()));
        // The base moves on at every sample, reported or not, so each sample covers only the bytes
        // since the previous one.
        job->speed_base = downloaded;
        job->next_speed = now + speed_interval;
      }
    }
    lock.lock();
    // Removal is by pointer; jobs tracked while the lock was released are not in delivered and
    // stay.
    std::erase_if(jobs_, [&](const auto& job) {
      return std::find(delivered.begin(), delivered.end(), job.get()) != delivered.end();
    });
  }
}

}  // namespace teemo
