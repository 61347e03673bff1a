// The event store: one SQLite file per application key ("tv_<key>_0e.db") that keeps every event
// from the moment the transport takes it until it is uploaded, and decides which parked events are
// due for another try. Used by one thread of a process; several processes share the file.
#pragma once

#include "report/travik_client.h"
#include "report/travik_request.h"

#include "platform/kernel_objects.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace report {

class RequestStorage {
 public:
  using SecondsClock = std::function<int64_t()>;  // seconds since 1970

  explicit RequestStorage(SecondsClock clock = {});
  RequestStorage(const RequestStorage&) = delete;
  RequestStorage& operator=(const RequestStorage&) = delete;

  bool Init(const std::string& db_dir, const TravikConfig& config);
  bool RecordRequest(const TravikRequest& request, bool running, int64_t& row_id);
  bool DeleteRequest(int64_t row_id);
  bool UpdateRequest(const TravikRequest& request);
  bool UpdateFailedRequest(const TravikRequest& request);
  std::list<std::shared_ptr<TravikRequest>> LoadPendingRequests();

  // The statements until CommitBatch form one transaction: one wait for the disk instead of one
  // each. False from CommitBatch when the transaction was rolled back.
  bool BeginBatch();
  bool CommitBatch();

  bool CreateTableIfNotExist();
  bool UpdateRequestState();

  static std::wstring GetDbFolder(const std::string& db_dir);
  static std::wstring GetDbPath(const std::string& db_dir, const std::string& app_key);
  std::string BuildBackoffClause(int64_t now_seconds) const;
  const std::wstring& path() const { return path_; }

  static constexpr int kLoadLimit = 10;

 private:
  bool Update(const TravikRequest& request, bool park);
  // Drops the oldest rows of the lowest priority beyond the configured maximum.
  void EnforceCap();

  SecondsClock clock_;
  std::wstring path_;
  std::string app_key_;
  std::unique_ptr<SQLite::Database> db_;
  std::unique_ptr<SQLite::Statement> insert_;  // prepared once: every event passes through it
  platform::KernelMutex owner_mutex_;
  int64_t max_rows_ = 0;
  int inserts_since_cap_check_ = 0;
};

// The parameter map as the store keeps it: compact JSON with keys in byte order; bytes that are not
// UTF-8 become U+FFFD, so every map serialises.
std::string SerializeParams(const EventParams& params);

}  // namespace report
