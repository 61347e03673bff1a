// Files the elevated process shares with the user: links planted by the user's de-elevated process
// are never written through, what the elevated process makes belongs to whom Windows would give it,
// and the sandbox's skeleton ends the same whichever token opens it first. As root the user is
// played by another host account, so the de-elevated processes really are another account.
#include "platform/safe_files.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/json_store.h"
#include "platform/known_folders.h"
#include "platform/machine_profile.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/sandbox.h"
#include "platform/sandbox_user.h"
#include "platform/text.h"
#include "link_attack.h"
#include "sandbox_env.h"

namespace platform {
namespace {
namespace fs = std::filesystem;

constexpr uid_t kUserAccount = 65534;

struct stat LStat(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

class SafeFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() == 0) {
      ASSERT_TRUE(testsupport::UseSeparateSandboxUser());
    }
    roaming_ = GetKnownFolder(KnownFolder::RoamingAppData) + L"\\Corvane";
    ASSERT_TRUE(CreateDirectories(roaming_));
  }
  std::wstring roaming_;
};

// One place the elevated process writes in a folder the user can change.
struct Row {
  const char* what;
  std::function<fs::path()> file;      // the host file the elevated write is for
  std::vector<std::string> planted;    // names beside it, relative to the file's name, linked by the user
  std::function<bool()> write;         // the elevated write; false when it failed
  // In a folder only the administrator can change the user cannot even plant.
  std::string outcome = "";
};

TEST_F(SafeFilesTest, LinksPlantedByTheUserAreNeverWrittenThrough) {
  const std::wstring ini = roaming_ + L"\\TravikConfig\\app.ini";
  const std::wstring copy = roaming_ + L"\\copy.log";
  const std::wstring log = GetKnownFolder(KnownFolder::Temp) + L"\\Corvane\\Kestrun\\kestrun.log";
  const std::wstring db = roaming_ + L"\\db\\OTable.db";
  const std::wstring source = roaming_ + L"\\source.log";
  ASSERT_TRUE(CreateDirectories(PathParent(ini)));
  ASSERT_TRUE(CreateDirectories(PathParent(log)));
  ASSERT_TRUE(CreateDirectories(PathParent(db)));
  ASSERT_TRUE(WriteFileBytes(source, "log lines"));
  const auto pid = std::to_string(getpid());
  const auto sqlite_write = [&] {
    const SqliteFile file = PrepareSqliteFile(db);
    if (!file) return false;
    try {
      SQLite::Database d(file.path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | kSqliteNoFollow, 0, kSqliteHeldFolderVfs);
      d.exec("PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS t(x); INSERT INTO t VALUES(1)");
      return true;
    } catch (const SQLite::Exception&) {
      return false;
    }
  };
  const std::vector<Row> rows = {
      {"INI counters", [&] { return HostPath(ini); }, {"", ".tmp", ".tmp" + pid, ".tmp1"},
       [&] { return WriteFileBytes(ini, "[app.exe]\r\nlogid=2\r\n"); }},
      {"copied log", [&] { return HostPath(copy); }, {"", ".tmp" + pid},
       [&] { return CopyFileTo(source, copy, true); }},
      {"log file", [&] { return HostPath(log); }, {""},
       [&] {
         const int fd = OpenFile(log, O_WRONLY | O_APPEND | O_CREAT);
         const bool ok = fd >= 0 && write(fd, "line\n", 5) == 5;
         if (fd >= 0) close(fd);
         return ok;
       }},
      {"JSON store", [] { return SandboxRoot() / "links.json"; }, {"", ".tmp", ".lock"},
       [] { return JsonStore("links.json").Update([](nlohmann::json& doc) { return doc["x"] = 1, true; }); },
       "the user could not plant"},
      {"HKCU hive", [] { return UserHiveFolder() / "HKCU.db"; }, {"", "-wal", "-shm"},
       [] {
         HKEY key = nullptr;
         const LSTATUS status =
             RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Corvane", 0, KEY_SET_VALUE, &key, nullptr);
         if (key) RegCloseKey(key);
         return status == kErrorSuccess;
       }},
      {"SQLite file", [&] { return HostPath(db); }, {""}, sqlite_write},
      {"SQLite -wal", [&] { return HostPath(db); }, {"-wal"}, sqlite_write},
      {"SQLite -shm", [&] { return HostPath(db); }, {"-shm"}, sqlite_write},
  };
  for (const auto& row : rows) {
    for (const auto& suffix : row.planted) {
      EXPECT_EQ(testsupport::PlantLinkThenWrite(row.file(), suffix, row.write), row.outcome)
          << row.what << ", link at \"" << suffix << "\"";
    }
    // With the links gone, the same write works.
    EXPECT_TRUE(testsupport::RunInChild(false, row.write)) << row.what;
  }
}

// SQLite opens its files by path, the journal files at any later time: after the check, the user
// moves the store's folder aside and puts a link to the administrator's folder in its place. The
// store and its journal files still land in the folder that was checked.
TEST_F(SafeFilesTest, ASqliteStoreStaysInItsCheckedFolderWhenTheFolderBecomesALink) {
  const testsupport::AdministratorSecret secret;
  const std::wstring folder = roaming_ + L"\\travik";
  ASSERT_TRUE(CreateDirectories(folder));
  const SqliteFile file = PrepareSqliteFile(folder + L"\\tv_key_0e.db");
  ASSERT_TRUE(file);
  const fs::path host = HostPath(folder);
  const fs::path aside = host.string() + ".aside";
  ASSERT_TRUE(testsupport::RunInChild(true, [&] {
    return rename(host.c_str(), aside.c_str()) == 0 && symlink(secret.path().parent_path().c_str(), host.c_str()) == 0;
  }));
  {
    SQLite::Database db(file.path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | kSqliteNoFollow, 0, kSqliteHeldFolderVfs);
    db.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1)");
    for (const char* side : {"", "-wal", "-shm"}) {
      EXPECT_TRUE(fs::is_regular_file(aside / (std::string("tv_key_0e.db") + side))) << side;
    }
  }
  EXPECT_TRUE(secret.Untouched());
  EXPECT_EQ(std::distance(fs::directory_iterator(secret.path().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SafeFilesTest, LinksAreNoFilesToReadOrCopy) {
  const testsupport::AdministratorSecret secret;
  const std::wstring link = roaming_ + L"\\linked.log";
  ASSERT_EQ(symlink(secret.path().c_str(), HostPath(link).c_str()), 0);
  EXPECT_FALSE(IsRegularFile(link));
  EXPECT_FALSE(ReadFileBytes(link).has_value());
  EXPECT_FALSE(FileSize(link).has_value());
  EXPECT_FALSE(CopyFileTo(link, roaming_ + L"\\copied.log", true));
  EXPECT_FALSE(PathExists(roaming_ + L"\\copied.log"));
  EXPECT_LT(OpenFile(link, O_RDONLY), 0);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(RestrictFileToOwner(link));
  EXPECT_TRUE(secret.Untouched());
  // A second name of a file outside is no file to write in place either.
  const std::wstring hard = roaming_ + L"\\hard.log";
  ASSERT_EQ(::link(secret.path().c_str(), HostPath(hard).c_str()), 0);
  EXPECT_LT(OpenFile(hard, O_WRONLY | O_APPEND | O_TRUNC), 0);
  EXPECT_TRUE(secret.Untouched());
  // Nor is a folder that is a link the way to one.
  const std::wstring folder = roaming_ + L"\\LinkedFolder";
  ASSERT_EQ(symlink(secret.path().parent_path().c_str(), HostPath(folder).c_str()), 0);
  EXPECT_FALSE(WriteFileBytes(folder + L"\\secret", "overwritten"));
  EXPECT_FALSE(CreateDirectories(folder + L"\\sub"));
  EXPECT_FALSE(PrepareSqliteFile(folder + L"\\x.db"));
  EXPECT_FALSE(CreatePrivateDirectory(folder));
  EXPECT_TRUE(secret.Untouched());
  EXPECT_EQ(std::distance(fs::directory_iterator(secret.path().parent_path()), fs::directory_iterator()), 1);
}


// What the elevated process makes under the user's profile is the user's, the de-elevated process
// reads and updates it; what it makes elsewhere stays the administrator's and closed to the user.
TEST_F(SafeFilesTest, OwnersFollowTheWindowsPath) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play the user by another account";
  const std::wstring user_file = roaming_ + L"\\Kestrun\\state.ini";
  const std::wstring user_db = roaming_ + L"\\Kestrun\\db\\install_states.db";
  const std::wstring program = L"C:\\Program Files\\Corvane\\Kestrun";
  ASSERT_TRUE(CreateDirectories(PathParent(user_db)));
  ASSERT_TRUE(WriteFileBytes(user_file, "a"));
  ASSERT_TRUE(CreateDirectories(program));
  ASSERT_TRUE(WriteFileBytes(program + L"\\VERSION", "1"));
  {
    const SqliteFile file = PrepareSqliteFile(user_db);
    ASSERT_TRUE(file);
    SQLite::Database db(file.path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | kSqliteNoFollow, 0, kSqliteHeldFolderVfs);
    db.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1)");
    for (const char* side : {"", "-wal", "-shm"}) {
      EXPECT_EQ(LStat(file.path + side).st_uid, kUserAccount) << side;
    }
  }
  for (const auto& path : {PathParent(user_db), PathParent(user_file), user_file}) {
    EXPECT_EQ(LStat(HostPath(path)).st_uid, kUserAccount) << NarrowUtf8(path);
  }
  for (const auto& path : {std::wstring(L"C:\\Program Files\\Corvane"), program, program + L"\\VERSION"}) {
    const struct stat st = LStat(HostPath(path));
    EXPECT_EQ(st.st_uid, 0u) << NarrowUtf8(path);
    EXPECT_EQ(st.st_mode & 022, 0u) << NarrowUtf8(path);
  }
  EXPECT_TRUE(testsupport::RunInChild(true, [&] {
    bool ok = ReadFileBytes(user_file) == "a" && WriteFileBytes(user_file, "b");
    try {
      const SqliteFile file = PrepareSqliteFile(user_db);
      SQLite::Database db(file.path, SQLite::OPEN_READWRITE | kSqliteNoFollow, 0, kSqliteHeldFolderVfs);
      db.exec("INSERT INTO t VALUES(2)");
      ok = ok && db.execAndGet("SELECT count(*) FROM t").getInt() == 2;
    } catch (const SQLite::Exception&) {
      ok = false;
    }
    HKEY key = nullptr;
    ok = ok && RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvane", 0, KEY_SET_VALUE, &key, nullptr) ==
                   kErrorAccessDenied;
    return ok && !WriteFileBytes(program + L"\\VERSION", "2") && !WriteFileBytes(program + L"\\Setup.exe", "x") &&
           !CreateDirectories(program + L"\\planted");
  }));
  EXPECT_EQ(ReadFileBytes(program + L"\\VERSION"), "1");
}

// An elevated and a de-elevated process make the same folders at the same moment: a folder the
// elevated one made is the user's the moment it appears, so the de-elevated one never finds a level
// it may not enter. No temporary folder is left behind.
TEST_F(SafeFilesTest, FoldersMadeAtOnceByBothTokensAreTheUsersFromTheStart) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play the user by another account";
  constexpr int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    const std::wstring tree = roaming_ + L"\\Race" + std::to_wstring(round) + L"\\a\\b\\c\\d\\e\\f";
    // Both children wait for one moment, so that their levels are made in the same microseconds.
    const auto go = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
    const auto make = [&] {
      while (std::chrono::steady_clock::now() < go) {
      }
      return CreateDirectories(tree);
    };
    const pid_t elevated = testsupport::StartInChild(false, make);
    const pid_t user = testsupport::StartInChild(true, make);
    const bool elevated_made = testsupport::WaitForChild(elevated);
    ASSERT_TRUE(testsupport::WaitForChild(user)) << "round " << round;
    ASSERT_TRUE(elevated_made) << "round " << round;
  }
  const fs::path host = HostPath(roaming_);
  for (const auto& entry : fs::recursive_directory_iterator(host)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    if (entry.path().string().find("/Race") != std::string::npos) {
      EXPECT_EQ(LStat(entry.path()).st_uid, kUserAccount) << entry.path();
    }
  }
}

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The skeleton's owners and modes, as place -> "uid mode".
std::map<std::string, std::string> Skeleton(const fs::path& root) {
  std::map<std::string, std::string> found;
  const fs::path c = root / "drives/C";
  const std::string profile = "Users/Alice";
  for (const std::string& rel : std::vector<std::string>{"", "Windows", "Program Files", "ProgramData", "Users", profile, profile + "/AppData/Local",
        profile + "/AppData/Local/Temp", profile + "/AppData/Roaming", profile + "/Desktop",
        profile + "/AppData/Roaming/Microsoft/Windows/Start Menu/Programs"}) {
    const struct stat st = LStat(rel.empty() ? c : c / rel);
    found["C:/" + rel] = std::to_string(st.st_uid) + " " + ModeText(st.st_mode);
  }
  for (const std::string rel : {"registry", "registry/users", "registry/users/Alice"}) {
    const struct stat st = LStat(root / rel);
    found[rel] = std::to_string(st.st_uid) + " " + ModeText(st.st_mode);
  }
  return found;
}

TEST_F(SafeFilesTest, TheSkeletonGetsTheSameOwnersWhicheverTokenOpensTheSandboxFirst) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play the user by another account";
  std::map<bool, std::map<std::string, std::string>> skeletons;
  for (const bool user_first : {true, false}) {
    SCOPED_TRACE(user_first ? "user first" : "elevated first");
    // A fresh machine whose user is another account, its root that account's.
    const fs::path root = testsupport::MakeTempDir(user_first ? "fresh-user-first" : "fresh-elevated-first");
    std::ofstream(root / "machine.json") << nlohmann::json(LoadMachineProfile()).dump();
    ASSERT_EQ(chown(root.c_str(), kUserAccount, kUserAccount), 0);
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    const auto open = [&] {
      setenv("KESTRUN_ROOT", root.c_str(), 1);
      HKEY key = nullptr;
      const bool ok = IsDirectory(GetKnownFolder(KnownFolder::Temp)) &&
                      RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Corvane", 0, KEY_SET_VALUE, &key, nullptr) ==
                          kErrorSuccess;
      RegCloseKey(key);
      return ok;
    };
    ASSERT_TRUE(testsupport::RunInChild(user_first, open));
    if (user_first) {
      for (const char* admin : {"Program Files", "ProgramData", "Windows"}) {
        EXPECT_FALSE(fs::exists(root / "drives/C" / admin)) << admin << " made by the user";
      }
      // What the user plants where the administrator's folders belong does not survive.
      fs::create_directories(root / "drives/C/Program Files/Corvane");
      std::ofstream(root / "drives/C/Program Files/Corvane/Setup.exe") << "planted";
      ASSERT_EQ(chown((root / "drives/C/Program Files").c_str(), kUserAccount, kUserAccount), 0);
    }
    ASSERT_TRUE(testsupport::RunInChild(!user_first, open));
    EXPECT_FALSE(fs::exists(root / "drives/C/Program Files/Corvane"));
    skeletons[user_first] = Skeleton(root);
  }
  EXPECT_EQ(skeletons[true], skeletons[false]);
  const std::string user = std::to_string(kUserAccount);
  const std::map<std::string, std::string> expected = {
      {"C:/", "0 755"},
      {"C:/Program Files", "0 755"},
      {"C:/ProgramData", "0 755"},
      {"C:/Windows", "0 755"},
      {"C:/Users", "0 755"},
      {"C:/Users/Alice", user + " 755"},
      {"C:/Users/Alice/AppData/Local", user + " 755"},
      {"C:/Users/Alice/AppData/Local/Temp", user + " 700"},
      {"C:/Users/Alice/AppData/Roaming", user + " 755"},
      {"C:/Users/Alice/AppData/Roaming/Microsoft/Windows/Start Menu/Programs", user + " 755"},
      {"C:/Users/Alice/Desktop", user + " 755"},
      {"registry", "0 755"},
      {"registry/users", "0 755"},
      {"registry/users/Alice", user + " 755"},
  };
  EXPECT_EQ(skeletons[false], expected);
}

// A root process takes a sandbox root only where no other account can rename or replace it, and
// otherwise ends before it does anything there.
TEST_F(SafeFilesTest, ARootProcessTakesOnlyARootNoOtherAccountCanReplace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play the user by another account";
  const fs::path base = testsupport::MakeTempDir("roots");
  const auto folder = [&](const char* name, uid_t owner, mode_t mode) {
    fs::create_directories(base / name);
    EXPECT_EQ(chown((base / name).c_str(), owner, owner), 0);
    EXPECT_EQ(chmod((base / name).c_str(), mode), 0);
    return base / name;
  };
  fs::create_directory_symlink(folder("real", 0, 0755), base / "link");
  struct Case {
    const char* name;
    fs::path root;
    bool user_makes_root;
    bool taken;
  };
  const Case cases[] = {
      {"the administrator's folders, missing ones made", base / "made" / "on the way" / "root", false, true},
      {"made by the user in a sticky folder of the administrator's", folder("sticky", 0, 01777) / "root", true, true},
      {"in a folder of the user's", folder("users", kUserAccount, 0755) / "root", true, false},
      {"in a folder its group may write", folder("group", 0, 0775) / "root", false, false},
      {"in a sticky folder of the user's", folder("users-sticky", kUserAccount, 01777) / "root", false, false},
      {"a link on the way", base / "link" / "root", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.user_makes_root) {
      fs::create_directories(c.root);
      ASSERT_EQ(chown(c.root.c_str(), kUserAccount, kUserAccount), 0);
    }
    const pid_t child = testsupport::StartInChild(false, [&] {
      setenv("KESTRUN_ROOT", c.root.c_str(), 1);
      return !SandboxRoot().empty();
    });
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.taken ? 0 : kSandboxRootRefusedExitCode);
    struct stat st {};
    const bool exists = lstat(c.root.c_str(), &st) == 0;
    if (c.taken) {
      EXPECT_TRUE(exists && st.st_uid == 0);
    } else if (c.user_makes_root) {
      EXPECT_EQ(st.st_uid, kUserAccount) << "taken although another account can replace it";
    }
  }
}

}  // namespace
}  // namespace platform
