#include "platform/registry.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/fault_seams.h"
#include "platform/processes.h"
#include "platform/safe_files.h"
#include "platform/sandbox.h"
#include "platform/sqlite_connection.h"
#include "platform/text.h"
#include "platform/user_hive_broker.h"

namespace platform {

enum class Hive { Machine, User };

struct RegKey {
  Hive hive;
  std::int64_t id;     // 0 is the hive's root
  std::wstring path;   // full path for fault matching, e.g. "HKLM\SOFTWARE\Corvane"
  REGSAM access;
};

namespace {

constexpr std::int64_t kRootId = 0;
// Rights that only an elevated process gets on HKLM keys (DELETE, WRITE_DAC, WRITE_OWNER included).
constexpr REGSAM kWriteAccess = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | 0x00010000 | 0x00040000 | 0x00080000;

// Names compare without regard to ASCII case, as the registry's own comparison does for them.
std::string Fold(std::wstring_view name) {
  std::wstring upper(name);
  for (auto& c : upper) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return NarrowUtf8(upper);
}

std::vector<std::wstring> SplitKeyPath(const wchar_t* sub_key) {
  std::vector<std::wstring> parts;
  if (!sub_key) return parts;
  std::wstring current;
  for (const wchar_t* p = sub_key; *p; ++p) {
    if (*p == L'\\') {
      if (!current.empty()) parts.push_back(std::move(current));
      current.clear();
    } else {
      current += *p;
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

// The layer's tables, made in every new hive. A hive holding anything else (another table, an index,
// a trigger, a view) is not the layer's.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name TEXT NOT NULL,"
    " fold TEXT NOT NULL, UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, fold));";

// What one registry call may do in SQLite's machine: the progress handler runs every kProgressPeriod
// instructions and ends the call after kCallPeriods of them (2*10^7 instructions, a fraction of a
// second, far above what a call does on a hive the layer wrote).
constexpr int kProgressPeriod = 1000;
constexpr int kCallPeriods = 20000;
// What reading the schema may cost when a hive is opened, before anything else parses it: SQLite's
// parse of the schema costs more per row the more rows there are, and the layer's has four. About
// 2,500 rows fit; a hive with more is no hive of the layer's.
constexpr int kSchemaReadPeriods = 20;
// How long a statement waits for another connection's lock, and how long opening a hive tries again
// when setting it up finds it locked.
constexpr int kBusyMs = 2000;
constexpr auto kOpenTries = std::chrono::seconds(10);
// A hive larger than this is no hive of the layer's: its check (integrity_check, one instruction
// for the whole file) would take long. A value longer than kMaxValueBytes (registry.h) is not read.
constexpr std::int64_t kMaxHiveBytes = 64 << 20;

using SchemaRows = std::vector<std::string>;

SchemaRows ReadSchema(SQLite::Database& db) {
  SchemaRows rows;
  SQLite::Statement q(db, "SELECT type || ' ' || name || ' ' || tbl_name || ' ' || ifnull(sql, '') FROM sqlite_schema ORDER BY name");
  while (q.executeStep()) rows.push_back(q.getColumn(0).getString());
  return rows;
}

// The schema a hive of the layer's has, as SQLite records it.
const SchemaRows& LayerSchema() {
  static const SchemaRows rows = [] {
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE);
    db.exec(kSchema);
    return ReadSchema(db);
  }();
  return rows;
}

// Thrown when a hive is not the layer's own: its schema, its size, or its pages and indexes.
class UnsoundHive : public SQLite::Exception {
 public:
  explicit UnsoundHive(const std::string& why) : SQLite::Exception("the hive is not the layer's: " + why, SQLITE_CORRUPT) {}
};

// The notice of a hive set aside, for the log (CheckUserHive).
std::string& HiveNotice() {
  static std::string notice;
  return notice;
}

// One hive's connection. The user's hive is a file of the user's account, so whatever the
// connection reads may have been written by that account, at any time: SQLite's defences are on
// (no writes to the schema, no triggers or views, only innocuous functions in the schema), every
// call's work is bounded, and the hive is checked whole (schema, size, integrity_check) when it is
// opened and again whenever another connection changed it. A user's hive that fails the first check
// is set aside in its folder and a new one made at its name; one that fails later fails the calls.
class HiveStore {
 public:
  HiveStore(const std::filesystem::path& file, Hive hive) : file_(file), hive_(hive) {
    try {
      Open();
      Call check(*this, false);
      return;
    } catch (const SQLite::Exception& e) {
      if (hive_ != Hive::User || !Unsound(e)) throw;
      SetAside(e.what());
    }
    Open();
  }

  // One registry call: the hive's lock, one transaction (holding the write lock from its start when
  // `write`), its work bound, and the hive checked again when another connection changed it.
  class Call {
   public:
    Call(HiveStore& store, bool write)
        : lock_(store.mutex_),
          tx_(store.WithFullBound(), write ? SQLite::TransactionBehavior::IMMEDIATE : SQLite::TransactionBehavior::DEFERRED) {
      store.CheckIfChanged();
    }
    void Commit() { tx_.commit(); }

   private:
    std::lock_guard<std::mutex> lock_;
    SQLite::Transaction tx_;
  };

  SQLite::Database& db() { return *db_; }

  std::optional<std::int64_t> Child(std::int64_t parent, const std::wstring& name) {
    SQLite::Statement q(*db_, "SELECT id FROM keys WHERE parent=? AND fold=?");
    q.bind(1, parent);
    q.bind(2, Fold(name));
    if (q.executeStep()) return q.getColumn(0).getInt64();
    return std::nullopt;
  }

  std::optional<std::int64_t> Resolve(std::int64_t base, const std::vector<std::wstring>& parts) {
    std::int64_t id = base;
    for (const auto& part : parts) {
      const auto next = Child(id, part);
      if (!next) return std::nullopt;
      id = *next;
    }
    return id;
  }

  bool Exists(std::int64_t id) {
    if (id == kRootId) return true;
    SQLite::Statement q(*db_, "SELECT 1 FROM keys WHERE id=?");
    q.bind(1, id);
    return q.executeStep();
  }

  bool HasChildren(std::int64_t id) {
    SQLite::Statement q(*db_, "SELECT 1 FROM keys WHERE parent=? LIMIT 1");
    q.bind(1, id);
    return q.executeStep();
  }

 private:
  static bool Unsound(const SQLite::Exception& e) {
    const int code = e.getErrorCode() & 0xFF;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
  }

  SQLite::Database& WithFullBound() {
    periods_left_ = kCallPeriods;
    over_budget_ = false;
    return *db_;
  }

  static int Progress(void* self) {
    auto& store = *static_cast<HiveStore*>(self);
    if (--store.periods_left_ >= 0) return 0;
    store.over_budget_ = true;
    return 1;
  }

  // Runs a step of the hive's checks: a step its budget ended (not a stop) is a hive that cannot be
  // checked, which is no hive of the layer's.
  template <class Step>
  auto Checked(Step step) {
    try {
      return step();
    } catch (const SQLite::Exception& e) {
      if ((e.getErrorCode() & 0xFF) == SQLITE_INTERRUPT && over_budget_) {
        throw UnsoundHive("it cannot be checked within its budget");
      }
      throw;
    }
  }

  // The size of the hive's file and its log, from the files themselves: no larger than a hive may be.
  void CheckFileSizes() {
    const auto at = HostEntry(file_);
    if (!at) throw SQLite::Exception("the hive's folder cannot be opened", SQLITE_CANTOPEN);
    for (const char* suffix : {"", "-wal"}) {
      struct stat st {};
      if (fstatat(at->folder.get(), (at->name + suffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (st.st_size > kMaxHiveBytes) {
        throw UnsoundHive(std::string(*suffix ? "its log" : "it") + " is larger than " + std::to_string(kMaxHiveBytes) + " bytes");
      }
    }
  }

  void Open() {
    db_.reset();
    LayOutSandbox();
    // Made before SQLite opens it: a root process then makes the journal files the user's too.
    const FileOwner owner = hive_ == Hive::User ? FileOwner::kUser : FileOwner::kAdministrator;
    if (!MakeHostDirectories(file_.parent_path(), owner) || !PrepareSqliteHostFile(file_, owner)) {
      throw SQLite::Exception("the hive file is a link or cannot be made", SQLITE_CANTOPEN_SYMLINK);
    }
    if (hive_ == Hive::User) CheckFileSizes();
    db_ = std::make_unique<SqliteConnection>(
        file_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX | kSqliteNoFollow, kBusyMs);
    sqlite3* handle = db_->getHandle();
    sqlite3_db_config(handle, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    sqlite3_limit(handle, SQLITE_LIMIT_LENGTH, static_cast<int>(kMaxValueBytes));
    sqlite3_progress_handler(handle, kProgressPeriod, &HiveStore::Progress, this);
    checked_version_.reset();
    // Read first, under a small budget: the schema is the layer's, or a part of it (none in a new
    // hive; one table where a process was killed between the two it makes), which is completed.
    periods_left_ = kSchemaReadPeriods;
    over_budget_ = false;
    const SchemaRows schema = Checked([&] { return ReadSchema(*db_); });
    const SchemaRows& layer = LayerSchema();
    for (const std::string& row : schema) {
      if (std::find(layer.begin(), layer.end(), row) == layer.end()) throw UnsoundHive("its schema is another");
    }
    // Two processes may make a new hive at the same moment; switching to WAL can then report a
    // lock without waiting, so the set-up is tried again for a while, not past a stop.
    const unsigned stops = SqliteStopCount();
    const auto give_up = std::chrono::steady_clock::now() + kOpenTries;
    for (;;) {
      try {
        WithFullBound();
        db_->exec("PRAGMA journal_mode=WAL");
        // Each commit is on disk when it returns: the install's records count on what they
        // describe being there after a power cut.
        db_->exec("PRAGMA synchronous=FULL");
        db_->exec(kSchema);
        // The journal files stay when the last connection closes, so a process that may only read
        // the hive (a non-elevated one reading HKLM) finds them and need not create them.
        int persist = 1;
        sqlite3_file_control(handle, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        return;
      } catch (const SQLite::Exception& e) {
        const int code = e.getErrorCode() & 0xFF;
        if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || SqliteStopCount() != stops ||
            std::chrono::steady_clock::now() >= give_up) {
          throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

  // Inside a call's transaction, so the check and the call see the same state of the file.
  void CheckIfChanged() {
    const std::int64_t version = db_->execAndGet("PRAGMA data_version").getInt64();
    if (checked_version_ == version) return;
    if (Checked([&] { return ReadSchema(*db_); }) != LayerSchema()) throw UnsoundHive("its schema is another");
    const std::int64_t bytes =
        db_->execAndGet("PRAGMA page_count").getInt64() * db_->execAndGet("PRAGMA page_size").getInt64();
    if (bytes > kMaxHiveBytes) throw UnsoundHive("it is larger than " + std::to_string(kMaxHiveBytes) + " bytes");
    // Not quick_check: that leaves out whether the indexes agree with the tables, and an index that
    // does not leads a lookup to another row.
    const std::string integrity = Checked([&] { return db_->execAndGet("PRAGMA integrity_check(1)").getString(); });
    if (integrity != "ok") throw UnsoundHive(integrity);
    checked_version_ = version;
  }

  // Moves the hive and its journal files aside in the user's folder, under a new name of their own
  // ("HKCU.db.corrupt-<random>"): the user's bytes stay whole for the user, and root neither deletes
  // nor rewrites them. The folder is reached from the registry's folder, which only root can change.
  void SetAside(const std::string& why) {
    db_.reset();
    const auto at = HostEntry(file_);
    const std::string random = RandomHex();
    if (!at || random.empty()) throw SQLite::Exception("the hive cannot be set aside", SQLITE_CANTOPEN);
    const std::string aside = at->name + ".corrupt-" + random;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      const std::string from = at->name + suffix, to = aside + suffix;
      if (renameat2(at->folder.get(), from.c_str(), at->folder.get(), to.c_str(), RENAME_NOREPLACE) != 0 &&
          errno != ENOENT) {
        throw SQLite::Exception("the hive cannot be set aside", SQLITE_CANTOPEN);
      }
    }
    HiveNotice() = "the user's hive is set aside as " + aside + " and a new one made: " + why;
  }

  std::filesystem::path file_;
  Hive hive_;
  std::mutex mutex_;
  std::unique_ptr<SqliteConnection> db_;
  int periods_left_ = kCallPeriods;
  bool over_budget_ = false;  // the last statement's end was its budget's
  std::optional<std::int64_t> checked_version_;
};

struct Stores {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<HiveStore>> by_file;
};

// Never destroyed: detached threads (a background check, the reporter) may still read or write the
// registry while the process exits; the hives' connections close with the process.
Stores& AllStores() {
  static Stores& stores = *new Stores;
  return stores;
}

// HKLM is one file for the machine; each user's HKCU lives in a folder of its own that belongs to
// the user's account, so the user's processes can keep its journal files beside it.
std::filesystem::path HiveFile(Hive hive) {
  if (hive == Hive::Machine) return RegistryFolder() / "HKLM.db";
  return UserHiveFolder() / "HKCU.db";
}

// The hive's store; none when `create` is false and the hive file does not exist yet (a read of a
// hive nobody wrote creates nothing, and a non-elevated process may not be able to create HKLM).
HiveStore* Store(Hive hive, bool create = true) {
  auto& stores = AllStores();
  const auto file = HiveFile(hive);
  std::lock_guard lock(stores.mutex);
  auto& slot = stores.by_file[file.string()];
  if (!slot) {
    std::error_code ec;
    if (!create && !std::filesystem::exists(file, ec)) return nullptr;
    slot = std::make_unique<HiveStore>(file, hive);
  }
  return slot.get();
}

std::wstring JoinKeyPath(const std::wstring& base, const std::vector<std::wstring>& parts) {
  std::wstring out = base;
  for (const auto& p : parts) out += L"\\" + p;
  return out;
}

// The hive, key id and path a handle or predefined key stands for. HKEY_CLASSES_ROOT resolves
// `parts` under the user's Software\Classes when the key exists there, else under the machine's;
// `base` is none when the machine's Software\Classes (or the whole hive) does not exist yet.
struct Location {
  Hive hive;
  std::optional<std::int64_t> base;
  std::wstring path;
};

// A function, not a global: a helper serving the user's hive (user_hive_broker.h) may start before
// the globals of this file are made.
const std::vector<std::wstring>& ClassesKey() {
  static const std::vector<std::wstring> key = {L"Software", L"Classes"};
  return key;
}

// An elevated process's call on the user's hive, made by the helper of the user's account
// (user_hive_broker.h); false when the helper failed.
bool MakeUserHiveCall(const user_hive::Call& call, user_hive::Reply& reply) {
  LayOutSandbox();  // the user's hive folder, which root makes for the user
  return user_hive::Make(HiveFile(Hive::User).string(), call, reply);
}

// The call's status, kErrorBadDb when the helper failed.
LSTATUS CallUserHive(const user_hive::Call& call, user_hive::Reply& reply) {
  return MakeUserHiveCall(call, reply) ? reply.status : kErrorBadDb;
}

// A key path of the user's hive ("HKCU\\a\\b") below the hive's root ("a\\b").
std::wstring BelowUserRoot(const std::wstring& path) {
  const std::size_t cut = path.find(L'\\');
  return cut == std::wstring::npos ? std::wstring() : path.substr(cut + 1);
}

std::optional<Location> Locate(HKEY key, const std::vector<std::wstring>& parts) {
  if (key == HKEY_LOCAL_MACHINE) return Location{Hive::Machine, kRootId, L"HKLM"};
  if (key == HKEY_CURRENT_USER) return Location{Hive::User, kRootId, L"HKCU"};
  if (key == HKEY_CLASSES_ROOT) {
    if (user_hive::Brokered()) {
      user_hive::Reply reply;
      const LSTATUS status =
          CallUserHive({.op = user_hive::Op::kOpen, .key = L"Software\\Classes", .sub_key = JoinKeyPath(L"", parts)}, reply);
      if (status == kErrorSuccess) return Location{Hive::User, kRootId, L"HKCU\\Software\\Classes"};
      // Only a key the user's hive does not have (nor its Software\Classes) goes to the machine's; a
      // helper that failed is no answer, and the call fails as an unreadable hive does.
      if (status != kErrorFileNotFound && status != kErrorKeyDeleted) throw std::runtime_error("the user's hive is not reached");
    } else if (auto* user = Store(Hive::User, false)) {
      HiveStore::Call call(*user, false);
      if (const auto user_classes = user->Resolve(kRootId, ClassesKey())) {
        if (user->Resolve(*user_classes, parts)) return Location{Hive::User, *user_classes, L"HKCU\\Software\\Classes"};
      }
    }
    Location machine_classes{Hive::Machine, std::nullopt, L"HKLM\\Software\\Classes"};
    if (auto* machine = Store(Hive::Machine, false)) {
      HiveStore::Call call(*machine, false);
      machine_classes.base = machine->Resolve(kRootId, ClassesKey());
    }
    return machine_classes;
  }
  if (!key) return std::nullopt;
  return Location{key->hive, key->id, key->path};
}

// Creating under HKEY_CLASSES_ROOT makes the machine's Software\Classes on first use.
std::int64_t CreateMachineClasses(HiveStore& machine) {
  HiveStore::Call call(machine, true);
  std::int64_t id = kRootId;
  for (const auto& part : ClassesKey()) {
    SQLite::Statement ins(machine.db(), "INSERT OR IGNORE INTO keys(parent, name, fold) VALUES(?,?,?)");
    ins.bind(1, id);
    ins.bind(2, NarrowUtf8(part));
    ins.bind(3, Fold(part));
    ins.exec();
    id = *machine.Child(id, part);
  }
  call.Commit();
  return id;
}

bool IsPredefined(HKEY key) {
  return key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT;
}

// What one call works on: the hive's store, the key it starts from, the sub key's parts and the
// full path (for fault matching and new handles).
struct Target {
  Hive hive;
  HiveStore* store = nullptr;
  std::int64_t base = kRootId;
  std::vector<std::wstring> parts;
  std::wstring path;
  // The user's hive of an elevated process: the call goes to the helper, from `key` (below HKCU).
  bool brokered = false;
  std::wstring key;
};

// How many levels below its hive's root the key at `path` ("HKLM\a\b" is 2) is.
std::size_t KeyDepth(std::wstring_view path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), L'\\'));
}

bool IsWrite(std::string_view operation) {
  return operation == "create" || operation == "set" || operation == "delete_value" || operation == "delete_key" ||
         operation == "replace_tree";
}

// Resolves the handle and sub key of a call and applies an injected fault for `operation`. Only an
// elevated process writes HKLM (a non-elevated writer gets kErrorAccessDenied, as on Windows); a
// read of a hive or of a classes key that does not exist answers "not found" and creates nothing.
LSTATUS Begin(const char* operation, HKEY key, const wchar_t* sub_key, Target& target) {
  target.parts = SplitKeyPath(sub_key);
  for (const std::wstring& part : target.parts) {
    if (part.size() > kMaxKeyNameChars) return kErrorInvalidParameter;
  }
  const auto where = Locate(key, target.parts);
  if (!where) return kErrorInvalidHandle;
  target.hive = where->hive;
  target.path = JoinKeyPath(where->path, target.parts);
  if (KeyDepth(target.path) > kMaxKeyDepth) return kErrorInvalidParameter;
  if (const auto fault = fault_seams::RegistryFault(operation, target.path)) return *fault;
  const bool write = IsWrite(operation);
  if (write && where->hive == Hive::Machine && !IsElevated()) return kErrorAccessDenied;
  if (where->hive == Hive::User && user_hive::Brokered()) {
    target.brokered = true;
    target.key = BelowUserRoot(where->path);
    return kErrorSuccess;
  }
  target.store = Store(where->hive, write);
  if (!target.store) return std::string_view(operation) == "enum" ? kErrorNoMoreItems : kErrorFileNotFound;
  if (where->base) {
    target.base = *where->base;
  } else if (write) {
    target.base = CreateMachineClasses(*target.store);
  } else {
    return std::string_view(operation) == "enum" ? kErrorNoMoreItems : kErrorFileNotFound;
  }
  return kErrorSuccess;
}

// Why this thread's last failed write failed (RegistryWriteFailure).
thread_local std::string t_write_failure;

std::string StatusText(LSTATUS status) {
  switch (status) {
    case kErrorFileNotFound: return "not found";
    case kErrorAccessDenied: return "access denied";
    case kErrorInvalidParameter: return "invalid parameter";
    case kErrorKeyDeleted: return "the key was deleted";
    case kErrorBadDb: return "the hive cannot be used";
    default: return "error " + std::to_string(status);
  }
}

// Runs `body` and turns a storage failure into kErrorBadDb; a hive file that is a link is refused
// access. A write (a create, a set, a delete) that fails keeps why: the storage's own words, or its
// code's.
template <class F>
LSTATUS Guarded(F&& body, bool is_write = false) {
  try {
    const LSTATUS status = body();
    if (is_write && status != kErrorSuccess) t_write_failure = StatusText(status);
    return status;
  } catch (const SQLite::Exception& e) {
    if (is_write) t_write_failure = e.what();
    const bool link = e.getErrorCode() == SQLITE_CANTOPEN_SYMLINK || e.getExtendedErrorCode() == SQLITE_CANTOPEN_SYMLINK;
    return link ? kErrorAccessDenied : kErrorBadDb;
  } catch (const std::exception& e) {
    if (is_write) t_write_failure = e.what();
    return kErrorBadDb;
  }
}

// A value read into the caller's buffers, as RegQueryValueExW and RegEnumValueW give it: with `data`
// null only the type and size; a buffer too small gives kErrorMoreData with the needed size.
LSTATUS CopyValue(DWORD stored_type, const void* bytes, DWORD size, DWORD* type, BYTE* data, DWORD* data_size) {
  if (type) *type = stored_type;
  if (data) {
    if (!data_size) return kErrorInvalidParameter;
    if (*data_size < size) {
      *data_size = size;
      return kErrorMoreData;
    }
    if (size) std::memcpy(data, bytes, size);
  }
  if (data_size) *data_size = size;
  return kErrorSuccess;
}

LSTATUS CopyName(std::wstring_view wide, wchar_t* name, DWORD* name_chars) {
  if (!name || !name_chars) return kErrorInvalidParameter;
  if (wide.size() + 1 > *name_chars) {
    *name_chars = static_cast<DWORD>(wide.size() + 1);
    return kErrorMoreData;
  }
  std::wmemcpy(name, wide.data(), wide.size());
  name[wide.size()] = L'\0';
  *name_chars = static_cast<DWORD>(wide.size());
  return kErrorSuccess;
}

// Writes one value of the key `id`, inside the caller's transaction.
void SetValueRow(HiveStore& store, std::int64_t id, const std::wstring& name, DWORD type, const void* data, int size) {
  SQLite::Statement up(store.db(),
                       "INSERT INTO vals(key, name, fold, type, data) VALUES(?,?,?,?,?)"
                       " ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data");
  up.bind(1, id);
  up.bind(2, NarrowUtf8(name));
  up.bind(3, Fold(name));
  up.bind(4, static_cast<std::int64_t>(type));
  up.bind(5, data, size);
  up.exec();
}

// The subkey `name` of `parent`, made when missing, inside the caller's transaction.
std::int64_t InsertKey(HiveStore& store, std::int64_t parent, const std::wstring& name) {
  if (const auto child = store.Child(parent, name)) return *child;
  SQLite::Statement ins(store.db(), "INSERT INTO keys(parent, name, fold) VALUES(?,?,?)");
  ins.bind(1, parent);
  ins.bind(2, NarrowUtf8(name));
  ins.bind(3, Fold(name));
  ins.exec();
  return store.db().getLastInsertRowid();
}

}  // namespace

// No fault in a program without the test library (fault_seams.h).
__attribute__((weak)) std::optional<LSTATUS> fault_seams::RegistryFault(const char*, const std::wstring&) {
  return std::nullopt;
}

LSTATUS RegOpenKeyExW(HKEY parent, const wchar_t* sub_key, DWORD, REGSAM access, HKEY* result) {
  if (!result) return kErrorInvalidParameter;
  *result = nullptr;
  return Guarded([&]() -> LSTATUS {
    Target t;
    if (const LSTATUS status = Begin("open", parent, sub_key, t); status != kErrorSuccess) return status;
    if (t.hive == Hive::Machine && (access & kWriteAccess) && !IsElevated()) return kErrorAccessDenied;
    if (t.brokered) {
      user_hive::Reply reply;
      const LSTATUS status =
          CallUserHive({.op = user_hive::Op::kOpen, .key = t.key, .sub_key = JoinKeyPath(L"", t.parts)}, reply);
      if (status == kErrorSuccess) *result = new RegKey{t.hive, kRootId, t.path, access};
      return status;
    }
    HiveStore::Call call(*t.store, false);
    if (!t.store->Exists(t.base)) return kErrorKeyDeleted;
    const auto id = t.store->Resolve(t.base, t.parts);
    if (!id) return kErrorFileNotFound;
    *result = new RegKey{t.hive, *id, t.path, access};
    return kErrorSuccess;
  });
}

LSTATUS RegCreateKeyExW(HKEY parent, const wchar_t* sub_key, DWORD, REGSAM access, HKEY* result,
                        DWORD* disposition) {
  if (!result) return kErrorInvalidParameter;
  *result = nullptr;
  return Guarded([&]() -> LSTATUS {
    Target t;
    if (const LSTATUS status = Begin("create", parent, sub_key, t); status != kErrorSuccess) return status;
    if (t.brokered) {
      user_hive::Reply reply;
      const LSTATUS status =
          CallUserHive({.op = user_hive::Op::kCreate, .key = t.key, .sub_key = JoinKeyPath(L"", t.parts)}, reply);
      if (status != kErrorSuccess) return status;
      if (disposition) *disposition = reply.disposition == REG_CREATED_NEW_KEY ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
      *result = new RegKey{t.hive, kRootId, t.path, access};
      return kErrorSuccess;
    }
    auto& store = *t.store;
    HiveStore::Call call(store, true);
    if (!store.Exists(t.base)) return kErrorKeyDeleted;
    std::int64_t id = t.base;
    bool created = false;
    for (const auto& part : t.parts) {
      if (const auto child = store.Child(id, part)) {
        id = *child;
        continue;
      }
      id = InsertKey(store, id, part);
      created = true;
    }
    call.Commit();
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = new RegKey{t.hive, id, t.path, access};
    return kErrorSuccess;
  }, true);
}

LSTATUS RegCloseKey(HKEY key) {
  if (!key) return kErrorInvalidHandle;
  if (IsPredefined(key)) return kErrorSuccess;
  delete key;
  return kErrorSuccess;
}

LSTATUS RegQueryValueExW(HKEY key, const wchar_t* value_name, DWORD* type, BYTE* data, DWORD* data_size) {
  if (data && !data_size) return kErrorInvalidParameter;
  return Guarded([&]() -> LSTATUS {
    Target t;
    if (const LSTATUS status = Begin("query", key, nullptr, t); status != kErrorSuccess) return status;
    if (t.brokered) {
      user_hive::Reply reply;
      const LSTATUS status =
          CallUserHive({.op = user_hive::Op::kQuery, .key = t.key, .value_name = value_name ? value_name : L""}, reply);
      if (status != kErrorSuccess) return status;
      return CopyValue(reply.type, reply.data.data(), static_cast<DWORD>(reply.data.size()), type, data, data_size);
    }
    auto& store = *t.store;
    HiveStore::Call call(store, false);
    if (!store.Exists(t.base)) return kErrorKeyDeleted;
    SQLite::Statement q(store.db(), "SELECT type, data FROM vals WHERE key=? AND fold=?");
    q.bind(1, t.base);
    q.bind(2, Fold(value_name ? value_name : L""));
    if (!q.executeStep()) return kErrorFileNotFound;
    const SQLite::Column blob = q.getColumn(1);
    return CopyValue(static_cast<DWORD>(q.getColumn(0).getInt64()), blob.getBlob(), static_cast<DWORD>(blob.getBytes()),
                     type, data, data_size);
  });
}

LSTATUS RegSetValueExW(HKEY key, const wchar_t* value_name, DWORD type, const BYTE* data, DWORD data_size) {
  if (!data && data_size) return kErrorInvalidParameter;
  if (value_name && std::wcslen(value_name) > kMaxValueNameChars) return kErrorInvalidParameter;
  return Guarded([&]() -> LSTATUS {
    if (key && !IsPredefined(key) && !(key->access & KEY_SET_VALUE)) return kErrorAccessDenied;
    Target t;
    if (const LSTATUS status = Begin("set", key, nullptr, t); status != kErrorSuccess) return status;
    if (t.brokered) {
      user_hive::Reply reply;
      return CallUserHive({.op = user_hive::Op::kSet,
                           .key = t.key,
                           .value_name = value_name ? value_name : L"",
                           .type = type,
                           .data = data ? std::string(reinterpret_cast<const char*>(data), data_size) : std::string()},
                          reply);
    }
    auto& store = *t.store;
    HiveStore::Call call(store, true);
    if (!store.Exists(t.base)) return kErrorKeyDeleted;
    SetValueRow(store, t.base, value_name ? value_name : L"", type, data ? static_cast<const void*>(data) : "",
                static_cast<int>(data_size));
    call.Commit();
    return kErrorSuccess;
  }, true);
}

LSTATUS RegDeleteValueW(HKEY key, const wchar_t* value_name) {
  return Guarded([&]() -> LSTATUS {
    if (key && !IsPredefined(key) && !(key->access & KEY_SET_VALUE)) return kErrorAccessDenied;
    Target t;
    if (const LSTATUS status = Begin("delete_value", key, nullptr, t); status != kErrorSuccess) return status;
    if (t.brokered) {
      user_hive::Reply reply;
      return CallUserHive({.op = user_hive::Op::kDeleteValue, .key = t.key, .value_name = value_name ? value_name : L""},
                          reply);
    }
    HiveStore::Call call(*t.store, true);
    SQLite::Statement del(t.store->db(), "DELETE FROM vals WHERE key=? AND fold=?");
    del.bind(1, t.base);
    del.bind(2, Fold(value_name ? value_name : L""));
    if (del.exec() == 0) return kErrorFileNotFound;
    call.Commit();
    return kErrorSuccess;
  }, true);
}

namespace {

// Deletes the key `id` with everything below it, inside the caller's transaction.
void DeleteTreeRows(HiveStore& store, std::int64_t id) {
  // UNION, not UNION ALL: a hive whose keys lead back to one above (the user's hive is the user's
  // file) must not make the walk endless.
  const char* tree =
      "WITH RECURSIVE t(id) AS (SELECT ? UNION SELECT keys.id FROM keys JOIN t ON keys.parent = t.id) ";
  SQLite::Statement del_vals(store.db(), std::string(tree) + "DELETE FROM vals WHERE key IN (SELECT id FROM t)");
  del_vals.bind(1, id);
  del_vals.exec();
  SQLite::Statement del_keys(store.db(), std::string(tree) + "DELETE FROM keys WHERE id IN (SELECT id FROM t)");
  del_keys.bind(1, id);
  del_keys.exec();
}

LSTATUS DeleteKey(HKEY parent, const wchar_t* sub_key, bool whole_tree) {
  if (SplitKeyPath(sub_key).empty()) return kErrorInvalidParameter;  // never the parent (or a whole hive)
  return Guarded([&]() -> LSTATUS {
    Target t;
    if (const LSTATUS status = Begin("delete_key", parent, sub_key, t); status != kErrorSuccess) return status;
    if (t.brokered) {
      user_hive::Reply reply;
      return CallUserHive({.op = whole_tree ? user_hive::Op::kDeleteTree : user_hive::Op::kDeleteKey,
                           .key = t.key,
                           .sub_key = JoinKeyPath(L"", t.parts)},
                          reply);
    }
    auto& store = *t.store;
    HiveStore::Call call(store, true);
    const auto id = store.Resolve(t.base, t.parts);
    if (!id) return kErrorFileNotFound;
    if (!whole_tree && store.HasChildren(*id)) return kErrorAccessDenied;
    DeleteTreeRows(store, *id);
    call.Commit();
    return kErrorSuccess;
  }, true);
}

// Whether the tree, made at `key_depth` below its hive's root, is within the bounds of one
// replacement and of the registry.
bool WithinReplaceBounds(const RegTree& tree, RegTreeBudget& budget, int depth, std::size_t key_depth) {
  if (depth > kMaxReplacedDepth || key_depth > kMaxKeyDepth) return false;
  for (const RegTree::Value& value : tree.values) {
    if (value.name.size() > kMaxValueNameChars || !budget.Take(value.data.size())) return false;
  }
  for (const RegTree::Key& key : tree.keys) {
    if (!budget.Take(0) || !IsKeyName(key.name) || !WithinReplaceBounds(key.tree, budget, depth + 1, key_depth + 1)) {
      return false;
    }
  }
  return true;
}

void InsertTree(HiveStore& store, std::int64_t id, const RegTree& tree) {
  for (const RegTree::Value& value : tree.values) {
    SetValueRow(store, id, value.name, value.type, value.data.data(), static_cast<int>(value.data.size()));
  }
  for (const RegTree::Key& key : tree.keys) InsertTree(store, InsertKey(store, id, key.name), key.tree);
}

}  // namespace

LSTATUS RegDeleteKeyW(HKEY parent, const wchar_t* sub_key) { return DeleteKey(parent, sub_key, false); }

LSTATUS RegDeleteTreeW(HKEY parent, const wchar_t* sub_key) { return DeleteKey(parent, sub_key, true); }

LSTATUS RegReplaceTreeW(HKEY parent, const wchar_t* sub_key, const RegTree* tree) {
  if (SplitKeyPath(sub_key).empty()) return kErrorInvalidParameter;  // never the parent (or a whole hive)
  return Guarded([&]() -> LSTATUS {
    Target t;
    if (const LSTATUS status = Begin("replace_tree", parent, sub_key, t); status != kErrorSuccess) return status;
    RegTreeBudget budget;
    if (tree && !WithinReplaceBounds(*tree, budget, 0, KeyDepth(t.path))) return kErrorInvalidParameter;
    if (t.brokered) {
      user_hive::Reply reply;
      return CallUserHive({.op = user_hive::Op::kReplaceTree,
                           .key = t.key,
                           .sub_key = JoinKeyPath(L"", t.parts),
                           .type = tree ? 1u : 0u,
                           .data = tree ? user_hive::EncodeTree(*tree) : std::string()},
                          reply);
    }
    auto& store = *t.store;
    HiveStore::Call call(store, true);
    if (!store.Exists(t.base)) return kErrorKeyDeleted;
    if (const auto id = store.Resolve(t.base, t.parts)) DeleteTreeRows(store, *id);
    if (tree) {
      std::int64_t id = t.base;
      for (const auto& part : t.parts) id = InsertKey(store, id, part);
      InsertTree(store, id, *tree);
    }
    call.Commit();
    return kErrorSuccess;
  }, true);
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, wchar_t* name, DWORD* name_chars) {
  return Guarded([&]() -> LSTATUS {
    Target t;
    if (const LSTATUS status = Begin("enum", key, nullptr, t); status != kErrorSuccess) return status;
    if (t.brokered) {
      user_hive::Reply reply;
      const LSTATUS status = CallUserHive({.op = user_hive::Op::kEnumKey, .key = t.key, .index = index}, reply);
      return status == kErrorSuccess ? CopyName(reply.name, name, name_chars) : status;
    }
    HiveStore::Call call(*t.store, false);
    SQLite::Statement q(t.store->db(), "SELECT name FROM keys WHERE parent=? ORDER BY fold LIMIT 1 OFFSET ?");
    q.bind(1, t.base);
    q.bind(2, static_cast<std::int64_t>(index));
    if (!q.executeStep()) return kErrorNoMoreItems;
    return CopyName(WidenUtf8(q.getColumn(0).getString()), name, name_chars);
  });
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, wchar_t* name, DWORD* name_chars, DWORD* type, BYTE* data,
                      DWORD* data_size) {
  return Guarded([&]() -> LSTATUS {
    Target t;
    if (const LSTATUS status = Begin("enum", key, nullptr, t); status != kErrorSuccess) return status;
    if (t.brokered) {
      user_hive::Reply reply;
      const LSTATUS status = CallUserHive({.op = user_hive::Op::kEnumValue, .key = t.key, .index = index}, reply);
      if (status != kErrorSuccess) return status;
      if (const LSTATUS named = CopyName(reply.name, name, name_chars); named != kErrorSuccess) return named;
      return CopyValue(reply.type, reply.data.data(), static_cast<DWORD>(reply.data.size()), type, data, data_size);
    }
    HiveStore::Call call(*t.store, false);
    SQLite::Statement q(t.store->db(), "SELECT name, type, data FROM vals WHERE key=? ORDER BY fold LIMIT 1 OFFSET ?");
    q.bind(1, t.base);
    q.bind(2, static_cast<std::int64_t>(index));
    if (!q.executeStep()) return kErrorNoMoreItems;
    if (const LSTATUS named = CopyName(WidenUtf8(q.getColumn(0).getString()), name, name_chars); named != kErrorSuccess) {
      return named;
    }
    const SQLite::Column blob = q.getColumn(2);
    return CopyValue(static_cast<DWORD>(q.getColumn(1).getInt64()), blob.getBlob(), static_cast<DWORD>(blob.getBytes()),
                     type, data, data_size);
  });
}

std::string RegistryWriteFailure() { return t_write_failure; }

void CloseHivesForTesting() {
  std::lock_guard lock(AllStores().mutex);
  AllStores().by_file.clear();
}

std::string CheckUserHive() {
  if (user_hive::Brokered()) {
    user_hive::Reply reply;
    if (!MakeUserHiveCall({.op = user_hive::Op::kCheck}, reply)) {
      return "the user's hive is not reached: the process of the user's that opens it failed or did not answer";
    }
    return reply.notice;
  }
  try {
    Store(Hive::User, false);
  } catch (const std::exception& e) {
    return std::string("the user's hive cannot be opened: ") + e.what();
  }
  std::lock_guard lock(AllStores().mutex);
  return HiveNotice();
}

}  // namespace platform
