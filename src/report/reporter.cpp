#include "report/reporter.h"

#include <string_view>

#include "base/logger.h"
#include "report/travik_client.h"

namespace kestrun_report {

ReportTaskPool::ReportTaskPool(Deliver deliver) : deliver_(deliver), worker_([this] { Run(); }) {}

ReportTaskPool::~ReportTaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void ReportTaskPool::Post(std::string event, EventParams params) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(std::move(event), std::move(params));
  }
  wake_.notify_one();
}

void ReportTaskPool::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping with nothing left
    auto [event, params] = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    deliver_(event, params);
    lock.lock();
  }
}

Reporter& Reporter::Instance() { return *Shared(); }

std::shared_ptr<Reporter> Reporter::Shared() {
  // Never destroyed: threads that outlive main may still report.
  static const auto* reporter = new std::shared_ptr<Reporter>(std::make_shared<Reporter>());
  return *reporter;
}

void Reporter::Report(const std::string& event, EventParams params) {
  {
    std::lock_guard lock(mutex_);
    if (pool_) {
      pool_->Post(event, std::move(params));
      return;
    }
  }
  Deliver(event, params);
}

void Reporter::StartPool() {
  std::lock_guard lock(mutex_);
  if (!pool_) pool_ = std::make_unique<ReportTaskPool>(&Reporter::Deliver);
}

std::unique_ptr<ReportTaskPool> Reporter::TakePool() {
  std::lock_guard lock(mutex_);
  return std::move(pool_);
}

void Reporter::Deliver(const std::string& event, const EventParams& params) {
  std::string line;
  for (const auto& [key, value] : params) {
    if (!line.empty()) line += ", ";
    line += key + "=" + value;
  }
  base::Log("[report] {}: {}", event, line);
  if (TravikClient::configured()) TravikClient::Report(event, params, Travik::kPriorityNormal);
}

void InitReporting() {
  TravikConfig config;
  config.app_key = "kestrun_installer";
  config.upload_type = 1;
  config.stop_wait_ms = 3000;
  TravikClient::InitSDK(config);
  Reporter::Instance().StartPool();
}

void CrashFilterEntry() {}

}  // namespace kestrun_report
