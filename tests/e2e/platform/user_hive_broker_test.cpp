// The user's hive of an elevated process, reached through a process of the user's own account: what
// the calls give, that root itself never holds the user's files, and that a helper that fails,
// hangs or answers something else fails the call within its bound.
#include "platform/user_hive_broker.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/dir_fd.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/sandbox.h"
#include "platform/sandbox_user.h"
#include "platform/sqlite_connection.h"
#include "platform/wait_notes.h"
#include "platform/text.h"
#include "tests/support/sandbox_env.h"
#include "tests/support/under_sanitizer.h"

namespace platform::user_hive {
namespace {

namespace fs = std::filesystem;

// The user's process that makes its hive and holds a write lock on the whole of it until its input
// ends: whatever opens the hive waits for it.
const testsupport::ChildBody kHoldHive("hold-user-hive", [](const std::vector<std::string>& args) {
  const UniqueFd hive(open(args.at(0).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (!hive || fcntl(hive.get(), F_SETLK, &lock) != 0) return false;
  std::cout << "held" << std::endl;
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return true;
});

// The descriptors and mappings of this process that reach the user's hive folder.
std::vector<std::string> OwnHoldsOn(const fs::path& folder) {
  std::vector<std::string> holds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind(folder.string(), 0) == 0) holds.push_back(target.string());
  }
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(folder.string()) != std::string::npos) holds.push_back(line);
  }
  return holds;
}

// The children of this process, zombies included, from every thread's list.
std::vector<pid_t> OwnChildren() {
  std::vector<pid_t> children;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream list(task.path() / "children");
    for (pid_t child; list >> child;) children.push_back(child);
  }
  return children;
}

std::string Bytes(const std::wstring& text) {
  return {reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * sizeof(wchar_t)};
}

LSTATUS Set(const wchar_t* key, const wchar_t* name, const std::wstring& text) {
  HKEY k = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, KEY_ALL_ACCESS, &k, nullptr);
  if (status != kErrorSuccess) return status;
  const std::string bytes = Bytes(text);
  status = RegSetValueExW(k, name, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
  RegCloseKey(k);
  return status;
}

// Root's side of each case runs in a process of its own, on a sandbox of its own whose user is
// another account: its helper is its own. The checks' failures make the body fail.
bool Passed() { return !::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed(); }

// Each body's start: the sandbox user is another account.
bool UserOfAnotherAccount() { return testsupport::UseSeparateSandboxUser() && Brokered(); }

// Every kind of call gives what it gives on the hive itself, and root holds no descriptor or mapping
// of the user's hive files at any point: the user's process made every call.
const testsupport::ChildBody kEveryCall("broker-every-call", [](const std::vector<std::string>&) {
  if (!UserOfAnotherAccount()) return false;
  const fs::path hive_folder = UserHiveFolder();
  EXPECT_EQ(CheckUserHive(), "");
  EXPECT_EQ(Set(L"Software\\Corvane\\Kestrun", L"Version", L"3.1.0.0"), kErrorSuccess);
  EXPECT_EQ(Set(L"Software\\Corvane\\Kestrun\\Sub", L"", L"default"), kErrorSuccess);
  EXPECT_EQ(Set(L"Software\\Classes\\.kx", L"", L"kxfile"), kErrorSuccess);

  HKEY key = nullptr;
  DWORD disposition = 0;
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Corvane\\Kestrun", 0, KEY_ALL_ACCESS, &key, &disposition),
            kErrorSuccess);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  // A query: the size alone, a buffer too small, then the value.
  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueExW(key, L"VERSION", &type, nullptr, &size), kErrorSuccess);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, Bytes(L"3.1.0.0").size());
  std::vector<BYTE> small(4);
  DWORD small_size = 4;
  EXPECT_EQ(RegQueryValueExW(key, L"Version", &type, small.data(), &small_size), kErrorMoreData);
  EXPECT_EQ(small_size, size);
  std::string value(size, '\0');
  EXPECT_EQ(RegQueryValueExW(key, L"Version", &type, reinterpret_cast<BYTE*>(value.data()), &size), kErrorSuccess);
  EXPECT_EQ(value, Bytes(L"3.1.0.0"));
  EXPECT_EQ(RegQueryValueExW(key, L"Missing", &type, nullptr, &size), kErrorFileNotFound);
  // Enumeration, with a name buffer too small first.
  wchar_t name[64];
  DWORD chars = 2;
  EXPECT_EQ(RegEnumKeyExW(key, 0, name, &chars), kErrorMoreData);
  EXPECT_EQ(chars, 4u);
  chars = 64;
  EXPECT_EQ(RegEnumKeyExW(key, 0, name, &chars), kErrorSuccess);
  EXPECT_EQ(std::wstring(name, chars), L"Sub");
  chars = 64;
  EXPECT_EQ(RegEnumKeyExW(key, 1, name, &chars), kErrorNoMoreItems);
  chars = 64;
  size = 0;
  EXPECT_EQ(RegEnumValueW(key, 0, name, &chars, &type, nullptr, &size), kErrorSuccess);
  EXPECT_EQ(std::wstring(name, chars), L"Version");
  EXPECT_EQ(size, Bytes(L"3.1.0.0").size());
  // A handle opened through the helper keeps its rights, and the classes root merges the user's hive.
  HKEY opened = nullptr;
  EXPECT_EQ(RegOpenKeyExW(key, L"sub", 0, KEY_READ, &opened), kErrorSuccess);
  EXPECT_EQ(RegSetValueExW(opened, L"x", REG_SZ, nullptr, 0), kErrorAccessDenied);
  RegCloseKey(opened);
  HKEY classes = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L".kx", 0, KEY_READ, &classes), kErrorSuccess);
  size = 0;
  EXPECT_EQ(RegQueryValueExW(classes, L"", &type, nullptr, &size), kErrorSuccess);
  EXPECT_EQ(size, Bytes(L"kxfile").size());
  RegCloseKey(classes);
  // A whole tree in one call, read back, then deleted in one call.
  const RegTree tree{{{L"Mode", REG_SZ, Bytes(L"full")}}, {{L"Leaf", RegTree{{{L"", REG_SZ, Bytes(L"x")}}, {}}}}};
  EXPECT_EQ(RegReplaceTreeW(HKEY_CURRENT_USER, L"Software\\Corvane\\Tree", &tree), kErrorSuccess);
  HKEY leaf = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Corvane\\Tree\\Leaf", 0, KEY_READ, &leaf), kErrorSuccess);
  size = 0;
  EXPECT_EQ(RegQueryValueExW(leaf, L"", &type, nullptr, &size), kErrorSuccess);
  EXPECT_EQ(size, Bytes(L"x").size());
  RegCloseKey(leaf);
  EXPECT_EQ(RegReplaceTreeW(HKEY_CURRENT_USER, L"Software\\Corvane\\Tree", nullptr), kErrorSuccess);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Corvane\\Tree", 0, KEY_READ, &leaf), kErrorFileNotFound);
  // A call past what one message carries fails alone; the helper serves the next one.
  const std::string huge(kMaxMessageBytes, 'x');
  EXPECT_EQ(RegSetValueExW(key, L"Huge", REG_BINARY, reinterpret_cast<const BYTE*>(huge.data()),
                           static_cast<DWORD>(huge.size())),
            kErrorBadDb);
  EXPECT_EQ(Set(L"Software\\Corvane\\Kestrun", L"After", L"1"), kErrorSuccess);
  // Deletions.
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Corvane"), kErrorAccessDenied);
  EXPECT_EQ(RegDeleteValueW(key, L"Version"), kErrorSuccess);
  EXPECT_EQ(RegDeleteValueW(key, L"Version"), kErrorFileNotFound);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Corvane"), kErrorSuccess);
  EXPECT_EQ(RegQueryValueExW(key, L"Version", &type, nullptr, &size), kErrorKeyDeleted);
  RegCloseKey(key);

  EXPECT_EQ(OwnHoldsOn(hive_folder), std::vector<std::string>{});
  struct stat st {};
  EXPECT_EQ(stat((hive_folder / "HKCU.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, SandboxUser().uid);
  return Passed();
});

// A lock of the user's on its hive holds only the helper: root's call fails within the reply bound,
// the helper is ended, and the later calls fail at once instead of waiting again.
const testsupport::ChildBody kHeldHive("broker-held-hive", [](const std::vector<std::string>&) {
  if (!UserOfAnotherAccount()) return false;
  testsupport::UseSettings({{"platform", {{"user_hive_reply_ms", 1000}}}});
  LayOutSandbox();
  const fs::path hive_folder = UserHiveFolder();
  auto holder = testsupport::StartChildBody(true, kHoldHive, {(hive_folder / "HKCU.db").string()});
  const std::string said = holder ? testsupport::ReadLine(*holder) : "not started";
  if (said != "held") {
    std::cout << "the holder said: " << said << std::endl;
    return false;
  }
  EXPECT_EQ(Set(L"Software\\Kestrun", L"b", L"2"), kErrorBadDb);
  EXPECT_EQ(Set(L"Software\\Kestrun", L"c", L"3"), kErrorBadDb);
  // The classes root cannot tell whether the user's hive has the key: the call fails too, and
  // nothing goes to the machine's classes instead.
  HKEY classes = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L".kx", 0, KEY_ALL_ACCESS, &classes, nullptr), kErrorBadDb);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.kx", 0, KEY_READ, &classes), kErrorFileNotFound);
  EXPECT_NE(CheckUserHive(), "");
  // The helper is gone and reaped: the holder is this process's only child.
  EXPECT_EQ(OwnChildren(), std::vector<pid_t>{holder->id()});
  holder->CloseInput();
  EXPECT_TRUE(holder->Wait(30000));
  EXPECT_EQ(OwnHoldsOn(hive_folder), std::vector<std::string>{});
  return Passed();
});

// A stop ends the call waiting on the user's lock; the call after it starts a new helper.
const testsupport::ChildBody kStopped("broker-stopped", [](const std::vector<std::string>&) {
  if (!UserOfAnotherAccount()) return false;
  testsupport::UseSettings({{"platform", {{"user_hive_reply_ms", 600000}}}});
  LayOutSandbox();
  auto holder = testsupport::StartChildBody(true, kHoldHive, {(UserHiveFolder() / "HKCU.db").string()});
  const std::string said = holder ? testsupport::ReadLine(*holder) : "not started";
  if (said != "held") {
    std::cout << "the holder said: " << said << std::endl;
    return false;
  }
  std::atomic<bool> ended{false};
  LSTATUS held_call = kErrorSuccess;
  std::thread call([&] {
    held_call = Set(L"Software\\Kestrun", L"b", L"2");
    ended = true;
  });
  // While it waits, the wait is one a stop's guard names.
  std::string waits;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       waits.find("the user's hive helper's answer on its socket, for ") == std::string::npos &&
       std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    waits = CurrentWaits();
  }
  EXPECT_NE(waits.find("HKCU.db"), std::string::npos) << waits;
  // Until the call has ended: an interrupt before it waits ends nothing.
  while (!ended) {
    InterruptSqliteCalls();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  call.join();
  EXPECT_EQ(held_call, kErrorBadDb);
  holder->CloseInput();
  EXPECT_TRUE(holder->Wait(30000));
  EXPECT_EQ(Set(L"Software\\Kestrun", L"c", L"3"), kErrorSuccess);
  return Passed();
});

// A write on a SQLite file of the user's is made by a helper of the user's too, which makes the file
// the user's; a lock of the user's on it fails that write alone, at once, and the hive's helper
// serves on.
const testsupport::ChildBody kUsersFile("broker-users-file", [](const std::vector<std::string>&) {
  if (!UserOfAnotherAccount()) return false;
  testsupport::UseSettings({{"platform", {{"user_hive_reply_ms", 60000}}}});
  LayOutSandbox();
  const std::wstring file = L"C:\\Users\\Alice\\AppData\\Roaming\\Kestrun\\db\\states.db";
  const fs::path host = HostPath(file);
  const auto write = [&](const std::string& value) {
    std::string why;
    return WriteUsersDatabase(file, "CREATE TABLE IF NOT EXISTS t(k TEXT UNIQUE, v TEXT)",
                              "REPLACE INTO t (k, v) VALUES (?, ?)", {"key", value}, why);
  };
  EXPECT_EQ(write("first"), SQLITE_OK);
  EXPECT_EQ(Set(L"Software\\Kestrun", L"a", L"1"), kErrorSuccess);
  struct stat st {};
  EXPECT_EQ(stat(host.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, SandboxUser().uid);
  EXPECT_EQ(OwnHoldsOn(host.parent_path()), std::vector<std::string>{});

  auto holder = testsupport::StartChildBody(true, kHoldHive, {host.string()});
  const std::string said = holder ? testsupport::ReadLine(*holder) : "not started";
  if (said != "held") {
    std::cout << "the holder said: " << said << std::endl;
    return false;
  }
  // Refused by SQLite at once, not ended by the reply's time-out.
  EXPECT_EQ(write("held") & 0xff, SQLITE_BUSY);
  EXPECT_EQ(Set(L"Software\\Kestrun", L"b", L"2"), kErrorSuccess);
  holder->CloseInput();
  EXPECT_TRUE(holder->Wait(30000));
  EXPECT_EQ(write("last"), SQLITE_OK);
  SQLite::Database db(host.string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT v FROM t WHERE k = 'key'").getString(), "last");
  return Passed();
});

// Replies that come at once still spend the run's budget: each exchange counts what it took, so
// calls that keep root busy end within the run's bound (six reply times of exchanges) and fail
// from then on.
const testsupport::ChildBody kQuickReplies("broker-quick-replies", [](const std::vector<std::string>&) {
  if (!UserOfAnotherAccount()) return false;
  // The helper started (under the default reply time: a loaded machine may take a while), then
  // the reply time made short.
  EXPECT_EQ(Set(L"Software\\Kestrun", L"v", L"1"), kErrorSuccess);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Kestrun", 0, KEY_READ, &key), kErrorSuccess);
  testsupport::UseSettings({{"platform", {{"user_hive_reply_ms", 100}}}});
  std::uint32_t calls = 0;
  DWORD type = 0, size = 0;
  while (calls < (1u << 17) && RegQueryValueExW(key, L"v", &type, nullptr, &size) == kErrorSuccess) ++calls;
  RegCloseKey(key);
  EXPECT_LT(calls, 1u << 17) << "the replies never ended the run's budget";
  EXPECT_EQ(RegQueryValueExW(HKEY_CURRENT_USER, L"v", &type, nullptr, &size), kErrorBadDb);
  return Passed();
});

class UserHiveBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to play the user by another account";
    own_root_ = std::getenv("KESTRUN_ROOT");
  }
  void TearDown() override {
    if (!own_root_.empty()) setenv("KESTRUN_ROOT", own_root_.c_str(), 1);
  }
  // Runs root's side on a new sandbox whose user is another account.
  bool RunOnNewSandbox(const testsupport::ChildBody& body) {
    const fs::path folder = testsupport::MakeTempDir("broker");
    // The user's helper reaches the new root.
    for (const fs::path& level : {testsupport::SandboxRoot(), folder.parent_path(), folder}) ::chmod(level.c_str(), 0755);
    setenv("KESTRUN_ROOT", (folder / "root").c_str(), 1);
    return testsupport::RunChildBody(false, body, {}, 120000);
  }

  std::string own_root_;
};

TEST_F(UserHiveBrokerTest, EveryCallIsMadeByTheUsersProcessWithTheResultsOfTheHive) {
  EXPECT_TRUE(RunOnNewSandbox(kEveryCall));
}

TEST_F(UserHiveBrokerTest, AHiveTheUserHoldsFailsTheCallsInsteadOfHoldingRoot) {
  EXPECT_TRUE(RunOnNewSandbox(kHeldHive));
}

TEST_F(UserHiveBrokerTest, AStopEndsTheCallWaitingOnTheUsersLock) { EXPECT_TRUE(RunOnNewSandbox(kStopped)); }

TEST_F(UserHiveBrokerTest, AWriteOnTheUsersFileIsTheUsersHelpersAndALockFailsItAlone) {
  EXPECT_TRUE(RunOnNewSandbox(kUsersFile));
}

TEST_F(UserHiveBrokerTest, QuickRepliesSpendTheRunsBudgetToo) { EXPECT_TRUE(RunOnNewSandbox(kQuickReplies)); }

// What a helper may do instead of its reply, over a real socket pair: each fails the exchange, and
// none holds it past its time-out.
TEST(UserHiveExchangeTest, AnythingButAReplyInTimeFailsTheCall) {
  const Call call{.op = Op::kEnumValue, .key = L"Software", .index = 1};
  const Reply good{.status = 0, .type = REG_SZ, .data = "xyz", .name = L"n"};
  std::string oversize(4, '\xff');
  struct Row {
    const char* what;
    std::function<void(int)> helper;  // the helper's end, after it read the call
    bool answered;
  };
  const std::vector<Row> rows = {
      {"a reply", [&](int fd) { (void)!write(fd, Frame(Encode(good)).data(), Frame(Encode(good)).size()); }, true},
      {"the helper ends", [](int) {}, false},
      {"no reply", [](int fd) {
         char c;
         (void)!read(fd, &c, 1);  // until the caller gives up and closes its end
       },
       false},
      {"garbage", [](int fd) { (void)!write(fd, Frame("not a reply").data(), Frame("not a reply").size()); }, false},
      {"a frame longer than any message", [&](int fd) { (void)!write(fd, oversize.data(), oversize.size()); }, false},
      {"half a frame, then nothing",
       [&](int fd) {
         const std::string half = Frame(Encode(good)).substr(0, 10);
         (void)!write(fd, half.data(), half.size());
         char c;
         (void)!read(fd, &c, 1);
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd root_end(ends[0]);
    std::thread helper([&, fd = ends[1]] {
      std::string header(4, '\0');
      if (read(fd, header.data(), 4) == 4) {
        std::vector<char> rest(Encode(call).size());
        (void)!read(fd, rest.data(), rest.size());
        EXPECT_EQ(DecodeCall(std::string_view(rest.data(), rest.size())), call);
      }
      row.helper(fd);
      close(fd);
    });
    Reply reply;
    EXPECT_EQ(ExchangeForTesting(root_end.get(), call, reply, 500), row.answered);
    root_end.reset();
    helper.join();
    if (row.answered) {
      EXPECT_EQ(reply, good);
    }
  }
}

void Put(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A tree's body (EncodeTree) of a chain: `levels` keys each below the last, each level claiming
// `claimed` subkeys though it carries one.
std::string ChainBody(int levels, std::uint32_t claimed) {
  std::string body;
  for (int i = 0; i < levels; ++i) {
    Put(body, 0);
    Put(body, claimed);
    Put(body, 1);
    body += 'k';
  }
  Put(body, 0);
  Put(body, 0);
  return body;
}

RegTree Chain(int levels) {
  RegTree tree;
  RegTree* at = &tree;
  for (int i = 0; i < levels; ++i) {
    at->keys.push_back({L"k", {}});
    at = &at->keys.back().tree;
  }
  return tree;
}

// What the helper sends is the user's: a reply or a tree past the registry's limits is refused
// whole, and a body costs no more than its bytes. The bodies are decoded under an address space
// only a little larger than the process holds (not under a sanitizer, whose shadow it would hold).
const testsupport::ChildBody kHostileBodies("hostile-bodies", [](const std::vector<std::string>&) {
  struct Row {
    const char* what;
    std::string body;
    bool tree;  // a tree's body (DecodeTree), else a reply's
    bool taken;
  };
  RegTree wide;
  for (std::size_t i = 0; i <= kMaxReplacedEntries; ++i) wide.values.push_back({L"v", REG_NONE, {}});
  const std::vector<Row> rows = {
      {"a value name of 16,383 characters", Encode(Reply{.name = std::wstring(kMaxValueNameChars, L'n')}), false, true},
      {"a value name of 16,384 characters", Encode(Reply{.name = std::wstring(kMaxValueNameChars + 1, L'n')}), false,
       false},
      {"a value past the registry's size", Encode(Reply{.data = std::string(kMaxValueBytes + 1, 'x')}), false, false},
      {"a tree 64 levels deep", EncodeTree(Chain(kMaxReplacedDepth)), true, true},
      {"a tree 65 levels deep", EncodeTree(Chain(kMaxReplacedDepth + 1)), true, false},
      {"a key name of 256 characters", EncodeTree(RegTree{{}, {{std::wstring(256, L'n'), {}}}}), true, false},
      {"a key name with a backslash", EncodeTree(RegTree{{}, {{L"a\\b", {}}}}), true, false},
      {"an empty key name", EncodeTree(RegTree{{}, {{L"", {}}}}), true, false},
      {"more keys and values than one replacement takes", EncodeTree(wide), true, false},
      {"counts of 4,096 subkeys at every level of 64 in 800 bytes", ChainBody(kMaxReplacedDepth, 4096), true, false},
      {"counts of 2^32-1 at every level", ChainBody(kMaxReplacedDepth, 0xFFFFFFFF), true, false},
  };
#ifndef KESTRUN_UNDER_SANITIZER
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  statm >> pages;
  const rlimit limit{static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE) + (8 << 20)), RLIM_INFINITY};
  EXPECT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
#endif
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    try {
      EXPECT_EQ(row.tree ? DecodeTree(row.body).has_value() : DecodeReply(row.body).has_value(), row.taken);
    } catch (const std::bad_alloc&) {
      ADD_FAILURE() << "the decoder allocated what the body's bytes do not pay for";
    }
  }
  return Passed();
});

TEST(UserHiveCodecTest, RepliesAndTreesPastTheRegistrysLimitsAreRefusedAtTheCostOfTheirBytes) {
  EXPECT_TRUE(testsupport::RunChildBody(false, kHostileBodies));
}

// Whether root takes `reply` as the answer to `call`.
bool Answered(const Call& call, const Reply& reply) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  UniqueFd root_end(ends[0]);
  const UniqueFd helper_end(ends[1]);
  // Sent before the call: the socket's buffer holds it.
  const std::string frame = Frame(Encode(reply));
  if (write(helper_end.get(), frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return false;
  Reply got;
  return ExchangeForTesting(root_end.get(), call, got, 5000);
}

// A subkey's name in an enumeration's reply is a key name of the registry's, or the exchange fails.
TEST(UserHiveExchangeTest, AnEnumeratedSubkeyNameIsAKeyName) {
  const Call call{.op = Op::kEnumKey, .key = L"Software", .index = 0};
  const struct {
    std::wstring name;
    bool answered;
  } rows[] = {{L"a", true}, {std::wstring(255, L'n'), true}, {std::wstring(256, L'n'), false},
              {L"a\\b", false}, {L"", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(NarrowUtf8(row.name.substr(0, 8)) + " of " + std::to_string(row.name.size()));
    EXPECT_EQ(Answered(call, Reply{.status = kErrorSuccess, .name = row.name}), row.answered);
  }
}

// A reply holds no more than its call reads: the check's notice is a log line's length at most, and
// a write on the user's file answers its status alone.
TEST(UserHiveExchangeTest, AReplyCarriesNoMoreThanItsCallReads) {
  const Call check{.op = Op::kCheck};
  const Call write_file{.op = Op::kWriteDatabase, .key = L"C:\\f.db", .data = EncodeTexts({"a", "b"})};
  const Call set{.op = Op::kSet, .key = L"Software", .value_name = L"v", .type = REG_SZ, .data = "abc"};
  const struct {
    const char* what;
    const Call& call;
    Reply reply;
    bool answered;
  } rows[] = {
      {"a notice of 4,096 bytes", check, {.notice = std::string(kMaxNoticeBytes, 'n')}, true},
      {"a notice of 4,097 bytes", check, {.notice = std::string(kMaxNoticeBytes + 1, 'n')}, false},
      {"a write's status", write_file, {.status = 5}, true},
      {"a write's status with a notice", write_file, {.status = 5, .notice = "n"}, false},
      {"a write's status with data", write_file, {.data = std::string(4096, 'd')}, false},
      {"a set's status with a name", set, {.name = L"n"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(Answered(row.call, row.reply), row.answered);
  }
}

}  // namespace
}  // namespace platform::user_hive
