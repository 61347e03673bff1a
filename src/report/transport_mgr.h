// The transport: callers append ready requests to the incoming list; one worker stores each in the
// event store, keeps the send queue, hands at most pool-size requests to the upload pool, applies
// the results (delete, retry at once, or park) and reloads due rows from the store. Its stop waits a
// bounded time for the queues to drain, then cuts the worker and the uploads off.
#pragma once

#include "report/event_journal.h"
#include "report/request_storage.h"
#include "report/tcp_uploader.h"
#include "report/travik_request.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace report {

// Upload threads for a processor count: 4 above 3 processors, 3 at 3, else 2.
size_t PoolSizeFor(unsigned processors);

class UploadPool {
 public:
  UploadPool() = default;
  ~UploadPool() { Stop(); }
  UploadPool(const UploadPool&) = delete;
  UploadPool& operator=(const UploadPool&) = delete;

  void Start(size_t threads);
  // Joins every thread; tasks still queued are not run.
  void Stop();
  void Push(std::function<void()> task);
  size_t ThreadsForTesting() const;

 private:
  void ThreadLoop();

  mutable std::mutex start_mutex_;
  std::atomic<bool> started_{false};
  std::vector<std::thread> threads_;
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
};

class TransportMgr {
 public:
  static TransportMgr& Instance();

  explicit TransportMgr(size_t pool_size = PoolSizeFor(std::thread::hardware_concurrency()));
  ~TransportMgr();
  TransportMgr(const TransportMgr&) = delete;
  TransportMgr& operator=(const TransportMgr&) = delete;

  // Starts the worker and the pool; returns once the worker has opened the store or given up.
  void Start();
  // Once per process: waits at most stop_wait_ms for the queues to drain, then stops.
  void Stop();
  bool running() const { return running_; }
  bool started() const { return started_; }

  void Append(std::shared_ptr<TravikRequest> request);
  void PostSuccess(std::shared_ptr<TravikRequest> request);
  void PostFailure(std::shared_ptr<TravikRequest> request);

  const std::shared_ptr<UploadCancel>& cancel() const { return cancel_; }
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  size_t pool_size() const { return pool_size_; }

 private:
  // The exit step: the stop when it has not run, then the requests reported since are stored.
  void Shutdown();
  void Run();
  void InitDB();
  void MoveIncoming();
  void ReloadPending();
  void Dispatch(const std::shared_ptr<TravikRequest>& request);
  void OnRequestSucceeded(const std::shared_ptr<TravikRequest>& request);
  void OnRequestFailed(const std::shared_ptr<TravikRequest>& request);
  void RemoveInFlight(const TravikRequest* request);
  // Requests still in the incoming list are kept for a later process.
  void StoreIncoming();
  // Takes the incoming list and seals the journal generation that holds it.
  void TakeIncoming();
  // Stores the requests taken and not yet stored in one transaction, running when they go to the
  // send queue; false when the store could not take them (they wait for the next try).
  bool StoreTaken(bool to_send);
  void OpenJournal();
  void AdoptJournals();
  void Post(std::function<void()> handler);
  void WakeWorkerIfStopping();

  const size_t pool_size_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_called_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> hard_stop_{false};
  std::atomic<bool> shut_down_{false};

  std::mutex state_mutex_;  // guards the wake-ups of the worker and of Start and Stop
  std::condition_variable state_cv_;
  bool done_ = false;
  bool wake_ = false;

  std::thread worker_;
  std::mutex handlers_mutex_;
  std::list<std::function<void()>> handlers_;
  std::mutex incoming_mutex_;
  std::list<std::shared_ptr<TravikRequest>> incoming_;
  std::list<std::shared_ptr<TravikRequest>> send_queue_;
  std::list<std::shared_ptr<TravikRequest>> in_flight_;
  std::shared_ptr<RequestStorage> storage_;
  bool store_wanted_ = false;
  EventJournal journal_;  // guarded by the incoming mutex
  bool journal_wanted_ = false;
  bool journal_open_ = false;  // worker only, as is the wanted flag
  // Taken from the incoming list, not yet in the store; worker only, as are the sealed generations
  // of the journal that hold them.
  std::list<std::shared_ptr<TravikRequest>> taken_;
  std::vector<int> taken_generations_;
  // Events wait in the store only (the send queue was full, or another process left them): they are
  // loaded as soon as the send queue has room, not at the next timed reload.
  bool waiting_in_store_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_reload_;
  UploadPool pool_;
  std::shared_ptr<UploadCancel> cancel_ = std::make_shared<UploadCancel>();
  std::string host_;
  uint16_t port_ = 8081;
  int pass_pause_ms_ = 300;
  int reload_interval_ms_ = 5000;
};

}  // namespace report
