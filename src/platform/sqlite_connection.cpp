#include "platform/sqlite_connection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/safe_files.h"
#include "platform/text.h"
#include "platform/user_hive_broker.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// The instructions between two looks of the progress handler.
constexpr int kProgressPeriod = 1000;

// Counts the stops: a wait on a lock that began before the last one gives up.
std::atomic<unsigned> g_stops{0};

struct ConnectionState {
  std::string path;
  std::chrono::milliseconds busy_limit;
  Clock::time_point busy_since;
  unsigned stops_at_busy = 0;
  long long periods_left = 0;
  // When the last nap of a wait on another connection's lock began; 0 once the wait gave up.
  std::atomic<Clock::rep> napped_at{0};
};

// A wait naps a few milliseconds at a time: one whose last nap is older than this has ended.
constexpr std::chrono::seconds kNapsEnded{1};

struct Connections {
  std::mutex mutex;
  std::map<sqlite3*, std::unique_ptr<ConnectionState>> by_handle;
};

// Never destroyed: detached threads may still use a connection while the process exits.
Connections& AllConnections() {
  static Connections& connections = *new Connections;
  return connections;
}

int OnBusy(void* context, int count) {
  auto& state = *static_cast<ConnectionState*>(context);
  const Clock::time_point now = Clock::now();
  if (count == 0) {
    state.busy_since = now;
    state.stops_at_busy = g_stops.load();
  }
  if (g_stops.load() != state.stops_at_busy || now - state.busy_since >= state.busy_limit) {
    state.napped_at = 0;
    return 0;
  }
  state.napped_at = now.time_since_epoch().count();
  // Short naps: a lock is mostly held for one commit, and a stop must not wait long for the nap.
  sqlite3_sleep(count < 10 ? 1 : 5);
  return 1;
}

int OnProgress(void* context) { return --static_cast<ConnectionState*>(context)->periods_left < 0 ? 1 : 0; }

// A statement's budget starts anew when it begins, not when one of its triggers does (SQLite names
// those "-- TRIGGER ...").
int OnStatement(unsigned, void* context, void*, void* text) {
  const auto* sql = static_cast<const char*>(text);
  if (sql && sql[0] == '-' && sql[1] == '-') return 0;
  static_cast<ConnectionState*>(context)->periods_left = kSqliteStatementBudget / kProgressPeriod;
  return 0;
}

// SQLite opens its files with calls that wait for another process's lease on them to be broken (the
// kernel's lease-break time, 45 s by default). Each is tried first without waiting: a file under a
// lease fails the open at once (the try starts the lease's break, so a later open may find it gone).
const std::string& Unleased(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const int fd = open((path + suffix).c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
    } else if (errno == EWOULDBLOCK) {
      throw SQLite::Exception(path + suffix + " is leased by another process", SQLITE_BUSY);
    }
  }
  return path;
}

}  // namespace

SqliteConnection::SqliteConnection(const std::string& path, int flags, int busy_ms, const std::string& vfs)
    : SQLite::Database(Unleased(path), flags, 0, vfs) {
  auto state = std::make_unique<ConnectionState>();
  state->path = path;
  state->busy_limit = std::chrono::milliseconds(busy_ms);
  state->periods_left = kSqliteStatementBudget / kProgressPeriod;
  sqlite3* handle = getHandle();
  sqlite3_busy_handler(handle, &OnBusy, state.get());
  sqlite3_progress_handler(handle, kProgressPeriod, &OnProgress, state.get());
  sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, &OnStatement, state.get());
  auto& connections = AllConnections();
  std::lock_guard lock(connections.mutex);
  connections.by_handle[handle] = std::move(state);
}

SqliteConnection::~SqliteConnection() {
  // Out of the set before SQLite closes it: no interrupt reaches a closed handle, and no handler
  // its state.
  if (sqlite3* handle = getHandle()) {
    sqlite3_busy_handler(handle, nullptr, nullptr);
    sqlite3_progress_handler(handle, 0, nullptr, nullptr);
    sqlite3_trace_v2(handle, 0, nullptr, nullptr);
    auto& connections = AllConnections();
    std::lock_guard lock(connections.mutex);
    connections.by_handle.erase(handle);
  }
}

unsigned SqliteStopCount() { return g_stops.load(); }

std::string DatabasesWaitingOnALock() {
  const Clock::rep now = Clock::now().time_since_epoch().count();
  const Clock::rep ended = std::chrono::duration_cast<Clock::duration>(kNapsEnded).count();
  auto& connections = AllConnections();
  std::lock_guard lock(connections.mutex);
  std::string found;
  for (const auto& [handle, state] : connections.by_handle) {
    const Clock::rep napped = state->napped_at.load();
    if (napped == 0 || now - napped > ended) continue;
    found += (found.empty() ? "" : "; ") + state->path + ", locked by another connection";
  }
  return found;
}

void InterruptSqliteCalls() {
  // A call on the user's hive that an elevated process waits on runs in the helper's connection.
  user_hive::Interrupt();
  auto& connections = AllConnections();
  std::lock_guard lock(connections.mutex);
  ++g_stops;
  for (const auto& [handle, state] : connections.by_handle) sqlite3_interrupt(handle);
}

std::shared_ptr<SQLite::Database> OpenHeldSqliteDatabase(std::wstring_view path, const std::string& create_table_sql) {
  if (path.empty()) throw SQLite::Exception("no folder this process may keep the database in", SQLITE_CANTOPEN);
  CreateDirectories(PathParent(path));
  SqliteFile file = PrepareSqliteFile(path);
  if (!file) throw SQLite::Exception("the database file is a link or cannot be made", SQLITE_CANTOPEN_SYMLINK);
  // The database keeps its folder held for as long as it is open.
  struct HeldDatabase {
    UniqueFd folder;
    SqliteConnection db;
  };
  auto held = std::make_shared<HeldDatabase>(HeldDatabase{
      std::move(file.folder),
      SqliteConnection(file.path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | kSqliteNoFollow, /*busy_ms=*/0,
                       kSqliteHeldFolderVfs)});
  std::shared_ptr<SQLite::Database> db(held, &held->db);
  db->exec(create_table_sql);
  db->exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
  return db;
}

int WriteUsersDatabase(std::wstring_view path, const std::string& create_table_sql, const std::string& statement,
                        const std::vector<std::string>& texts, std::string& why) {
  if (user_hive::Brokered()) {
    std::vector<std::string> parts = {create_table_sql, statement};
    parts.insert(parts.end(), texts.begin(), texts.end());
    const user_hive::Call call{.op = user_hive::Op::kWriteDatabase, .key = std::wstring(path),
                               .data = user_hive::EncodeTexts(parts)};
    user_hive::Reply reply;
    if (!user_hive::MakeOnUsersFile(call, reply)) {
      why = "the user's helper did not answer";
      return SQLITE_IOERR;
    }
    // Only the code: the helper's words are the user's.
    if (reply.status != SQLITE_OK) why = "SQLite error " + std::to_string(reply.status) + " in the user's helper";
    return reply.status;
  }
  return WriteOwnDatabase(path, create_table_sql, statement, texts, why);
}

int WriteOwnDatabase(std::wstring_view path, const std::string& create_table_sql, const std::string& statement,
                     const std::vector<std::string>& texts, std::string& why) {
  try {
    const auto db = OpenHeldSqliteDatabase(path, create_table_sql);
    SQLite::Statement write(*db, statement);
    for (std::size_t i = 0; i < texts.size(); ++i) write.bind(static_cast<int>(i + 1), texts[i]);
    write.exec();
    return SQLITE_OK;
  } catch (const SQLite::Exception& e) {
    why = e.what();
    return e.getErrorCode() > 0 ? e.getErrorCode() : SQLITE_ERROR;
  } catch (const std::exception& e) {
    why = e.what();
    return SQLITE_ERROR;
  }
}

}  // namespace platform
