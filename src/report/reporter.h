// The installer's event reporter: every analytics event of the program goes through it. Until the
// worker has handed over its first event, events queue for it; from then on they reach the SDK
// directly on the reporting thread. Shut-down takes the worker out, which drains the queue and joins.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/event_reporter.h"
#include "report/travik_client.h"

namespace kestrun_report {

using EventParams = net::EventParams;

// The reporter's way into the analytics SDK; tests put a recording one in its place.
class TravikPort {
 public:
  virtual ~TravikPort() = default;
  virtual void InitSDK(const TravikConfig& config) = 0;
  virtual void SetCommonParams(const TravikClient::Params& params) = 0;
  virtual void SetCommonParamGetters(const TravikClient::Getters& getters) = 0;
  virtual void Report(const std::string& event, const TravikClient::Params& params) = 0;
};

// The SDK itself (TravikClient).
std::shared_ptr<TravikPort> SdkPort();

// Worker threads over one queue. Destroying the pool stops it: the workers run what is still
// queued, then they are joined.
class ReportTaskPool {
 public:
  // Throws the thread-creation error when a worker cannot be started (none is left running).
  explicit ReportTaskPool(std::size_t threads);
  ~ReportTaskPool();
  ReportTaskPool(const ReportTaskPool&) = delete;
  ReportTaskPool& operator=(const ReportTaskPool&) = delete;

  void Post(std::function<void()> task);

 private:
  void Run();
  void StopAndJoin();

  std::mutex mutex_;
  std::condition_variable work_;
  bool stop_ = false;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
};

class Reporter : public net::IEventReporter {
 public:
  // The process's reporter, over the SDK. It is never destroyed: detached threads report while the
  // process exits.
  static Reporter& Instance();
  // The same reporter as a shared pointer, for net::SetEventReporter.
  static std::shared_ptr<Reporter> Shared();

  explicit Reporter(std::shared_ptr<TravikPort> port);
  ~Reporter() override;
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Starts the SDK with the configuration and both parameter sets, then the one-worker pool; a
  // pool from an earlier call is stopped after the new one is in. Throws the thread-creation
  // error when the worker cannot start (reports then go direct).
  void Init(const TravikConfig& config, const TravikClient::Params& static_params,
            const TravikClient::Getters& getters);
  // Queued while the pool holds the first hand-over, else handed to the SDK on this thread.
  void Report(const std::string& event, EventParams params) override;
  // Hands the event to the SDK on this thread whatever the state: for the crash report, whose
  // queue worker may be the crashed thread.
  void ReportDirect(const std::string& event, const EventParams& params) { Hand(event, params); }
  // Takes the pool out and destroys it, which hands over what is queued; later reports go direct.
  void Stop();

  bool direct() const { return direct_.load(); }

 private:
  class ReportTask;

  // The log line and the SDK call, priority 0.
  void Hand(const std::string& event, const EventParams& params);

  std::shared_ptr<TravikPort> port_;
  std::atomic<bool> direct_{false};
  std::mutex pool_mutex_;  // guards pool_ only; a queued report holds it while it appends
  std::unique_ptr<ReportTaskPool> pool_;
};

}  // namespace kestrun_report
