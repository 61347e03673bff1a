#include "report/transport_mgr.h"

#include "identity/ini_profile.h"
#include "report/payload_crypto.h"
#include "report/report_settings.h"
#include "report/travik_log.h"
#include "report/travik_settings.h"
#include "platform/thread_start.h"

#include <cstdlib>

namespace report {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// While stopping, the worker waits this long at most for a result before it looks again.
constexpr milliseconds kStoppingPause(10);
constexpr uint32_t kImmediateAttempts = 3;
// Requests the send queue holds at most; beyond it events wait in the store only.
constexpr size_t kSendQueueLimit = 256;

}  // namespace

size_t PoolSizeFor(unsigned processors) {
  if (processors > 3) return 4;
  if (processors == 3) return 3;
  return 2;
}

void UploadPool::Start(size_t threads) {
  Stop();
  std::lock_guard start_lock(start_mutex_);
  if (started_) return;
  started_ = true;
  {
    std::lock_guard lock(queue_mutex_);
    stop_ = false;
  }
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back(platform::WithSignalStack([this] { ThreadLoop(); }));
}

void UploadPool::Stop() {
  std::lock_guard start_lock(start_mutex_);
  if (!started_) return;
  started_ = false;
  {
    std::lock_guard lock(queue_mutex_);
    stop_ = true;
  }
  queue_cv_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void UploadPool::Push(std::function<void()> task) {
  {
    std::lock_guard lock(queue_mutex_);
    tasks_.push_back(std::move(task));
  }
  queue_cv_.notify_one();
}

size_t UploadPool::ThreadsForTesting() const {
  std::lock_guard start_lock(start_mutex_);
  return threads_.size();
}

void UploadPool::ThreadLoop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(queue_mutex_);
      queue_cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      if (!stop_) {
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
    }
    if (task && started_) task();
    if (!started_) return;
  }
}

TransportMgr& TransportMgr::Instance() {
  // Never destroyed: its exit step runs from an exit handler registered by Start, before the
  // platform's own objects, which the store and its mutex use, are gone.
  static TransportMgr* manager = new TransportMgr;
  return *manager;
}

TransportMgr::TransportMgr(size_t pool_size) : pool_size_(pool_size) {}

TransportMgr::~TransportMgr() { Shutdown(); }

void TransportMgr::Shutdown() {
  if (shut_down_.exchange(true)) return;
  if (!stop_called_) Stop();
  // Events reported after the worker ended are kept for the next process.
  StoreIncoming();
  identity::IniProfileCache::Instance().FlushChanged();
  storage_.reset();
}

void TransportMgr::Start() {
  if (running_ || started_.exchange(true)) return;
  const ReportSettings endpoint = LoadReportSettings();
  host_ = endpoint.host;
  port_ = endpoint.port;
  const TravikSettings settings = GetTravikSettings();
  pass_pause_ms_ = static_cast<int>(settings.pass_pause_ms);
  reload_interval_ms_ = static_cast<int>(settings.reload_interval_ms);
  running_ = true;
  worker_ = std::thread(platform::WithSignalStack([this] { Run(); }));
  pool_.Start(pool_size_);
  {
    std::unique_lock lock(state_mutex_);
    state_cv_.wait(lock, [this] { return ready_.load(); });
  }
  // The crypto library registers its own exit clean-up when first used: used here, before this exit
  // handler is registered, its clean-up runs after the transport has stopped, not under it.
  GetPayloadKeys();
  if (this == &Instance()) std::atexit([] { Instance().Shutdown(); });
}

void TransportMgr::Stop() {
  if (stop_called_.exchange(true)) return;
  running_ = false;
  const auto wait = milliseconds(std::max<int32_t>(0, TravikClient::config().stop_wait_ms));
  {
    std::unique_lock lock(state_mutex_);
    wake_ = true;
    state_cv_.notify_all();
    state_cv_.wait_for(lock, wait, [this] { return done_; });
  }
  hard_stop_ = true;
  cancel_->ShutAll();  // uploads in progress end now, not at their time-outs
  {
    std::lock_guard lock(state_mutex_);
    wake_ = true;
  }
  state_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  pool_.Stop();
}

void TransportMgr::Append(std::shared_ptr<TravikRequest> request) {
  {
    std::lock_guard lock(incoming_mutex_);
    // On disk before the caller goes on: a kill of the process cannot take it any more.
    journal_.Append(*request);
    incoming_.push_back(std::move(request));
  }
  WakeWorkerIfStopping();
}

void TransportMgr::Post(std::function<void()> handler) {
  {
    std::lock_guard lock(handlers_mutex_);
    handlers_.push_back(std::move(handler));
  }
  // Results are applied as they come: the next upload starts at once.
  std::lock_guard lock(state_mutex_);
  wake_ = true;
  state_cv_.notify_all();
}

void TransportMgr::WakeWorkerIfStopping() {
  if (running_) return;
  // A stopping worker takes new requests and handlers at once.
  std::lock_guard lock(state_mutex_);
  wake_ = true;
  state_cv_.notify_all();
}

void TransportMgr::PostSuccess(std::shared_ptr<TravikRequest> request) {
  Post([this, request] { OnRequestSucceeded(request); });
}

void TransportMgr::PostFailure(std::shared_ptr<TravikRequest> request) {
  Post([this, request] { OnRequestFailed(request); });
}

void TransportMgr::InitDB() {
  const TravikConfig& config = TravikClient::config();
  if (config.storage_enabled == 0) return;
  auto storage = std::make_shared<RequestStorage>();
  storage->SetGiveUp([this] { return hard_stop_.load(); });
  if (storage->Init(config.db_dir, config)) {
    storage_ = std::move(storage);
    AdoptJournals();
  } else {
    // Tried again on the next pass: a lock held by another process is no reason to go without.
    Travik::Log(Travik::kError, "Storage init failed");
  }
}

void TransportMgr::OpenJournal() {
  const TravikConfig& config = TravikClient::config();
  const std::wstring store = RequestStorage::GetDbPath(config.db_dir, config.app_key);
  // Only beside the store the other processes of the key look for. A path without a folder is the
  // current folder's, where the store falls back while its folder cannot be made; nobody would adopt
  // a journal there, so the folder is tried again on the next pass.
  if (store.find(L'\\') == std::wstring::npos) return;
  std::lock_guard lock(incoming_mutex_);
  if (!journal_.Open(store)) return;
  journal_open_ = true;
  // Reported before the journal opened: on disk from now on as well.
  for (const auto& request : taken_) journal_.Append(*request);
  for (const auto& request : incoming_) journal_.Append(*request);
}

void TransportMgr::AdoptJournals() {
  // Each file's events go into the store in one transaction, a batch at a time.
  struct StoreSink final : JournalSink {
    explicit StoreSink(RequestStorage& s) : storage(s) {}
    bool Begin() override { return storage.BeginBatch(); }
    bool Store(const std::vector<JournalEvent>& batch) override { return storage.RecordEvents(batch); }
    bool Commit() override {
      const bool kept = storage.CommitBatch();
      adopted = adopted || kept;
      return kept;
    }
    void Rollback() override { storage.RollbackBatch(); }
    RequestStorage& storage;
    bool adopted = false;
  } sink(*storage_);
  const TravikConfig& config = TravikClient::config();
  EventJournal::Adopt(RequestStorage::GetDbPath(config.db_dir, config.app_key), sink);
  if (sink.adopted) waiting_in_store_ = true;
}

void TransportMgr::Run() {
  store_wanted_ = TravikClient::config().storage_enabled != 0;
  if (store_wanted_) {
    InitDB();
    // The key names the journal's files as it names the store: only a key the store accepts.
    journal_wanted_ = RequestStorage::KeyNamesAFile(TravikClient::config().app_key);
    if (journal_wanted_) OpenJournal();
  }
  {
    std::lock_guard lock(state_mutex_);
    ready_ = true;
  }
  state_cv_.notify_all();

  while (!hard_stop_) {
    std::list<std::function<void()>> handlers;
    {
      std::lock_guard lock(handlers_mutex_);
      handlers.swap(handlers_);
    }
    // Their deletes and updates commit together; a failed commit leaves the rows running, to be
    // sent again by a later process rather than lost.
    const bool batch = storage_ && handlers.size() > 1 && storage_->BeginBatch();
    for (auto& handler : handlers) handler();
    if (batch) storage_->CommitBatch();

    if (store_wanted_ && !storage_) InitDB();
    if (journal_wanted_ && !journal_open_) OpenJournal();
    MoveIncoming();
    if (running_) ReloadPending();
    while (!send_queue_.empty() && in_flight_.size() < pool_size_) {
      in_flight_.push_back(send_queue_.front());
      send_queue_.pop_front();
      Dispatch(in_flight_.back());
    }
    identity::IniProfileCache::Instance().FlushChanged();
    if (!running_ && send_queue_.empty() && in_flight_.empty() && taken_.empty()) {
      std::lock_guard lock(state_mutex_);
      done_ = true;
      state_cv_.notify_all();
      break;
    }
    std::unique_lock lock(state_mutex_);
    state_cv_.wait_for(lock, running_ ? milliseconds(pass_pause_ms_) : kStoppingPause,
                       [this] { return wake_ || hard_stop_; });
    wake_ = false;
  }
  StoreIncoming();
  identity::IniProfileCache::Instance().FlushChanged();
}

void TransportMgr::TakeIncoming() {
  std::list<std::shared_ptr<TravikRequest>> taken;
  {
    std::lock_guard lock(incoming_mutex_);
    taken.swap(incoming_);
    if (const int generation = journal_.Seal(); generation >= 0) taken_generations_.push_back(generation);
  }
  if (taken.empty()) return;
  for (auto& request : taken) {
    // Reported before InitSDK: the uploader and key of the configuration now in force.
    if (!request->configured) request->Reconfigure();
  }
  taken_.splice(taken_.end(), taken);
}

bool TransportMgr::StoreTaken(bool to_send) {
  if (taken_.empty()) return true;
  if (!storage_ || !storage_->BeginBatch()) return false;
  size_t queued = send_queue_.size();
  for (auto& request : taken_) {
    const bool running = to_send && queued < kSendQueueLimit;
    if (!storage_->RecordRequest(*request, running, request->row_id)) {
      storage_->RollbackBatch();
      for (auto& r : taken_) r->row_id = 0;
      return false;
    }
    if (running) ++queued;
  }
  if (!storage_->CommitBatch()) {
    for (auto& r : taken_) r->row_id = 0;
    return false;
  }
  // In the store now: the journal's copies go.
  journal_.Drop(taken_generations_);
  taken_generations_.clear();
  for (auto& request : taken_) {
    if (to_send && send_queue_.size() < kSendQueueLimit) {
      send_queue_.push_back(std::move(request));
    } else {
      waiting_in_store_ = true;
    }
  }
  taken_.clear();
  return true;
}

void TransportMgr::StoreIncoming() {
  TakeIncoming();
  // What the store cannot take now stays in the journal for the next process.
  StoreTaken(false);
}

void TransportMgr::MoveIncoming() {
  TakeIncoming();
  if (!store_wanted_) {
    // Without a store nothing is kept: the events go out from memory.
    send_queue_.splice(send_queue_.end(), taken_);
    return;
  }
  // Sent only once stored: a row and the journal must never both hold a sent event. While the store
  // is locked or not open, they wait here (and in the journal).
  StoreTaken(true);
}

void TransportMgr::ReloadPending() {
  if (!storage_) return;
  const auto load = [this] {
    auto loaded = storage_->LoadPendingRequests();
    // A full load: more may be due.
    waiting_in_store_ = loaded.size() >= static_cast<size_t>(RequestStorage::kLoadLimit);
    send_queue_.splice(send_queue_.end(), loaded);
  };
  const auto now = steady_clock::now();
  if (waiting_in_store_ && send_queue_.size() < pool_size_) {
    load();
    return;
  }
  if (!last_reload_) {
    last_reload_ = now;
    return;
  }
  if (now - *last_reload_ < milliseconds(reload_interval_ms_)) return;
  last_reload_ = now;
  AdoptJournals();  // files of processes that ended since
  if (send_queue_.size() + in_flight_.size() >= pool_size_) return;
  load();
}

void TransportMgr::Dispatch(const std::shared_ptr<TravikRequest>& request) {
  pool_.Push([request] { request->Run(); });
}

void TransportMgr::RemoveInFlight(const TravikRequest* request) {
  in_flight_.remove_if([request](const std::shared_ptr<TravikRequest>& r) { return r.get() == request; });
}

void TransportMgr::OnRequestSucceeded(const std::shared_ptr<TravikRequest>& request) {
  if (storage_ && request->row_id != 0) storage_->DeleteRequest(request->row_id);
  RemoveInFlight(request.get());
  utils::LogRequest("Request_Succeed", *request);
}

void TransportMgr::OnRequestFailed(const std::shared_ptr<TravikRequest>& request) {
  request->params["report_count"] = std::to_string(request->report_count);
  request->BuildBody();
  if (request->report_count < kImmediateAttempts) {
    if (storage_ && request->row_id != 0) storage_->UpdateRequest(*request);
    Dispatch(request);
  } else {
    RemoveInFlight(request.get());
    waiting_in_store_ = false;  // parked ones come back with the timed reloads, not at once
    if (storage_) {
      if (request->row_id != 0) {
        storage_->UpdateFailedRequest(*request);
      } else {
        // Its first insert failed: parked now, or it would be lost with the process.
        int64_t row_id = 0;
        storage_->RecordRequest(*request, false, row_id);
      }
    }
  }
  utils::LogRequest("Request_Failed", *request);
}

}  // namespace report
