/*
 * Sends events through a TravikPort, by default one that forwards to TravikClient's static calls.
 * Init configures the port and installs a one-thread ReportTaskPool. Until the first queued event
 * has been handed over, Report posts copies to that pool; after that, direct_ is set and Report
 * logs and hands each event over on the calling thread. Stop and a new Init take the pool out
 * under pool_mutex_ and destroy it outside the lock, which lets its worker finish the queue before
 * joining.
 */
#include "report/reporter.h"

#include <utility>

#include "base/logger.h"
#include "platform/thread_start.h"

namespace kestrun_report {
namespace {

class SdkTravikPort : public TravikPort {
 public:
  void InitSDK(const TravikConfig& config) override { TravikClient::InitSDK(config); }
  void SetCommonParams(const TravikClient::Params& params) override { TravikClient::set_common_params(params); }
  void SetCommonParamGetters(const TravikClient::Getters& getters) override {
    TravikClient::set_common_param_getters(getters);
  }
  void Report(const std::string& event, const TravikClient::Params& params) override {
    TravikClient::Report(event, params, Travik::kPriorityNormal);
  }
};

}  // namespace

std::shared_ptr<TravikPort> SdkPort() {
  // Allocated and never deleted, so the port outlives static destruction and late callers still
  // get it.
  static const auto* port = new std::shared_ptr<TravikPort>(std::make_shared<SdkTravikPort>());
  return *port;
}

ReportTaskPool::ReportTaskPool(std::size_t threads) {
  try {
    // If a thread cannot be started, the ones already running are stopped and joined before
    // rethrowing. The destructor would not run, and destroying a joinable std::thread calls
    // std::terminate.
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back(platform::WithSignalStack([this] { Run(); }));
  } catch (...) {
    StopAndJoin();
    throw;
  }
}

ReportTaskPool::~ReportTaskPool() { StopAndJoin(); }

void ReportTaskPool::StopAndJoin() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void ReportTaskPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  work_.notify_one();
}

void ReportTaskPool::Run() {
  for (;;) {
    std::unique_lock lock(mutex_);
    work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    // Returns only once the queue is empty, so stopping drains everything that was posted.
    if (queue_.empty()) return;  // stopped with nothing left
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // Runs without the lock, so Post is not blocked by a slow handover.
    task();
  }
}

// Owns copies of the event; switches the reporter to direct once handed over.
class Reporter::ReportTask {
 public:
  ReportTask(Reporter& reporter, std::string event, EventParams params)
      : reporter_(reporter), event_(std::move(event)), params_(std::move(params)) {}
  void operator()() const {
    reporter_.Hand(event_, params_);
    // From here on, Report skips the pool and hands events over on the caller's thread.
    reporter_.direct_.exchange(true);
  }

 private:
  Reporter& reporter_;
  std::string event_;
  EventParams params_;
};

Reporter& Reporter::Instance() { return *Shared(); }

std::shared_ptr<Reporter> Reporter::Shared() {
  static const auto* reporter = new std::shared_ptr<Reporter>(std::make_shared<Reporter>(SdkPort()));
  return *reporter;
}

Reporter::Reporter(std::shared_ptr<TravikPort> port) : port_(std::move(port)) {}

// Stop drains and joins the pool first, so no queued ReportTask uses this Reporter after it is
// gone.
Reporter::~Reporter() { Stop(); }

void Reporter::Init(const TravikConfig& config, const TravikClient::Params& static_params,
                    const TravikClient::Getters& getters) {
  port_->InitSDK(config);
  port_->SetCommonParams(static_params);
  port_->SetCommonParamGetters(getters);
  auto pool = std::make_unique<ReportTaskPool>(1);
  {
    std::lock_guard lock(pool_mutex_);
    pool_.swap(pool);
  }
  pool.reset();  // the old pool, if any: it hands over what it holds first
}

void Reporter::Report(const std::string& event, EventParams params) {
  if (!direct_.load()) {
    std::lock_guard lock(pool_mutex_);
    if (pool_) {
      // Posted under pool_mutex_, so Stop cannot take the pool away between the check and the
      // post.
      pool_->Post(ReportTask(*this, event, std::move(params)));
      return;
    }
  }
  Hand(event, params);
}

void Reporter::Stop() {
  std::unique_ptr<ReportTaskPool> pool;
  {
    std::lock_guard lock(pool_mutex_);
    pool = std::move(pool_);
  }
  pool.reset();
}

// Logs the parameters as "key=value" pairs joined by ", " in iteration order, then forwards the
// event unchanged to the port.
void Reporter::Hand(const std::string& event, const EventParams& params) {
  std::string line;
  for (const auto& [key, value] : params) {
    if (!line.empty()) line += ", ";
    line += key + "=" + value;
  }
  base::Log("[report] {}: {}", event, line);
  port_->Report(event, params);
}

}  // namespace kestrun_report
