// The local configuration databases: small SQLite files in the user data folder "db" (an elevated
// run's in root's own folder) holding a key-value table "configs". "Configs.db" caches application details, "OTable.db" the component list
// of each channel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/logger.h"
#include "net/api/client_update.h"

namespace net {

// The base of every table object: one connection of its own, shared by reference count.
class SqliteDatabase {
 public:
  // Opens or creates the file (its folder too), with no busy wait, runs the create-table SQL and
  // switches to WAL with full syncs. Raises SQLite::Exception.
  void Open(std::wstring_view path, const std::string& create_table_sql);

 protected:
  std::shared_ptr<SQLite::Database> db_;
};

struct ConfigRow {
  std::string key;
  std::string value;
  bool encrypt = false;
  std::string json_data;  // kept enciphered in the file when encrypt is set
};

namespace config_table {

class ConfigTable : public SqliteDatabase {
 public:
  // Raises SQLite::Exception when the file cannot be opened or prepared.
  explicit ConfigTable(std::wstring_view path);
  virtual ~ConfigTable();

  // Inserts the row or replaces the one with the same key; false on any database error (a writer
  // in another process included: there is no busy wait).
  bool Set(const ConfigRow& row);
  std::optional<ConfigRow> Get(const std::string& key);
  void Delete(const std::string& key);

 protected:
  // Columns 1 to 4 of a row of the table.
  virtual ConfigRow ReadRow(SQLite::Statement& statement);
};

}  // namespace config_table

namespace oem {

// The cached component list of each channel, in "OTable.db".
class OemTable : public config_table::ConfigTable {
 public:
  OemTable();

  std::optional<data::ClientUpdateInfo> GetClientUpdateInfo(std::uint64_t channel);
  void PutClientUpdateInfo(std::uint64_t channel, const data::ClientUpdateInfo& info);
  static std::optional<data::ClientUpdateInfo> ParseClientUpdateInfo(const std::string& text);
};

}  // namespace oem

// The key of a channel's cached component list.
std::string ClientUpdateInfoKey(std::uint64_t channel);
// "<user data>\db\<file>", the folder created when missing; for an elevated process
// "C:\ProgramData\Corvane\<user data folder's name>\db\<file>", empty (no cache) when another
// account could change that folder or one above it.
std::wstring ConfigDatabasePath(std::wstring_view file);

// A table object, or none when its file cannot be opened (logged): every caller goes on without
// the cache.
template <class Table, class... Args>
std::unique_ptr<Table> TryOpenTable(Args&&... args) {
  try {
    return std::make_unique<Table>(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    base::Log("open config database fail, {}", e.what());
    return nullptr;
  }
}

}  // namespace net
