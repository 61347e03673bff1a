// The event store: one SQLite file per application key ("tv_<key>_0e.db") that keeps every event
// from the moment the transport takes it until it is uploaded, and decides which parked events are
// due for another try. Used by one thread of a process; several processes share the file.
#pragma once

#include "report/event_journal.h"
#include "report/travik_client.h"
#include "report/travik_request.h"

#include "platform/dir_fd.h"
#include "platform/kernel_objects.h"
#include "platform/sqlite_connection.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace report {

class RequestStorage {
 public:
  using SecondsClock = std::function<int64_t()>;  // seconds since 1970

  explicit RequestStorage(SecondsClock clock = {});
  RequestStorage(const RequestStorage&) = delete;
  RequestStorage& operator=(const RequestStorage&) = delete;

  bool Init(const std::string& db_dir, const TravikConfig& config);
  bool RecordRequest(const TravikRequest& request, bool running, int64_t& row_id);
  // Events of a journal, idle, inside the caller's batch; false when one was not written.
  bool RecordEvents(const std::vector<JournalEvent>& events);
  bool DeleteRequest(int64_t row_id);
  bool UpdateRequest(const TravikRequest& request);
  bool UpdateFailedRequest(const TravikRequest& request);
  std::list<std::shared_ptr<TravikRequest>> LoadPendingRequests();

  // The statements until CommitBatch form one transaction: one wait for the disk instead of one
  // each. False from CommitBatch when the transaction was rolled back.
  bool BeginBatch();
  bool CommitBatch();
  void RollbackBatch();

  // A statement that meets another connection's lock waits at most the busy time-out, and not at
  // all once `give_up` answers true.
  void SetGiveUp(std::function<bool()> give_up) { give_up_ = std::move(give_up); }

  bool CreateTableIfNotExist();
  bool UpdateRequestState();

  // Whether the key gives a plain file name for the store (and the files beside it).
  static bool KeyNamesAFile(const std::string& app_key);
  static std::wstring GetDbFolder(const std::string& db_dir);
  static std::wstring GetDbPath(const std::string& db_dir, const std::string& app_key);
  std::string BuildBackoffClause(int64_t now_seconds) const;
  const std::wstring& path() const { return path_; }

  static constexpr int kLoadLimit = 10;

 private:
  bool Update(const TravikRequest& request, bool park);
  bool Insert(const std::string& event_code, int32_t priority, uint32_t report_count, int64_t event_time,
              const EventParams& params, bool running, int64_t& row_id);
  static int OnBusy(void* self, int count);
  // Drops the oldest rows of the lowest priority beyond the configured maximum.
  void EnforceCap();

  SecondsClock clock_;
  std::wstring path_;
  std::string app_key_;
  // The store's folder, held while the store is open: the store and its journal files are reached
  // through it, never through the folder's path.
  platform::UniqueFd db_folder_;
  std::unique_ptr<platform::SqliteConnection> db_;
  std::unique_ptr<SQLite::Statement> insert_;  // prepared once: every event passes through it
  platform::KernelMutex owner_mutex_;
  int64_t max_rows_ = 0;
  uint32_t busy_timeout_ms_ = 0;
  std::function<bool()> give_up_;
  std::chrono::steady_clock::time_point busy_since_;
  int inserts_since_cap_check_ = 0;
};

// The parameter map as the store keeps it: compact JSON with keys in byte order; bytes that are not
// UTF-8 become U+FFFD, so every map serialises.
std::string SerializeParams(const EventParams& params);

}  // namespace report
