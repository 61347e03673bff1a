/*
 * Implements the key-value configuration tables over SQLite. SqliteDatabase opens the shared
 * connection. ConfigTable reads and writes rows of "configs", enciphering json_data when the row
 * asks for it. OemTable stores each channel's component list as JSON in the value column. Set, Get
 * and Delete do nothing without a connection and turn database errors into false, absent or
 * nothing. ConfigDatabasePath takes the file's folder from MultiInst.
 */
#include "net/api/config_tables.h"

#include <fmt/format.h>

#include "app/multi_inst.h"
#include "base/json_parse.h"
#include "base/xxtea.h"
#include "identity/device_id.h"
#include "net/api/json_read.h"
#include "platform/code_files.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/sqlite_connection.h"

namespace net {
namespace {

// key is unique, which lets REPLACE INTO in Set overwrite the row with the same key. ReadRow reads
// by position, so the order of these columns must match its columns 1 to 4.
constexpr const char* kConfigsSql =
    "CREATE TABLE IF NOT EXISTS configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) unique,value "
    "TEXT,encrypt int,json_data TEXT)";

}  // namespace

void SqliteDatabase::Open(std::wstring_view path, const std::string& create_table_sql) {
  db_ = platform::OpenHeldSqliteDatabase(path, create_table_sql);
}

namespace config_table {

ConfigTable::ConfigTable(std::wstring_view path) { Open(path, kConfigsSql); }

ConfigTable::~ConfigTable() = default;

bool ConfigTable::Set(const ConfigRow& row) {
  if (!db_) return false;
  try {
    SQLite::Statement statement(*db_, "REPLACE INTO configs (key,value,encrypt,json_data) VALUES (?,?,?,?)");
    statement.bind(1, row.key);
    statement.bind(2, row.value);
    statement.bind(3, row.encrypt ? 1 : 0);
    // json_data is enciphered with the value of VwmiciOaohim::YhjqrtOzujbxRv() as the key and
    // stored as Base64. ReadRow deciphers it with the same call.
    statement.bind(4, row.encrypt ? base::XxteaEncryptBase64(VwmiciOaohim::YhjqrtOzujbxRv(), row.json_data)
                                  : row.json_data);
    statement.exec();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<ConfigRow> ConfigTable::Get(const std::string& key) {
  // An empty key is refused for reading and deleting, so a row that Set stored under "" is never
  // found.
  if (!db_ || key.empty()) return std::nullopt;
  try {
    SQLite::Statement statement(*db_, "SELECT * FROM configs where key=?");
    statement.bind(1, key);
    // No matching row gives absent; since key is unique, at most one row can match.
    if (!statement.executeStep()) return std::nullopt;
    return ReadRow(statement);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ConfigTable::Delete(const std::string& key) {
  if (!db_ || key.empty()) return;
  try {
    SQLite::Statement statement(*db_, "DELETE FROM configs where key=?");
    statement.bind(1, key);
    // A key with no row deletes nothing and raises no error.
    statement.executeStep();
  } catch (const std::exception&) {
    // A locked file leaves the row; the next successful install removes it.
  }
}

ConfigRow ConfigTable::ReadRow(SQLite::Statement& statement) {
  ConfigRow row{.key = statement.getColumn(1).getText(),
                .value = statement.getColumn(2).getText(),
                .encrypt = statement.getColumn(3).getInt() != 0,
                .json_data = statement.getColumn(4).getText()};
  if (row.encrypt) row.json_data = base::Base64XxteaDecrypt(VwmiciOaohim::YhjqrtOzujbxRv(), row.json_data);
  return row;
}

}  // namespace config_table

namespace oem {

OemTable::OemTable() : ConfigTable(ConfigDatabasePath(L"OTable.db")) {}

std::optional<data::ClientUpdateInfo> OemTable::GetClientUpdateInfo(std::uint64_t channel) {
  const auto row = Get(ClientUpdateInfoKey(channel));
  if (!row) return std::nullopt;
  // The cached text is checked as the server's answer is, so a row that fails those checks reads
  // as no cache.
  return ParseClientUpdateInfo(row->value);
}

void OemTable::PutClientUpdateInfo(std::uint64_t channel, const data::ClientUpdateInfo& info) {
  std::string text;
  try {
    text = DumpCompact(json(info));
  } catch (const json::exception&) {
    return;  // text that is not UTF-8 is not cached
  }
  Set(ConfigRow{.key = ClientUpdateInfoKey(channel), .value = std::move(text)});
}

std::optional<data::ClientUpdateInfo> OemTable::ParseClientUpdateInfo(const std::string& text) {
  const auto doc = base::ParseJsonBounded(text);
  if (!doc) return std::nullopt;
  try {
    auto info = doc->get<data::ClientUpdateInfo>();
    // The cache is read as the server's reply is: a name that is no safe folder name is refused.
    if (!HasSafeComponentNames(info)) return std::nullopt;
    return info;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace oem

std::string ClientUpdateInfoKey(std::uint64_t channel) {
  // The decimal channel number ends the key: channel 7 gives "oem.channel.client_update_info.7".
  return fmt::format("oem.channel.client_update_info.{}", channel);
}

std::wstring ConfigDatabasePath(std::wstring_view file) {
  // The cached lists decide what a run downloads and runs: an elevated run keeps its own where only
  // root can write, and never reads the user's.
  const std::wstring folder = app::MultiInst::Instance().GetRunDbFolder();
  // An empty folder gives an empty path, not a bare file name.
  return folder.empty() ? std::wstring() : platform::PathJoin(folder, file);
}

}  // namespace net
