// What an install leaves on the machine, to compare a run with a clean install.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "platform/registry.h"
#include "platform/sandbox.h"
#include "platform/text.h"

namespace installer::testing {

namespace fs = std::filesystem;

// Every registry value ("HKLM\\key\\name" to its type and data), the shortcuts (paths below the
// drives' folder), the rows of the task-state databases (package name to state) and the fixture
// setup programs that ran ("KestrunStore-Setup.exe").
struct InstallTraces {
  // Keys are the hive name, key path and value name joined by backslashes, so two runs compare by
  // plain map equality.
  std::map<std::string, std::string> registry;
  std::set<std::string> shortcuts;
  // Holds rows from every install_states.db under the drives folder; a package named in two
  // databases keeps the row read last.
  std::map<std::string, std::string> task_states;
  std::set<std::string> setups;
};

// String types are decoded from UTF-16LE, dropping an odd trailing byte, and cut at the first NUL,
// so a value stored with or without its terminator reads the same. Only an 8-byte QWORD prints as
// decimal; anything else becomes "type N:" plus lowercase hex, e.g. bytes 01 ff give "type
// N:01ff".
inline std::string DescribeValue(platform::DWORD type, const platform::BYTE* data, platform::DWORD size) {
  if (type == platform::REG_SZ || type == platform::REG_EXPAND_SZ) {
    std::wstring text = platform::Utf16LeBytesToWide(std::string(reinterpret_cast<const char*>(data), size & ~1u));
    return "sz:" + platform::NarrowUtf8(text.substr(0, text.find(L'\0')));
  }
  if (type == platform::REG_QWORD && size == 8) {
    std::uint64_t number = 0;
    std::memcpy(&number, data, 8);
    return "qword:" + std::to_string(number);
  }
  std::string hex = fmt::format("type {}:", type);
  for (platform::DWORD i = 0; i < size; ++i) hex += fmt::format("{:02x}", data[i]);
  return hex;
}

// Walks depth-first. An empty path stands for the hive itself, which is neither opened nor closed.
// A key that fails to open is skipped along with its whole subtree.
inline void CollectKey(platform::HKEY hive, const std::string& hive_name, const std::wstring& path,
                std::map<std::string, std::string>& values) {
  platform::HKEY key = hive;
  if (!path.empty() && platform::RegOpenKeyExW(hive, path.c_str(), 0, platform::KEY_READ, &key) != 0) return;
  const std::string prefix = hive_name + "\\" + platform::NarrowUtf8(path) + "\\";
  std::vector<platform::BYTE> data(1 << 20);
  for (platform::DWORD i = 0;; ++i) {
    wchar_t name[16384];
    platform::DWORD chars = 16384;
    platform::DWORD type = 0;
    // Reset every round, because the call overwrites it with the value's length.
    auto size = static_cast<platform::DWORD>(data.size());
    if (platform::RegEnumValueW(key, i, name, &chars, &type, data.data(), &size) != 0) break;
    values[prefix + platform::NarrowUtf8(name)] = DescribeValue(type, data.data(), size);
  }
  // Child names are gathered and the key is closed before recursing, so only one opened key is
  // held at a time.
  std::vector<std::wstring> children;
  for (platform::DWORD i = 0;; ++i) {
    wchar_t name[260];
    platform::DWORD chars = 260;
    if (platform::RegEnumKeyExW(key, i, name, &chars) != 0) break;
    children.emplace_back(name);
  }
  if (key != hive) platform::RegCloseKey(key);
  for (const auto& child : children) CollectKey(hive, hive_name, path.empty() ? child : path + L"\\" + child, values);
}

// The traces of the install in the sandbox KESTRUN_ROOT names now.
inline InstallTraces Traces() {
  InstallTraces traces;
  // Both hives go into one map; the "HKLM"/"HKCU" prefix keeps their keys apart.
  CollectKey(platform::HKEY_LOCAL_MACHINE, "HKLM", L"", traces.registry);
  CollectKey(platform::HKEY_CURRENT_USER, "HKCU", L"", traces.registry);
  const fs::path drives = platform::SandboxRoot() / "drives";
  // Without an error code this walk throws when the drives folder is missing. The records walk
  // below takes one, so a missing folder there just yields no setups.
  for (const auto& entry : fs::recursive_directory_iterator(drives)) {
    if (entry.path().extension() == ".lnk") traces.shortcuts.insert(fs::relative(entry.path(), drives).string());
    if (entry.path().filename() != "install_states.db") continue;
    SQLite::Database db(entry.path().string(), SQLite::OPEN_READONLY);
    SQLite::Statement rows(db, "SELECT package_name, install_state FROM install_states");
    while (rows.executeStep()) traces.task_states[rows.getColumn(0).getString()] = rows.getColumn(1).getString();
  }
  const fs::path records = platform::SandboxRoot() / "fixture-records";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(records, ec)) {
    const std::string name = entry.path().filename().string();
    // Strips ".jsonl" (6 characters): "KestrunStore-Setup.exe.jsonl" becomes
    // "KestrunStore-Setup.exe".
    if (name.ends_with("-Setup.exe.jsonl")) traces.setups.insert(name.substr(0, name.size() - 6));
  }
  return traces;
}

}  // namespace installer::testing
