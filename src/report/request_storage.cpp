#include "report/request_storage.h"

#include "base/json_parse.h"
#include "base/text.h"
#include "identity/ini_profile.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/safe_files.h"
#include "platform/text.h"
#include "report/travik_log.h"
#include "report/travik_settings.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>

namespace report {
namespace {

constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS travik_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code TEXT,priority "
    "INTEGER,report_count INTEGER,event_time BIGINT,event_content BLOB,last_upload_failed_time INTEGER,running "
    "INTEGER)";
constexpr char kPragmas[] = "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;";
constexpr char kInsert[] =
    "INSERT INTO travik_events (event_code, priority, report_count, event_time, event_content, "
    "last_upload_failed_time, running) VALUES (?, ?, ?, ?, ?, ?, ?)";
// The cap is checked every so many inserts: counting the rows on every insert would cost more than
// the insert.
constexpr int kCapCheckInterval = 64;

void Power(sqlite3_context* context, int, sqlite3_value** args) {
  sqlite3_result_double(context, std::pow(sqlite3_value_double(args[0]), sqlite3_value_double(args[1])));
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A row read in the load's transaction; its request is built after the commit.
struct PendingRow {
  int64_t id;
  std::string event_code;
  EventParams params;
  int32_t priority;
  uint32_t report_count;
  int64_t event_time;
};

}  // namespace

namespace {

bool IsAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// A JSON string of ASCII text, escaped as the JSON library escapes it.
void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  base::AppendJsonEscaped(out, text, base::HexCase::kLower);
  out += '"';
}

}  // namespace

std::string SerializeParams(const EventParams& params) {
  // Every event passes through here on its way into the store: ASCII maps, the usual case, are
  // written directly; anything else goes through the JSON library, which replaces bad UTF-8.
  bool ascii = true;
  size_t size = 2;
  for (const auto& [key, value] : params) {
    ascii = ascii && IsAscii(key) && IsAscii(value);
    size += key.size() + value.size() + 6;
  }
  if (!ascii) {
    const nlohmann::json object(params);
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string out;
  out.reserve(size + size / 8);
  out += '{';
  for (const auto& [key, value] : params) {
    if (out.size() > 1) out += ',';
    AppendJsonString(out, key);
    out += ':';
    AppendJsonString(out, value);
  }
  out += '}';
  return out;
}

RequestStorage::RequestStorage(SecondsClock clock) : clock_(clock ? std::move(clock) : SecondsClock(NowSeconds)) {}

std::wstring RequestStorage::GetDbFolder(const std::string& db_dir) {
  if (!db_dir.empty()) return platform::WidenUtf8(db_dir);
  const std::wstring app_data = identity::GetAppDataFolder();
  if (app_data.empty()) return {};
  const std::wstring travik = app_data + L"\\Corvane\\travik";
  if (!identity::CreateDirectoryTree(travik)) return {};
  return travik;
}

bool RequestStorage::KeyNamesAFile(const std::string& app_key) {
  return platform::IsSafePathElement(L"tv_" + platform::WidenUtf8(app_key) + L"_0e.db");
}

std::wstring RequestStorage::GetDbPath(const std::string& db_dir, const std::string& app_key) {
  std::wstring path = GetDbFolder(db_dir);
  if (!path.empty() && path.back() != L'\\') path += L'\\';
  return path + L"tv_" + platform::WidenUtf8(app_key) + L"_0e.db";
}

bool RequestStorage::Init(const std::string& db_dir, const TravikConfig& config) {
  app_key_ = config.app_key;
  path_ = GetDbPath(db_dir, app_key_);
  const TravikSettings settings = GetTravikSettings();
  max_rows_ = settings.max_stored_events;
  try {
    // The key names a file: one that is no plain file name would put the store elsewhere.
    if (!KeyNamesAFile(app_key_))
      throw std::runtime_error("the application key is not a file name");
    platform::SqliteFile file = platform::PrepareSqliteFile(path_);
    if (!file) throw std::runtime_error("the store file is a link or cannot be made");
    db_ = std::make_unique<platform::SqliteConnection>(file.path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | platform::kSqliteNoFollow,
                                                       0, platform::kSqliteHeldFolderVfs);
    db_folder_ = std::move(file.folder);
    busy_timeout_ms_ = settings.store_busy_timeout_ms;
    sqlite3_busy_handler(db_->getHandle(), &RequestStorage::OnBusy, this);
  } catch (const std::exception& e) {
    Travik::Log(Travik::kError, "db init error:{}, path: {}", e.what(), platform::NarrowUtf8(path_));
    db_.reset();
    db_folder_.reset();
    return false;
  }
  // The store belongs to the run's account: the user's processes share theirs, and an elevated run
  // keeps its own in root's folder (BuildTravikConfig).
  if (!CreateTableIfNotExist()) return false;
  const bool ok = UpdateRequestState();
  EnforceCap();
  return ok;
}

int RequestStorage::OnBusy(void* self, int count) {
  auto& storage = *static_cast<RequestStorage*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) storage.busy_since_ = now;
  if (storage.give_up_ && storage.give_up_()) return 0;
  if (now - storage.busy_since_ >= std::chrono::milliseconds(storage.busy_timeout_ms_)) return 0;
  // Short naps: a lock is mostly held for one commit, and a stop must not wait long for the nap.
  sqlite3_sleep(count < 10 ? 1 : 5);
  return 1;
}

bool RequestStorage::CreateTableIfNotExist() {
  try {
    db_->createFunction("POWER", 2, true, nullptr, Power);
    db_->exec(kCreateTable);
    SQLite::Statement probe(*db_, "SELECT POWER(2, 2)");
    probe.executeStep();
    db_->exec(kPragmas);
    return true;
  } catch (const std::exception& e) {
    Travik::Log(Travik::kError, "db query error:{}", e.what());
    return false;
  }
}

bool RequestStorage::UpdateRequestState() {
  try {
    // Owned by this transport until the process ends: only a process that finds no live owner
    // resets the marks. A name left by a process that died is taken over (abandoned) like a new one.
    if (!owner_mutex_.Create(L"TTravikClient_" + platform::WidenUtf8(app_key_), /*initial_owner=*/true)) {
      Travik::Log(Travik::kError, "db query error:owner mutex failed ({})", owner_mutex_.last_error());
      return true;
    }
    if (owner_mutex_.already_existed() && owner_mutex_.Wait(0) == platform::WaitResult::kTimeout) return true;
    db_->exec("UPDATE travik_events SET running = 0");
    Travik::Log(Travik::kError, "update db state........");
    return true;
  } catch (const std::exception& e) {
    Travik::Log(Travik::kError, "db query error:{}", e.what());
    return false;
  }
}

void RequestStorage::EnforceCap() {
  inserts_since_cap_check_ = 0;
  if (!db_ || max_rows_ <= 0) return;
  try {
    SQLite::Statement count(*db_, "SELECT COUNT(*) FROM travik_events");
    if (!count.executeStep()) return;
    const int64_t excess = count.getColumn(0).getInt64() - max_rows_;
    if (excess <= 0) return;
    SQLite::Statement drop(*db_,
                           "DELETE FROM travik_events WHERE id IN (SELECT id FROM travik_events ORDER BY priority "
                           "ASC, id ASC LIMIT ?)");
    drop.bind(1, excess);
    const int dropped = drop.exec();
    Travik::Log(Travik::kWarn, "event store full: {} oldest events dropped", dropped);
  } catch (const std::exception& e) {
    Travik::Log(Travik::kError, "db query error:{}", e.what());
  }
}

bool RequestStorage::RecordRequest(const TravikRequest& request, bool running, int64_t& row_id) {
  return Insert(request.event_code, request.priority, request.report_count, request.event_time, request.params,
                running, row_id);
}

bool RequestStorage::RecordEvents(const std::vector<JournalEvent>& events) {
  for (const auto& e : events) {
    int64_t row_id = 0;
    if (!Insert(e.event_code, e.priority, 0, e.event_time, e.params, false, row_id)) return false;
  }
  return true;
}

bool RequestStorage::Insert(const std::string& event_code, int32_t priority, uint32_t report_count,
                            int64_t event_time, const EventParams& params, bool running, int64_t& row_id) {
  if (!db_) return false;
  const std::string content = SerializeParams(params);
  try {
    if (!insert_) insert_ = std::make_unique<SQLite::Statement>(*db_, kInsert);
    SQLite::Statement& insert = *insert_;
    insert.reset();
    insert.bind(1, event_code);
    insert.bind(2, priority);
    insert.bind(3, static_cast<int64_t>(report_count));
    insert.bind(4, event_time);
    insert.bind(5, content.data(), static_cast<int>(content.size()));
    insert.bind(6, 0);
    insert.bind(7, running ? 1 : 0);
    insert.exec();
    row_id = db_->getLastInsertRowid();
  } catch (const std::exception& e) {
    insert_.reset();  // prepared again by the next insert
    Travik::Log(Travik::kError, "db query error:{}", e.what());
    return false;
  }
  if (++inserts_since_cap_check_ >= kCapCheckInterval) EnforceCap();
  return true;
}

bool RequestStorage::BeginBatch() {
  if (!db_) return false;
  try {
    db_->exec("BEGIN IMMEDIATE");
    return true;
  } catch (const std::exception& e) {
    Travik::Log(Travik::kError, "db query error:{}", e.what());
    return false;
  }
}

bool RequestStorage::CommitBatch() {
  try {
    db_->exec("COMMIT");
    return true;
  } catch (const std::exception& e) {
    Travik::Log(Travik::kError, "db query error:{}", e.what());
  }
  RollbackBatch();
  return false;
}

void RequestStorage::RollbackBatch() {
  try {
    db_->exec("ROLLBACK");
  } catch (const std::exception&) {
    // Already ended by the failure.
  }
}

bool RequestStorage::DeleteRequest(int64_t row_id) {
  if (!db_) return false;
  try {
    return db_->exec("DELETE FROM travik_events WHERE id=" + std::to_string(row_id)) == 1;
  } catch (const std::exception& e) {
    Travik::Log(Travik::kError, "db query error:{}", e.what());
    return false;
  }
}

bool RequestStorage::Update(const TravikRequest& request, bool park) {
  if (!db_) return false;
  const std::string content = SerializeParams(request.params);
  try {
    const std::string sql = park ? "UPDATE travik_events SET event_content = ?, report_count = ?, "
                                   "last_upload_failed_time = ?, running = ? WHERE id="
                                 : "UPDATE travik_events SET event_content = ?, report_count = ?, "
                                   "last_upload_failed_time = ? WHERE id=";
    SQLite::Statement update(*db_, sql + std::to_string(request.row_id));
    update.bind(1, content.data(), static_cast<int>(content.size()));
    update.bind(2, static_cast<int64_t>(request.report_count));
    update.bind(3, static_cast<int64_t>(static_cast<uint32_t>(clock_())));
    if (park) update.bind(4, 0);
    update.exec();
    return true;
  } catch (const std::exception& e) {
    Travik::Log(Travik::kError, "db query error:{}", e.what());
    return false;
  }
}

bool RequestStorage::UpdateRequest(const TravikRequest& request) { return Update(request, false); }
bool RequestStorage::UpdateFailedRequest(const TravikRequest& request) { return Update(request, true); }

std::string RequestStorage::BuildBackoffClause(int64_t now_seconds) const {
  return std::string(" ( ") + std::to_string(now_seconds) + " - " + "last_upload_failed_time" + " ) " + " > " +
         " POWER( " + " ( " + "report_count" + " - " + "3" + " + 1 )" + " , " + " 2 " + " ) ";
}

std::list<std::shared_ptr<TravikRequest>> RequestStorage::LoadPendingRequests() {
  std::list<std::shared_ptr<TravikRequest>> result;
  if (!db_) return result;
  const std::string query = "SELECT * FROM travik_events WHERE running = 0 AND  ( report_count < 10 OR " +
                            BuildBackoffClause(clock_()) + " )  ORDER BY priority DESC  , id ASC  , report_count DESC  LIMIT " +
                            std::to_string(kLoadLimit);
  std::vector<PendingRow> rows;
  bool in_transaction = false;
  try {
    // Takes the write lock at once, waiting the busy time-out for it: a deferred transaction that
    // reads first cannot wait for another writer and fails at its first mark instead.
    db_->exec("BEGIN IMMEDIATE TRANSACTION");
    in_transaction = true;
    SQLite::Statement select(*db_, query);
    SQLite::Statement mark(*db_, "UPDATE travik_events SET running=1 WHERE id=?");
    SQLite::Statement drop(*db_, "DELETE FROM travik_events WHERE id=?");
    while (select.executeStep()) {
      const int64_t id = select.getColumn("id").getInt64();
      PendingRow row{id, select.getColumn("event_code").getString(), {}, select.getColumn("priority").getInt(),
                     static_cast<uint32_t>(select.getColumn("report_count").getInt64()),
                     select.getColumn("event_time").getInt64()};
      bool parsed = false;
      try {
        // Not well-formed, or past the reader's bounds, reads as null: no parameters, dropped below.
        row.params = base::ParseJsonBounded(select.getColumn("event_content").getString()).value_or(nullptr).get<EventParams>();
        parsed = true;
      } catch (const nlohmann::json::exception& e) {
        // A row that can never be sent would block every row behind it: it goes.
        Travik::Log(Travik::kError, "LoadPendingRequests json parse error: {}, id: {}", e.what(), id);
      }
      SQLite::Statement& statement = parsed ? mark : drop;
      statement.bind(1, id);
      statement.exec();
      statement.reset();
      if (parsed) rows.push_back(std::move(row));
    }
    db_->exec("COMMIT TRANSACTION");
  } catch (const std::exception& e) {
    Travik::Log(Travik::kError, "LoadPendingRequests db error:{}", e.what());
    if (in_transaction) RollbackBatch();
    // The running marks are undone: handing these rows out too would send them twice.
    return result;
  }
  for (auto& row : rows) {
    auto request = MakeTravikRequest(row.event_code, std::move(row.params));
    request->row_id = row.id;
    request->priority = static_cast<Travik::RequestPriority>(row.priority);
    request->report_count = row.report_count;
    request->event_time = row.event_time;
    result.push_back(std::move(request));
  }
  return result;
}

}  // namespace report
