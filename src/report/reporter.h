// The installer's event reporter: every analytics event of the program goes through it. One worker
// hands queued events to the analytics SDK; shut-down takes the worker out, which drains the queue
// and joins it, and later events reach the SDK directly on the reporting thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "net/event_reporter.h"

namespace kestrun_report {

using EventParams = net::EventParams;

// One worker thread and its queue; destroying the pool runs what is queued and joins the worker.
class ReportTaskPool {
 public:
  using Deliver = void (*)(const std::string& event, const EventParams& params);
  explicit ReportTaskPool(Deliver deliver);
  ~ReportTaskPool();
  ReportTaskPool(const ReportTaskPool&) = delete;
  ReportTaskPool& operator=(const ReportTaskPool&) = delete;

  void Post(std::string event, EventParams params);

 private:
  void Run();

  Deliver deliver_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::string, EventParams>> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

class Reporter : public net::IEventReporter {
 public:
  static Reporter& Instance();
  // The same reporter as a shared pointer, for net::SetEventReporter.
  static std::shared_ptr<Reporter> Shared();

  // Queues the event on the worker, or hands it to the SDK at once when there is no worker.
  void Report(const std::string& event, EventParams params) override;

  // Starts the worker (a second call keeps the running one).
  void StartPool();
  // Takes the worker out; destroying the result drains the queue into the SDK.
  std::unique_ptr<ReportTaskPool> TakePool();

  // Where events go: the log and the SDK with priority 0.
  static void Deliver(const std::string& event, const EventParams& params);

 private:
  std::mutex mutex_;
  std::unique_ptr<ReportTaskPool> pool_;
};

// Configures and starts the analytics SDK and the reporter's worker; nothing fails towards the caller.
void InitReporting();

// Installs the process's crash filter. The diagnosis part provides the filter; until it does, a
// crash ends the process the system's way and this installs nothing.
void CrashFilterEntry();

}  // namespace kestrun_report
