// Typed registry access used throughout the installer: 64-bit numbers as REG_QWORD, texts as
// REG_SZ. Reads fall back to the caller's default; writes create the key when it is missing.
// Nothing here throws or logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/registry.h"

namespace base {

using platform::HKEY;
using platform::HKEY_CLASSES_ROOT;
using platform::HKEY_CURRENT_USER;
using platform::HKEY_LOCAL_MACHINE;

// The stored number when the value is a REG_QWORD of 8 bytes, else `default_value`.
std::uint64_t RegGetQword(HKEY root, std::wstring_view key_path, std::wstring_view value_name,
                          std::uint64_t default_value);
bool RegSetQword(HKEY root, std::wstring_view key_path, std::wstring_view value_name, std::uint64_t value);

// The REG_SZ or REG_EXPAND_SZ text (not expanded), or `default_value` when absent, of another type
// or not NUL-terminated.
std::wstring RegGetString(HKEY root, std::wstring_view key_path, std::wstring_view value_name,
                          std::wstring_view default_value);
// Writes REG_SZ with its terminating NUL. An empty name with an empty text only makes sure the key
// exists; an absent text (nullopt) is a failure.
bool RegSetString(HKEY root, std::wstring_view key_path, std::wstring_view value_name,
                  std::optional<std::wstring_view> value);

// Held while a key of `root` is open. A service impersonates the console's user for HKCU here;
// the installer runs in the user's session, so its HKCU is already that user's and the guard does
// nothing.
class ConsoleUserImpersonation {
 public:
  explicit ConsoleUserImpersonation(HKEY) {}
  ConsoleUserImpersonation(const ConsoleUserImpersonation&) = delete;
  ConsoleUserImpersonation& operator=(const ConsoleUserImpersonation&) = delete;
};
inline ConsoleUserImpersonation BeginConsoleUserImpersonation(HKEY root) { return ConsoleUserImpersonation(root); }

// The hive to read a value the product keeps per user from, when the value decides what this process
// does (a host, a version, whether the product is installed): HKEY_CURRENT_USER, but
// HKEY_LOCAL_MACHINE for a process with root's rights, which never acts on what the user's account
// can write. Writes still go to both hives.
HKEY DecidingUserHive();

bool RegHasQwordHklm(std::wstring_view key_path, std::wstring_view value_name);
// Whether the value exists, of any type and content.
bool RegHasValue(HKEY root, std::wstring_view key_path, std::wstring_view value_name);
// Removes values under HKEY_CURRENT_USER; true when every one is gone (a missing key counts).
bool RegRemoveValue(std::wstring_view key_path, const std::vector<std::wstring>& value_names);
// Removes a key with all its subkeys in one call (platform::RegDeleteTreeW); true when it is gone.
// An empty path fails.
bool RegDeleteKeyTree(HKEY root, std::wstring_view key_path);

// A key as it stood, with its values and subkeys, to be put back after a roll-back.
using RegTree = platform::RegTree;
struct RegTreeCopy {
  bool existed = false;
  // False when the key held more than the copy keeps (platform::RegTreeBudget: 4,096 keys and
  // values, 4 MiB of data, 64 levels) or could not be read whole: such a copy is never put back.
  bool complete = true;
  RegTree tree;
};
RegTreeCopy RegCopyTree(HKEY root, std::wstring_view key_path);
// Makes the key what the copy holds, in one transaction of the hive (platform::RegReplaceTreeW):
// whatever ends the process meanwhile, the key is as it was or as the copy holds it. An incomplete
// copy leaves the key as it is. True when the key is as the copy holds it.
bool RegPutBackTree(HKEY root, std::wstring_view key_path, const RegTreeCopy& copy);

}  // namespace base
