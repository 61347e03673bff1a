// Every SQLite connection of the layer is one of these. Whatever file it opens, its waits and its
// work are bounded and a stop reaches them: a file another process holds a lease on fails the open
// at once (SQLITE_BUSY) instead of waiting for the lease to be broken; a statement that waits on another connection's lock
// tries again for at most `busy_ms` in all and gives up at once at a stop (SQLITE_BUSY); a
// statement's work is bounded (kSqliteStatementBudget instructions, its triggers' work included;
// SQLITE_INTERRUPT past it); and InterruptSqliteCalls ends every statement running on any of them.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>

namespace platform {

// Far above what any statement of the layer does on a file it wrote.
inline constexpr long long kSqliteStatementBudget = 100'000'000;

class SqliteConnection : public SQLite::Database {
 public:
  SqliteConnection(const std::string& path, int flags, int busy_ms, const std::string& vfs = "");
  ~SqliteConnection();
  SqliteConnection(SqliteConnection&&) = default;
};

// A stop of the run: ends the statements running now on every connection of this process, the
// waits on locks under way and a call waiting on the user's hive helper (user_hive_broker.h); their
// calls fail, and later statements run as before.
void InterruptSqliteCalls();
// How many stops there were: a loop of tries that began before one ends.
unsigned SqliteStopCount();
// The files whose connections wait on another connection's lock now, as "<file>, locked by another
// connection", "; " between them; empty when none does.
std::string DatabasesWaitingOnALock();

}  // namespace platform
