// What the user's account can make of its own registry hive (HKCU.db, a file of the user's), for
// the tests of how a process opens such a hive. Run in a process that has not opened the hive
// before, as the user would: it leaves the hive whole in its file (no write-ahead log), with the key
// Software\Planted holding "Alpha" (1) and "Version" (2), and then:
//   "trigger": triggers on the values that make the key "ByTrigger" and then never end;
//   "view":    a view;
//   "index":   the values' index entry of "Version" leads to the row of "Alpha" (one byte changed);
//   "garbage": no database at all;
//   "schema-rows": 250,000 more tables in its schema (written into the schema table itself, as
//              SQLite's own tables are not made one by one), each a name for the keys' pages;
//   "schema-name": a row in its schema whose SQL is broken and whose name holds a line break and
//              then kForgedLogLine, and is longer than a log line (SQLite's error names it);
//   "large":   in the layer's schema and sound, but keys enough to fill it near the size a hive
//              may have (64 MiB);
//   "plain":   nothing more.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/registry.h"
#include "platform/sandbox.h"

namespace platform::testing {

// What a schema name of the user's hive carries after its line break: a whole line of the log's.
inline constexpr char kForgedLogLine[] = "[01-01 00:00:00.000] [1.1][Forged]: forged by the user";

inline bool SetPlantedValue(const wchar_t* name, std::uint64_t value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Planted", 0, KEY_ALL_ACCESS, &key, nullptr) != kErrorSuccess) {
    return false;
  }
  const bool set = RegSetValueExW(key, name, REG_QWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) == kErrorSuccess;
  RegCloseKey(key);
  return set;
}

inline std::string ReadFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool PlantHive(const std::string& what) {
  if (!SetPlantedValue(L"Alpha", 1) || !SetPlantedValue(L"Version", 2)) return false;
  const std::filesystem::path file = UserHiveFolder() / "HKCU.db";
  SQLite::Database hive(file.string(), SQLite::OPEN_READWRITE, 10000);
  if (what == "trigger") {
    for (const char* event : {"INSERT", "UPDATE"}) {
      hive.exec(std::string("CREATE TRIGGER planted_") + event + " AFTER " + event +
                " ON vals BEGIN INSERT OR IGNORE INTO keys(parent, name, fold) VALUES(0, 'ByTrigger', 'BYTRIGGER');"
                " SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c);"
                " END");
    }
  }
  if (what == "view") hive.exec("CREATE VIEW planted AS SELECT * FROM vals");
  if (what == "schema-rows") {
    const std::int64_t keys_page = hive.execAndGet("SELECT rootpage FROM sqlite_schema WHERE name = 'keys'").getInt64();
    hive.exec("PRAGMA writable_schema=ON");
    hive.exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 250000)"
              " INSERT INTO sqlite_schema SELECT 'table', 't' || x, 't' || x, " + std::to_string(keys_page) +
              ", 'CREATE TABLE t' || x || '(x)' FROM c");
    hive.exec("PRAGMA writable_schema=OFF");
  }
  if (what == "schema-name") {
    const std::int64_t keys_page = hive.execAndGet("SELECT rootpage FROM sqlite_schema WHERE name = 'keys'").getInt64();
    hive.exec("PRAGMA writable_schema=ON");
    SQLite::Statement row(hive, "INSERT INTO sqlite_schema VALUES('table', ?, 'planted', ?, 'CREATE TABLE planted(')");
    row.bind(1, std::string("planted\n") + kForgedLogLine + std::string(8192, 'x'));
    row.bind(2, keys_page);
    row.exec();
    // Written out while the schema may still be broken: with it whole again, nothing more is read.
    hive.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return true;
  }
  if (what == "large") {
    // About 64.7 MB: short keys, whose integrity check costs the most per byte.
    hive.exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1450000)"
              " INSERT INTO keys(parent, name, fold) SELECT 0, 'k' || x, 'K' || x FROM c");
  }
  // All of it in the file itself, so that its bytes are the whole hive.
  hive.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  if (what != "index" && what != "garbage") return true;
  if (what == "garbage") return static_cast<bool>(std::ofstream(file, std::ios::trunc) << std::string(8192, 'x'));
  // The index entry (key, "VERSION", row id): its last byte is the row's id, made Alpha's.
  const auto rowid = [&](const char* fold) {
    return hive.execAndGet(std::string("SELECT rowid FROM vals WHERE fold = '") + fold + "'").getInt64();
  };
  const std::int64_t alpha = rowid("ALPHA"), version = rowid("VERSION");
  const std::int64_t page = hive.execAndGet("SELECT rootpage FROM sqlite_schema WHERE name = 'sqlite_autoindex_vals_1'").getInt64();
  const std::int64_t page_size = hive.execAndGet("PRAGMA page_size").getInt64();
  std::string bytes = ReadFileText(file);
  const std::string entry = std::string("VERSION") + static_cast<char>(version);
  const std::size_t at = bytes.find(entry, static_cast<std::size_t>((page - 1) * page_size));
  if (alpha > 127 || version > 127 || at == std::string::npos || at >= static_cast<std::size_t>(page * page_size)) {
    return false;
  }
  bytes[at + entry.size() - 1] = static_cast<char>(alpha);
  return static_cast<bool>(std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes);
}

}  // namespace platform::testing
