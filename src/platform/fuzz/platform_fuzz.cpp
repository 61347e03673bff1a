// libFuzzer target for the layer's readers of files another account or a test may have written, the
// first byte picking one: 'm' the machine profile, 'f' the firewall's JSON store, 'v' the services'
// JSON store, 's' the settings JSON, 'd' a desktop entry (a shortcut), 'l' a command line split into
// arguments, 'r' the user's registry hive. The machine profile is read from memory, as the layer
// reads the file's text; each other file reader reads its real file, written into a sandbox root of
// the target's own (a plain write, without the layer's replace and sync: the reading is under test).
// The hive is a whole database file that the user's account left in its hive folder: it is copied
// in over a connection of the target's own (SQLite's backup), so that the layer's open connection
// reads it as another process's commit, and the hive is then walked and changed.
#include <sqlite3.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>


#include "platform/com.h"
#include "platform/files.h"
#include "platform/firewall.h"
#include "platform/fuzz/fuzz_sandbox.h"
#include "platform/machine_profile.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/sandbox.h"
#include "platform/services.h"
#include "platform/settings.h"
#include "platform/shell.h"
#include "platform/text.h"

namespace {

using platform::HKEY;

constexpr const wchar_t* kShortcut = L"C:\\fuzz\\entry.lnk";

using platform::fuzz::OwnRoot;

void Check(bool condition) {
  if (!condition) abort();
}

// A new file each time: truncating one that holds data makes ext4 flush it to disk on close, which
// took most of the time of each input.
void Write(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::remove(path);
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  Check(static_cast<bool>(out));
}

void Firewall() {
  const auto rules = platform::FirewallRules::Open();
  if (!rules) return;
  // Each call reads the store again: one read of a rule covers the readers of its fields.
  if (const auto rule = rules->Item(L"Kestrun")) rule->GetApplicationName();
}

void Settings() {
  platform::ReloadSettingsForTesting();
  platform::PlatformSettings();
}

void Shortcut() {
  std::optional<platform::ShellLink> link;
  Check(platform::ShellLink::Create(link) == platform::S_OK && link.has_value());
  if (link->Load(kShortcut, 0) != platform::S_OK) return;
  std::wstring target;
  link->GetPath(target, 260, 0);
}

// The target's own connection to the user's hive, made before the layer opens it, with pages of 512
// bytes: a hive file of a few keys then fits in an input.
sqlite3*& HiveWriter() {
  static sqlite3* writer = nullptr;
  return writer;
}

void OpenHiveWriter() {
  platform::LayOutSandbox();
  const std::filesystem::path hive = platform::UserHiveFolder() / "HKCU.db";
  Check(sqlite3_open_v2(hive.c_str(), &HiveWriter(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
        SQLITE_OK);
  Check(sqlite3_exec(HiveWriter(), "PRAGMA page_size=512; PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;",
                     nullptr, nullptr, nullptr) == SQLITE_OK);
  // The layer makes its tables in it.
  HKEY key = nullptr;
  Check(platform::RegCreateKeyExW(platform::HKEY_CURRENT_USER, L"Software", 0, platform::KEY_ALL_ACCESS, &key,
                                  nullptr) == platform::kErrorSuccess);
  platform::RegCloseKey(key);
}

// Whether the hive now holds the database `bytes` (false: not a database of the hive's page size).
bool ReplaceHive(std::string_view bytes) {
  sqlite3* image = nullptr;
  Check(sqlite3_open_v2(":memory:", &image, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> closing(image, sqlite3_close);
  auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(bytes.size() + 1));
  Check(copy != nullptr);
  std::memcpy(copy, bytes.data(), bytes.size());
  // A hive as the layer stores it is marked for write-ahead logging, which a database in memory
  // cannot read: marked for a rollback journal, its pages read the same.
  if (bytes.size() >= 20 && copy[18] == 2 && copy[19] == 2) copy[18] = copy[19] = 1;
  if (sqlite3_deserialize(image, "main", copy, static_cast<sqlite3_int64>(bytes.size()),
                          static_cast<sqlite3_int64>(bytes.size() + 1),
                          SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) != SQLITE_OK) {
    return false;
  }
  sqlite3_backup* backup = sqlite3_backup_init(HiveWriter(), "main", image, "main");
  if (!backup) return false;
  const int step = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  return step == SQLITE_DONE;
}

// Reads a key's values and then its subkeys depth first, as the installer's readers do, within a
// number of registry calls (each costs a statement or more).
void WalkKey(HKEY key, int& calls) {
  for (platform::DWORD i = 0; calls > 0; ++i) {
    wchar_t name[256];
    platform::DWORD name_chars = 256;
    platform::DWORD type = 0;
    platform::BYTE data[512];
    platform::DWORD data_size = sizeof data;
    calls -= 2;
    const auto status = platform::RegEnumValueW(key, i, name, &name_chars, &type, data, &data_size);
    if (status == platform::kErrorNoMoreItems) break;
    platform::DWORD query_size = 0;
    if (status == platform::kErrorSuccess) platform::RegQueryValueExW(key, name, &type, nullptr, &query_size);
  }
  for (platform::DWORD i = 0; calls > 0; ++i) {
    wchar_t name[256];
    platform::DWORD name_chars = 256;
    calls -= 2;
    const auto status = platform::RegEnumKeyExW(key, i, name, &name_chars);
    if (status == platform::kErrorNoMoreItems) break;
    HKEY child = nullptr;
    if (status != platform::kErrorSuccess ||
        platform::RegOpenKeyExW(key, name, 0, platform::KEY_READ, &child) != platform::kErrorSuccess) {
      continue;
    }
    WalkKey(child, calls);
    platform::RegCloseKey(child);
  }
}

void Registry(std::string_view bytes) {
  if (!ReplaceHive(bytes)) return;
  int calls = 12;
  WalkKey(platform::HKEY_CURRENT_USER, calls);
  HKEY classes = nullptr;
  if (platform::RegOpenKeyExW(platform::HKEY_CLASSES_ROOT, L"kestrun\\shell\\open\\command", 0, platform::KEY_READ,
                              &classes) == platform::kErrorSuccess) {
    calls = 2;
    WalkKey(classes, calls);
    platform::RegCloseKey(classes);
  }
  // A value that was set reads back as set, whatever else the hive holds.
  HKEY key = nullptr;
  if (platform::RegCreateKeyExW(platform::HKEY_CURRENT_USER, L"Software\\Corvane\\Kestrun", 0,
                                platform::KEY_ALL_ACCESS, &key, nullptr) == platform::kErrorSuccess) {
    const std::uint32_t version = 0x01020304;
    if (platform::RegSetValueExW(key, L"Version", platform::REG_DWORD, reinterpret_cast<const platform::BYTE*>(&version),
                                 sizeof version) == platform::kErrorSuccess) {
      std::uint32_t read = 0;
      platform::DWORD size = sizeof read;
      platform::DWORD type = 0;
      const auto status =
          platform::RegQueryValueExW(key, L"VERSION", &type, reinterpret_cast<platform::BYTE*>(&read), &size);
      Check(status != platform::kErrorSuccess || (type == platform::REG_DWORD && read == version));
    }
    platform::RegCloseKey(key);
  }
  platform::RegDeleteTreeW(platform::HKEY_CURRENT_USER, L"Software\\Corvane");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!platform::fuzz::MakeFuzzSandbox("/tmp/kestrun-fuzz-XXXXXX")) abort();
  Check(platform::CreateDirectories(L"C:\\fuzz"));
  // Nothing this target writes may land outside its own root.
  Check(platform::HostPath(kShortcut).string().starts_with(OwnRoot().string() + "/"));
  Check(platform::SandboxRoot().string().starts_with(OwnRoot().string()));
  Check(platform::CoInitializeEx(nullptr, 0) >= 0);
  OpenHiveWriter();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::filesystem::path root = platform::SandboxRoot();
  switch (data[0]) {
    case 'm': platform::ParseMachineProfile(bytes); break;
    case 'f': Write(root / "firewall.json", bytes), Firewall(); break;
    case 'v': {
      Write(root / "services.json", bytes);
      std::uint32_t error = 0;
      platform::OpenDevice(L"\\\\.\\KestrunDevice", error);
      break;
    }
    case 's': Write(OwnRoot() / "settings.json", bytes), Settings(); break;
    case 'd': Write(platform::HostPath(kShortcut), bytes), Shortcut(); break;
    case 'r': Registry(bytes); break;
    case 'l': platform::SplitCommandLine(platform::WidenUtf8(bytes)); break;
    default: break;
  }
  return 0;
}
