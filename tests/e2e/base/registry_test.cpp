#include "base/registry.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/registry.h"
#include "platform/sandbox.h"
#include "platform/sqlite_connection.h"
#include "platform/text.h"
#include "sandbox_env.h"
#include "tests/support/cost_growth.h"
#include "tests/support/platform/injected_faults.h"
#include "tests/support/platform/planted_hive.h"

namespace base {
namespace {
using namespace platform;
using namespace std::string_literals;

const std::wstring kRoot = L"SOFTWARE\\Corvane\\Kestrun";

// Writes raw bytes of any type, the way another program might have left them.
void SetRaw(HKEY root, const std::wstring& path, const std::wstring& name, DWORD type, const std::string& bytes) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, KEY_ALL_ACCESS, &key, nullptr), kErrorSuccess);
  ASSERT_EQ(RegSetValueExW(key, name.c_str(), type, reinterpret_cast<const BYTE*>(bytes.data()),
                           static_cast<DWORD>(bytes.size())),
            kErrorSuccess);
  RegCloseKey(key);
}

TEST(RegistryTest, NumbersRoundTripAndOtherTypesReadAsDefault) {
  EXPECT_EQ(RegGetQword(HKEY_LOCAL_MACHINE, kRoot, L"ChannelId", 2000), 2000u);
  ASSERT_TRUE(RegSetQword(HKEY_LOCAL_MACHINE, kRoot, L"ChannelId", static_cast<std::uint64_t>(-1)));
  EXPECT_EQ(static_cast<std::int64_t>(RegGetQword(HKEY_LOCAL_MACHINE, kRoot, L"ChannelId", 0)), -1);
  EXPECT_TRUE(RegHasQwordHklm(kRoot, L"channelid"));
  EXPECT_FALSE(RegHasQwordHklm(kRoot, L"Missing"));
  EXPECT_EQ(RegGetQword(HKEY_CURRENT_USER, kRoot, L"ChannelId", 7), 7u);  // the other hive

  SetRaw(HKEY_LOCAL_MACHINE, kRoot, L"Dword", REG_DWORD, std::string("\x05\0\0\0", 4));
  EXPECT_EQ(RegGetQword(HKEY_LOCAL_MACHINE, kRoot, L"Dword", 9), 9u);
  EXPECT_FALSE(RegHasQwordHklm(kRoot, L"Dword"));
  SetRaw(HKEY_LOCAL_MACHINE, kRoot, L"Long", REG_QWORD, std::string(12, '\1'));
  EXPECT_EQ(RegGetQword(HKEY_LOCAL_MACHINE, kRoot, L"Long", 3), 3u);

  // A value exists whatever its type and content; not in the other hive, nor under a missing key.
  ASSERT_TRUE(RegSetString(HKEY_LOCAL_MACHINE, kRoot, L"Empty", L""));
  for (const wchar_t* name : {L"dword", L"Long", L"Empty"}) EXPECT_TRUE(RegHasValue(HKEY_LOCAL_MACHINE, kRoot, name));
  EXPECT_FALSE(RegHasValue(HKEY_LOCAL_MACHINE, kRoot, L"Missing"));
  EXPECT_FALSE(RegHasValue(HKEY_CURRENT_USER, kRoot, L"Dword"));
  EXPECT_FALSE(RegHasValue(HKEY_LOCAL_MACHINE, kRoot + L"\\Absent", L"Dword"));
}

TEST(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirCase) {
  ASSERT_TRUE(RegSetString(HKEY_CURRENT_USER, kRoot, L"InstallPath", L"C:\\Program Files\\Kestrun"));
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, L"software\\CORVANE\\kestrun", L"INSTALLPATH", L"-"),
            L"C:\\Program Files\\Kestrun");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Corvane", 0, KEY_READ, &key), kErrorSuccess);
  wchar_t name[260];
  DWORD chars = 260;
  ASSERT_EQ(RegEnumKeyExW(key, 0, name, &chars), kErrorSuccess);
  EXPECT_EQ(std::wstring(name), L"Kestrun");
  chars = 3;
  EXPECT_EQ(RegEnumKeyExW(key, 0, name, &chars), kErrorMoreData);
  chars = 260;
  EXPECT_EQ(RegEnumKeyExW(key, 1, name, &chars), kErrorNoMoreItems);
  RegCloseKey(key);
}

TEST(RegistryTest, StringsNeedTheirTerminatingNul) {
  const auto utf16 = [](const std::wstring& s) { return WideToUtf16LeBytes(s); };
  SetRaw(HKEY_CURRENT_USER, kRoot, L"NoNul", REG_SZ, utf16(L"abc"));
  SetRaw(HKEY_CURRENT_USER, kRoot, L"NoData", REG_SZ, "");
  SetRaw(HKEY_CURRENT_USER, kRoot, L"OnlyNul", REG_SZ, std::string(2, '\0'));
  SetRaw(HKEY_CURRENT_USER, kRoot, L"Odd", REG_SZ, utf16(L"ab") + std::string(3, '\0'));
  SetRaw(HKEY_CURRENT_USER, kRoot, L"Expand", REG_EXPAND_SZ, utf16(L"%TEMP%\\x") + std::string(2, '\0'));
  SetRaw(HKEY_CURRENT_USER, kRoot, L"Number", REG_QWORD, std::string(8, '\0'));
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, kRoot, L"NoNul", L"def"), L"def");
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, kRoot, L"NoData", L"def"), L"def");
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, kRoot, L"OnlyNul", L"def"), L"");
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, kRoot, L"Expand", L"def"), L"%TEMP%\\x");
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, kRoot, L"Number", L"def"), L"def");
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, kRoot, L"Missing", L"def"), L"def");
  // Written strings carry the NUL, and text after an embedded NUL is not written.
  ASSERT_TRUE(RegSetString(HKEY_CURRENT_USER, kRoot, L"Cut", std::wstring(L"ab\0cd", 5)));
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, kRoot, L"Cut", L""), L"ab");
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, kRoot, L"Cut", L"").size(), 2u);
  EXPECT_FALSE(RegSetString(HKEY_CURRENT_USER, kRoot, L"Null", std::nullopt));
  // An empty name and text only creates the key.
  ASSERT_TRUE(RegSetString(HKEY_CURRENT_USER, kRoot + L"\\Mark", L"", L""));
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, (kRoot + L"\\Mark").c_str(), 0, KEY_READ, &key), kErrorSuccess);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(key, L"", nullptr, nullptr, &size), kErrorFileNotFound);
  RegCloseKey(key);
}

TEST(RegistryTest, RemovalsTreatMissingAsRemoved) {
  ASSERT_TRUE(RegSetQword(HKEY_CURRENT_USER, kRoot, L"A", 1));
  ASSERT_TRUE(RegSetQword(HKEY_CURRENT_USER, kRoot, L"B", 2));
  EXPECT_TRUE(RegRemoveValue(kRoot, {L"a", L"Nope", L"B"}));
  EXPECT_EQ(RegGetQword(HKEY_CURRENT_USER, kRoot, L"A", 0), 0u);
  EXPECT_TRUE(RegRemoveValue(L"SOFTWARE\\NoSuchKey", {L"A"}));

  for (const wchar_t* sub : {L"\\Env\\GraphicInfo\\0", L"\\Env\\GraphicInfo\\1", L"\\Mark", L"\\Duration"}) {
    ASSERT_TRUE(RegSetQword(HKEY_LOCAL_MACHINE, kRoot + sub, L"V", 1));
  }
  ASSERT_TRUE(RegSetQword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvane\\KestrunOther", L"Keep", 1));
  EXPECT_TRUE(RegDeleteKeyTree(HKEY_LOCAL_MACHINE, kRoot + L"\\"));  // a trailing separator is fine
  EXPECT_EQ(RegGetQword(HKEY_LOCAL_MACHINE, kRoot + L"\\Env\\GraphicInfo\\0", L"V", 0), 0u);
  EXPECT_EQ(RegGetQword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvane\\KestrunOther", L"Keep", 0), 1u);
  EXPECT_TRUE(RegDeleteKeyTree(HKEY_LOCAL_MACHINE, kRoot));  // already gone
  EXPECT_FALSE(RegDeleteKeyTree(HKEY_LOCAL_MACHINE, L""));
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L""), kErrorInvalidParameter);
  EXPECT_EQ(RegGetQword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvane\\KestrunOther", L"Keep", 0), 1u);
}

// The user's hive is the user's file: keys that lead back to one above them (here a key with the
// root's id) do not make a tree's deletion endless.
TEST(RegistryTest, TreeDeletionEndsInAUserHiveWhoseKeysLeadBackToTheRoot) {
  ASSERT_TRUE(RegSetQword(HKEY_CURRENT_USER, L"Software\\Loop\\Inner", L"V", 1));
  {
    SQLite::Database hive((UserHiveFolder() / "HKCU.db").string(), SQLite::OPEN_READWRITE, 10000);
    hive.exec("UPDATE keys SET id = 0 WHERE fold = 'LOOP'");
  }
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Loop"), kErrorSuccess);
  ASSERT_TRUE(RegSetQword(HKEY_CURRENT_USER, L"Software\\Loop", L"V", 2));
  EXPECT_EQ(RegGetQword(HKEY_CURRENT_USER, L"Software\\Loop", L"V", 0), 2u);
}

// "SOFTWARE\k\k...": a key `levels` below its hive's root.
std::wstring Chain(std::size_t levels) {
  std::wstring path = L"SOFTWARE";
  for (std::size_t i = 1; i < levels; ++i) path += L"\\k";
  return path;
}

// Windows' limits, on either hive: a key 512 levels below its hive's root and no deeper (however it
// is reached), a key name of 255 characters and no longer, a value name of 16,383 and no longer.
TEST(RegistryTest, EveryHiveKeepsWindowsLimits) {
  struct Row {
    const char* what;
    std::wstring key;
    std::wstring value;
    LSTATUS status;
  };
  const Row rows[] = {
      {"a key 512 levels deep", Chain(512), L"v", kErrorSuccess},
      {"a key 513 levels deep", Chain(513), L"v", kErrorInvalidParameter},
      {"a key name of 255 characters", L"SOFTWARE\\" + std::wstring(255, L'n'), L"v", kErrorSuccess},
      {"a key name of 256 characters", L"SOFTWARE\\" + std::wstring(256, L'n'), L"v", kErrorInvalidParameter},
      {"a value name of 16,383 characters", L"SOFTWARE\\Limits", std::wstring(16383, L'v'), kErrorSuccess},
      {"a value name of 16,384 characters", L"SOFTWARE\\Limits", std::wstring(16384, L'v'), kErrorInvalidParameter},
  };
  for (const HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(hive == HKEY_LOCAL_MACHINE ? "HKLM: " : "HKCU: ") + row.what);
      HKEY key = nullptr;
      LSTATUS status = RegCreateKeyExW(hive, row.key.c_str(), 0, KEY_ALL_ACCESS, &key, nullptr);
      if (status == kErrorSuccess) {
        status = RegSetValueExW(key, row.value.c_str(), REG_BINARY, reinterpret_cast<const BYTE*>("x"), 1);
        RegCloseKey(key);
      }
      EXPECT_EQ(status, row.status);
    }
    // From a key 500 levels deep: 12 more levels, not 13, through the handle or in a tree.
    HKEY deep = nullptr;
    ASSERT_EQ(RegOpenKeyExW(hive, Chain(500).c_str(), 0, KEY_ALL_ACCESS, &deep), kErrorSuccess);
    const std::wstring twelve = Chain(13).substr(std::wstring(L"SOFTWARE\\").size());
    HKEY below = nullptr;
    EXPECT_EQ(RegCreateKeyExW(deep, (twelve + L"\\k").c_str(), 0, KEY_ALL_ACCESS, &below, nullptr),
              kErrorInvalidParameter);
    ASSERT_EQ(RegCreateKeyExW(deep, twelve.c_str(), 0, KEY_ALL_ACCESS, &below, nullptr), kErrorSuccess);
    RegCloseKey(below);
    const platform::RegTree leaf{{}, {{L"k", {}}}};
    EXPECT_EQ(platform::RegReplaceTreeW(deep, twelve.c_str(), &leaf), kErrorInvalidParameter);
    EXPECT_EQ(platform::RegReplaceTreeW(hive, Chain(511).c_str(), &leaf), kErrorSuccess);
    RegCloseKey(deep);
    EXPECT_TRUE(RegDeleteKeyTree(hive, L"SOFTWARE"));
  }
}

// A tree goes in one call whatever its depth: deleting a chain costs in proportion to its length
// (a walk that resolves each key's whole path costs its square), and the deepest chain goes whole.
TEST(RegistryTest, DeletingADeepTreeCostsInProportionToItsDepth) {
  const auto make_and_delete = [](const std::size_t& levels) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Chain(levels).c_str(), 0, KEY_ALL_ACCESS, &key, nullptr), kErrorSuccess);
    RegCloseKey(key);
    ASSERT_TRUE(RegDeleteKeyTree(HKEY_CURRENT_USER, L"SOFTWARE\\k"));
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\k", 0, KEY_READ, &key), kErrorFileNotFound);
  };
  const double growth = testsupport::CostGrowthAt16n<std::size_t>(
      [](int levels) { return static_cast<std::size_t>(levels); }, make_and_delete, 32, 3);
  EXPECT_LT(growth, 48) << "linear work grows about 16 times, quadratic 256";
  make_and_delete(platform::kMaxKeyDepth);
}

// The roll-back puts an earlier install's root back as it was: every value with its type and bytes,
// every subkey. A root too large to copy, or a user's hive whose keys lead back to the root, gives
// an incomplete copy, which is never put back: the key stays as it stands.
TEST(RegistryTest, ATreeCopyPutsTheKeyBackOrLeavesIt) {
  SetRaw(HKEY_CURRENT_USER, kRoot, L"Raw", REG_BINARY, std::string("\0\x01\xff", 3));
  ASSERT_TRUE(RegSetString(HKEY_CURRENT_USER, kRoot + L"\\Env\\Values", L"LastLnk", L"name"));
  ASSERT_TRUE(RegSetQword(HKEY_CURRENT_USER, kRoot, L"Count", 7));
  const RegTreeCopy copy = RegCopyTree(HKEY_CURRENT_USER, kRoot);
  ASSERT_TRUE(copy.existed && copy.complete);
  ASSERT_TRUE(RegSetQword(HKEY_CURRENT_USER, kRoot, L"Count", 8));
  ASSERT_TRUE(RegSetQword(HKEY_CURRENT_USER, kRoot + L"\\Mark", L"New", 1));
  ASSERT_TRUE(RegDeleteKeyTree(HKEY_CURRENT_USER, kRoot + L"\\Env"));
  EXPECT_TRUE(RegPutBackTree(HKEY_CURRENT_USER, kRoot, copy));
  EXPECT_EQ(RegGetQword(HKEY_CURRENT_USER, kRoot, L"Count", 0), 7u);
  EXPECT_EQ(RegGetString(HKEY_CURRENT_USER, kRoot + L"\\Env\\Values", L"LastLnk", L""), L"name");
  EXPECT_FALSE(RegHasValue(HKEY_CURRENT_USER, kRoot + L"\\Mark", L"New"));
  const RegTreeCopy again = RegCopyTree(HKEY_CURRENT_USER, kRoot);
  ASSERT_EQ(again.tree.values.size(), 2u);
  EXPECT_EQ(again.tree.values[0].type == REG_BINARY ? again.tree.values[0].data : again.tree.values[1].data,
            std::string("\0\x01\xff", 3));

  // A key that was not there goes.
  EXPECT_FALSE(RegCopyTree(HKEY_CURRENT_USER, L"Software\\Absent").existed);
  EXPECT_TRUE(RegPutBackTree(HKEY_CURRENT_USER, kRoot, RegTreeCopy{}));
  EXPECT_FALSE(RegHasValue(HKEY_CURRENT_USER, kRoot, L"Count"));

  // More than 4 MiB of data.
  SetRaw(HKEY_CURRENT_USER, kRoot, L"A", REG_BINARY, std::string((2 << 20) + 1, 'a'));
  SetRaw(HKEY_CURRENT_USER, kRoot, L"B", REG_BINARY, std::string((2 << 20) + 1, 'b'));
  const RegTreeCopy large = RegCopyTree(HKEY_CURRENT_USER, kRoot);
  EXPECT_TRUE(large.existed);
  EXPECT_FALSE(large.complete);
  EXPECT_FALSE(RegPutBackTree(HKEY_CURRENT_USER, kRoot, large));
  EXPECT_TRUE(RegHasValue(HKEY_CURRENT_USER, kRoot, L"B"));

  ASSERT_TRUE(RegSetQword(HKEY_CURRENT_USER, L"Software\\Loop\\Inner", L"V", 1));
  {
    SQLite::Database hive((UserHiveFolder() / "HKCU.db").string(), SQLite::OPEN_READWRITE, 10000);
    hive.exec("UPDATE keys SET id = 0 WHERE fold = 'LOOP'");
  }
  EXPECT_FALSE(RegCopyTree(HKEY_CURRENT_USER, L"Software\\Loop").complete);
}

TEST(RegistryTest, ReplacingATreeIsAllOrNothing) {
  ASSERT_TRUE(RegSetQword(HKEY_LOCAL_MACHINE, kRoot, L"Kept", 1));
  ASSERT_TRUE(RegSetQword(HKEY_LOCAL_MACHINE, kRoot + L"\\Old", L"V", 2));
  platform::RegTree tree;
  tree.values.push_back({L"Version", REG_SZ, "1\0\0\0"s});
  tree.keys.push_back({L"Env", {}});
  tree.keys.back().tree.keys.push_back({L"Values", {{{L"LastLnk", REG_SZ, "n\0\0\0"s}}, {}}});
  struct Row {
    const char* what;
    std::size_t values;         // values added to the tree
    std::size_t value_bytes;    // bytes of each
    const wchar_t* fault;       // an injected fault of the call, or none
    long status;
  };
  const Row rows[] = {
      {"within the bounds", 0, 0, nullptr, kErrorSuccess},
      {"more keys and values than one call takes", platform::kMaxReplacedEntries, 0, nullptr, kErrorInvalidParameter},
      {"more data than one call takes", 2, (2 << 20) + 1, nullptr, kErrorInvalidParameter},
      {"the hive refuses the write", 0, 0, L"Corvane\\Kestrun", kErrorAccessDenied},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    platform::RegTree given = tree;
    for (std::size_t i = 0; i < row.values; ++i) {
      given.values.push_back({L"V" + std::to_wstring(i), REG_BINARY, std::string(row.value_bytes, 'x')});
    }
    if (row.fault) platform::testing::InjectRegistryFault({"replace_tree", row.fault, kErrorAccessDenied});
    const RegTreeCopy before = RegCopyTree(HKEY_LOCAL_MACHINE, kRoot);
    EXPECT_EQ(platform::RegReplaceTreeW(HKEY_LOCAL_MACHINE, kRoot.c_str(), &given), row.status);
    platform::testing::ClearRegistryFaults();
    const RegTreeCopy after = RegCopyTree(HKEY_LOCAL_MACHINE, kRoot);
    if (row.status != kErrorSuccess) {
      // Nothing of the call is seen: the key is as it was.
      EXPECT_EQ(after.tree.values.size(), before.tree.values.size());
      EXPECT_EQ(RegGetQword(HKEY_LOCAL_MACHINE, kRoot, L"Kept", 0), 1u);
      EXPECT_EQ(RegGetQword(HKEY_LOCAL_MACHINE, kRoot + L"\\Old", L"V", 0), 2u);
      continue;
    }
    // Exactly the tree: what the key held before is gone.
    EXPECT_FALSE(RegHasValue(HKEY_LOCAL_MACHINE, kRoot, L"Kept"));
    EXPECT_FALSE(RegHasValue(HKEY_LOCAL_MACHINE, kRoot + L"\\Old", L"V"));
    EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, kRoot, L"Version", L""), L"1");
    EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, kRoot + L"\\Env\\Values", L"LastLnk", L""), L"n");
    ASSERT_TRUE(RegSetQword(HKEY_LOCAL_MACHINE, kRoot, L"Kept", 1));
    ASSERT_TRUE(RegSetQword(HKEY_LOCAL_MACHINE, kRoot + L"\\Old", L"V", 2));
  }
  // No tree: the key goes with everything below it; an empty path would be the whole hive.
  EXPECT_EQ(platform::RegReplaceTreeW(HKEY_LOCAL_MACHINE, kRoot.c_str(), nullptr), kErrorSuccess);
  EXPECT_FALSE(RegHasValue(HKEY_LOCAL_MACHINE, kRoot, L"Kept"));
  EXPECT_EQ(platform::RegReplaceTreeW(HKEY_LOCAL_MACHINE, L"", nullptr), kErrorInvalidParameter);
}

TEST(RegistryTest, InjectedFailuresReachTheHelpers) {
  ASSERT_TRUE(RegSetQword(HKEY_LOCAL_MACHINE, kRoot, L"V", 5));
  platform::testing::InjectRegistryFault({"set", L"Corvane\\Kestrun", kErrorAccessDenied});
  EXPECT_FALSE(RegSetQword(HKEY_LOCAL_MACHINE, kRoot, L"V", 6));
  EXPECT_EQ(RegGetQword(HKEY_LOCAL_MACHINE, kRoot, L"V", 0), 5u);
  platform::testing::ClearRegistryFaults();
  platform::testing::InjectRegistryFault({"open", L"HKLM\\SOFTWARE\\Corvane", kErrorAccessDenied});
  EXPECT_EQ(RegGetQword(HKEY_LOCAL_MACHINE, kRoot, L"V", 0), 0u);
  // Writes fall back to creating the key, which still succeeds.
  EXPECT_TRUE(RegSetQword(HKEY_LOCAL_MACHINE, kRoot, L"V", 7));
  platform::testing::ClearRegistryFaults();
  // The tree goes in one call on its root.
  platform::testing::InjectRegistryFault({"delete_key", L"Corvane\\Kestrun", kErrorAccessDenied});
  ASSERT_TRUE(RegSetQword(HKEY_LOCAL_MACHINE, kRoot + L"\\Child", L"V", 1));
  EXPECT_FALSE(RegDeleteKeyTree(HKEY_LOCAL_MACHINE, kRoot));
  platform::testing::ClearRegistryFaults();
  EXPECT_TRUE(RegDeleteKeyTree(HKEY_LOCAL_MACHINE, kRoot));
}

TEST(RegistryTest, ClassesRootMergesUserOverMachine) {
  ASSERT_TRUE(RegSetString(HKEY_LOCAL_MACHINE, L"Software\\Classes\\kestrun", L"", L"machine"));
  EXPECT_EQ(RegGetString(HKEY_CLASSES_ROOT, L"kestrun", L"", L"-"), L"machine");
  ASSERT_TRUE(RegSetString(HKEY_CURRENT_USER, L"Software\\Classes\\kestrun", L"", L"user"));
  EXPECT_EQ(RegGetString(HKEY_CLASSES_ROOT, L"kestrun", L"", L"-"), L"user");
  ASSERT_TRUE(RegSetString(HKEY_CLASSES_ROOT, L".apk", L"", L"Kestrun.apk"));
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.apk", L"", L"-"), L"Kestrun.apk");
}

TEST(RegistryTest, ReadingThroughClassesRootCreatesNothing) {
  // What earlier tests of the process wrote through the classes root.
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Classes");
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Classes");
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"kestrun", 0, KEY_READ, &key), kErrorFileNotFound);
  EXPECT_EQ(RegGetString(HKEY_CLASSES_ROOT, L".apk", L"", L"-"), L"-");
  wchar_t name[64];
  DWORD name_chars = 64;
  EXPECT_EQ(RegEnumKeyExW(HKEY_CLASSES_ROOT, 0, name, &name_chars), kErrorNoMoreItems);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Classes", 0, KEY_READ, &key), kErrorFileNotFound);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Classes", 0, KEY_READ, &key), kErrorFileNotFound);
  // Only a write makes the machine's Software\Classes.
  ASSERT_TRUE(RegSetString(HKEY_CLASSES_ROOT, L"kestrun", L"", L"URL:kestrun"));
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\kestrun", 0, KEY_READ, &key), kErrorSuccess);
  RegCloseKey(key);
}

// Only an elevated process writes HKLM; a non-elevated one reads it and writes its own HKCU.
TEST(RegistryTest, NonElevatedWritersOfTheMachineHiveGetAccessDenied) {
  ASSERT_TRUE(RegSetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvane\\Kestrun", L"Version", L"5.1.2.3"));
  testsupport::UseSettings({{"processes", {{"elevated", false}}}});
  const std::wstring root = L"SOFTWARE\\Corvane\\Kestrun";
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, root, L"Version", L"-"), L"5.1.2.3");
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (root + L"\\New").c_str(), 0, KEY_WRITE, &key, nullptr), kErrorAccessDenied);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, root.c_str(), 0, KEY_SET_VALUE, &key), kErrorAccessDenied);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, root.c_str(), 0, KEY_READ, &key), kErrorSuccess);
  RegCloseKey(key);
  EXPECT_EQ(RegDeleteValueW(HKEY_LOCAL_MACHINE, L"Version"), kErrorAccessDenied);
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, root.c_str()), kErrorAccessDenied);
  EXPECT_FALSE(RegSetString(HKEY_LOCAL_MACHINE, root, L"Version", L"6.0.0.0"));
  EXPECT_FALSE(RegSetString(HKEY_CLASSES_ROOT, L".apk", L"", L"Kestrun.apk"));  // lands in HKLM
  EXPECT_TRUE(RegSetString(HKEY_CURRENT_USER, root, L"Version", L"6.0.0.0"));
  testsupport::UseSettings(nlohmann::json::object());
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, root, L"Version", L"-"), L"5.1.2.3");
}

TEST(RegistryTest, TwoProcessesWriteTheSameKeyAtOnce) {
  constexpr int kWrites = 200;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kWrites; ++i) {
        ok &= RegSetQword(HKEY_LOCAL_MACHINE, kRoot + L"\\Shared", L"P" + std::to_wstring(p) + L"_" + std::to_wstring(i),
                          static_cast<std::uint64_t>(i));
        ok &= RegSetQword(HKEY_LOCAL_MACHINE, kRoot + L"\\Shared", L"Last", static_cast<std::uint64_t>(p));
      }
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kWrites; ++i) {
      ASSERT_EQ(RegGetQword(HKEY_LOCAL_MACHINE, kRoot + L"\\Shared", L"P" + std::to_wstring(p) + L"_" + std::to_wstring(i),
                            999),
                static_cast<std::uint64_t>(i));
    }
  }
  EXPECT_LT(RegGetQword(HKEY_LOCAL_MACHINE, kRoot + L"\\Shared", L"Last", 9), 2u);
}

}  // namespace
}  // namespace base

namespace base {
namespace {

namespace fs = std::filesystem;
using namespace platform;
using namespace std::string_literals;

const std::wstring kPlanted = L"Software\\Planted";
// Set aside at once, its check bounded: 250,000 schema rows took some 0.02 s, a sound hive of 64.7 MB
// 1.8 s (its pages walked once), an empty hive's open 0.002 s; parsing the rows alone costs a minute.
constexpr double kCostRatioBound = 4000;

bool TriggerKeyExists() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"ByTrigger", 0, KEY_READ, &key) != kErrorSuccess) return false;
  RegCloseKey(key);
  return true;
}

// Root's side, in a process of its own: the hive is set aside when opened, and the run goes on with
// an empty one whose values read back as written.
bool OpenAsRoot() {
  const std::string notice = CheckUserHive();
  std::cout << "notice: " << notice << "\n";
  if (notice.find("set aside as HKCU.db.corrupt-") == std::string::npos) return false;
  if (!RegSetQword(HKEY_CURRENT_USER, kPlanted, L"Version", 7)) return false;
  return RegGetQword(HKEY_CURRENT_USER, kPlanted, L"Version", 0) == 7 &&
         RegGetQword(HKEY_CURRENT_USER, kPlanted, L"Alpha", 1) == 1 && !TriggerKeyExists();
}

const testsupport::ChildBody kPlantHive("plant-hive", [](const std::vector<std::string>& args) {
  return !args.empty() && platform::testing::PlantHive(args[0]);
});
const testsupport::ChildBody kOpenAsRoot("open-hive-as-root", [](const std::vector<std::string>&) { return OpenAsRoot(); });

// Root's open of the hive, in a process of its own, timed in this thread's CPU time: the seconds and
// the notice go to the file args[0]. Then two calls, which find the hive as the open left it.
const testsupport::ChildBody kTimedOpen("timed-hive-open", [](const std::vector<std::string>& args) {
  const double started = testsupport::ThreadCpuSeconds();
  const std::string notice = CheckUserHive();
  const double took = testsupport::ThreadCpuSeconds() - started;
  std::ofstream(args.at(0)) << took << "\n" << notice << "\n";
  return RegSetQword(HKEY_CURRENT_USER, kPlanted, L"Version", 7) && RegGetQword(HKEY_CURRENT_USER, kPlanted, L"Version", 0) == 7;
});

// Root's open of a hive another process holds a write lease on: it fails at once, not after the
// kernel's time to break the lease.
const testsupport::ChildBody kOpenLeasedHive("open-leased-hive", [](const std::vector<std::string>&) {
  const std::string notice = CheckUserHive();
  std::cout << "notice: " << notice << "\n";
  return notice.find("is leased by another process") != std::string::npos &&
         RegGetQword(HKEY_CURRENT_USER, kPlanted, L"Version", 9) == 9;
});

// Another process takes the hive's write lock and keeps it. A write waits for it no longer than its
// bound and fails; one a stop interrupts ends at once. Both in CPU-free wall time compared with each
// other, in this process of its own.
const testsupport::ChildBody kWriteUnderAHeldLock("write-under-a-held-lock", [](const std::vector<std::string>&) {
  if (!RegSetQword(HKEY_CURRENT_USER, kPlanted, L"Version", 1)) return false;
  int ready[2];
  if (pipe(ready) != 0) return false;
  const pid_t holder = fork();
  if (holder == 0) {
    SQLite::Database hive((UserHiveFolder() / "HKCU.db").string(), SQLite::OPEN_READWRITE);
    hive.exec("BEGIN IMMEDIATE");
    if (write(ready[1], "x", 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c;
  if (read(ready[0], &c, 1) != 1) return false;
  using Clock = std::chrono::steady_clock;
  const auto first = Clock::now();
  const bool bounded_failed = !RegSetQword(HKEY_CURRENT_USER, kPlanted, L"Version", 2);
  const auto bound = Clock::now() - first;
  std::atomic<bool> stopped_failed{false};
  Clock::time_point stop_at{}, ended_at{};
  std::thread writer([&] {
    stopped_failed = !RegSetQword(HKEY_CURRENT_USER, kPlanted, L"Version", 3);
    ended_at = Clock::now();
  });
  std::this_thread::sleep_for(bound / 4);
  stop_at = Clock::now();
  InterruptSqliteCalls();
  writer.join();
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  std::cout << "bounded wait " << std::chrono::duration<double>(bound).count() << " s, stopped one "
            << std::chrono::duration<double>(ended_at - stop_at).count() << " s after the stop\n";
  // The bound is the hive's (2 s); generous: a wait without one would not end at all.
  return bounded_failed && bound < std::chrono::seconds(60) && stopped_failed && ended_at - stop_at < bound / 4 &&
         RegSetQword(HKEY_CURRENT_USER, kPlanted, L"Version", 4);
});

// The layer connection of another process that has the hive open already sees a change to it.
const testsupport::ChildBody kChangedUnderAnOpenHive("changed-under-an-open-hive", [](const std::vector<std::string>&) {
  if (!RegSetQword(HKEY_CURRENT_USER, kPlanted, L"Version", 2) || !platform::testing::PlantHive("trigger")) return false;
  const bool refused = !RegSetQword(HKEY_CURRENT_USER, kPlanted, L"Version", 3) &&
                       RegGetQword(HKEY_CURRENT_USER, kPlanted, L"Version", 9) == 9;
  SQLite::Database hive((UserHiveFolder() / "HKCU.db").string(), SQLite::OPEN_READONLY, 10000);
  return refused && hive.execAndGet("SELECT count(*) FROM keys WHERE fold = 'BYTRIGGER'").getInt() == 0;
});

// Each run on a sandbox root of its own: this process's own hive connection stays out of it.
class UserHiveTest : public ::testing::Test {
 protected:
  void SetUp() override { own_root_ = std::getenv("KESTRUN_ROOT"); }
  void TearDown() override { setenv("KESTRUN_ROOT", own_root_.c_str(), 1); }
  // A new root for the children to come; the user's hive folder in it.
  fs::path UseNewRoot() {
    setenv("KESTRUN_ROOT", (testsupport::MakeTempDir("user-hive") / "root").c_str(), 1);
    return UserHiveFolder();
  }

  std::string own_root_;
};

// Whatever the user made of its hive, root opens it set aside, untouched, and goes on with a new one:
// no trigger of the user's runs, and a value reads back as written.
TEST_F(UserHiveTest, AHiveNotTheLayersOwnIsSetAsideUntouchedWhenOpened) {
  for (const std::string what : {"trigger", "view", "index", "garbage"}) {
    SCOPED_TRACE(what);
    const fs::path folder = UseNewRoot();
    ASSERT_TRUE(testsupport::RunChildBody(false, kPlantHive, {what}, 60000));
    const std::string planted = platform::testing::ReadFileText(folder / "HKCU.db");
    ASSERT_FALSE(planted.empty());
    EXPECT_TRUE(testsupport::RunChildBody(false, kOpenAsRoot, {}, 30000));
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("HKCU.db.corrupt-", 0) != 0 || name.find('-', 16) != std::string::npos) continue;
      ++aside;
      EXPECT_TRUE(platform::testing::ReadFileText(entry.path()) == planted) << "the hive set aside was changed";
    }
    EXPECT_EQ(aside, 1);
  }
}

// A hive whose whole check would cost far more than a hive's open (a schema of many rows, which
// SQLite parses at a cost that grows with the square of their number; a sound hive near the size
// bound, whose integrity check outlasts a call's budget) is set aside at a cost of the order of an
// empty hive's open, once: the calls after it use the new hive.
TEST_F(UserHiveTest, AHiveTooCostlyToCheckIsSetAsideOnceAtTheCostOfAnOpen) {
  const fs::path figures = testsupport::MakeTempDir("hive-open-cost") / "open.txt";
  const auto timed_open = [&](const std::string& what, std::string& notice) {
    const fs::path folder = UseNewRoot();
    EXPECT_TRUE(testsupport::RunChildBody(false, kPlantHive, {what}, 120000));
    EXPECT_TRUE(testsupport::RunChildBody(false, kTimedOpen, {figures.string()}, 120000));
    std::ifstream in(figures);
    double seconds = -1;
    in >> seconds;
    in.ignore();
    std::getline(in, notice);
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      aside += name.rfind("HKCU.db.corrupt-", 0) == 0 && name.find('-', 16) == std::string::npos;
    }
    EXPECT_EQ(aside, what == "plain" ? 0 : 1) << what;
    return seconds;
  };
  double plain = 1e9;
  for (int i = 0; i < 3; ++i) {
    std::string notice;
    plain = std::min(plain, timed_open("plain", notice));
    EXPECT_EQ(notice, "");
  }
  for (const std::string what : {"schema-rows", "large"}) {
    SCOPED_TRACE(what);
    std::string notice;
    const double seconds = timed_open(what, notice);
    EXPECT_NE(notice.find("set aside as HKCU.db.corrupt-"), std::string::npos) << notice;
    std::cout << what << ": " << seconds << " s of CPU, an empty hive's open " << plain << " s\n";
    EXPECT_LT(seconds, kCostRatioBound * std::max(plain, 1e-3));
  }
}

TEST_F(UserHiveTest, AHiveLeasedByAnotherProcessFailsItsOpenAtOnce) {
  const fs::path folder = UseNewRoot();
  ASSERT_TRUE(testsupport::RunChildBody(false, kPlantHive, {"plain"}, 60000));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    // Deaf to the kernel's notice that the lease is wanted: it lasts until the kernel breaks it.
    signal(SIGIO, SIG_IGN);
    const int fd = open((folder / "HKCU.db").c_str(), O_RDONLY);
    const char answer = fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
    if (write(ready[1], &answer, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  close(ready[0]);
  close(ready[1]);
  ASSERT_EQ(answer, 'y');
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(testsupport::RunChildBody(false, kOpenLeasedHive, {}, 120000));
  // Generous: the kernel breaks a lease only after /proc/sys/fs/lease-break-time (45 s).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
}

TEST_F(UserHiveTest, AWriteLockAnotherProcessKeepsCostsABoundedWaitThatAStopEnds) {
  UseNewRoot();
  EXPECT_TRUE(testsupport::RunChildBody(false, kWriteUnderAHeldLock, {}, 120000));
}

// A hive changed by another connection is checked again before the next call, which fails.
TEST_F(UserHiveTest, AHiveChangedUnderAnOpenConnectionFailsItsCalls) {
  UseNewRoot();
  EXPECT_TRUE(testsupport::RunChildBody(false, kChangedUnderAnOpenHive, {}, 30000));
}

}  // namespace
}  // namespace base
