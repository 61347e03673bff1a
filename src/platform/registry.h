// The Windows registry of the sandboxed machine, in the shape of the Win32 registry calls.
// HKEY_LOCAL_MACHINE and each user's HKEY_CURRENT_USER are SQLite files under <root>/registry;
// HKEY_CLASSES_ROOT is the merged view of both hives' Software\Classes (the user's keys first).
// Key and value names compare without regard to ASCII case and keep the case they were created
// with; values are raw typed bytes (REG_SZ holds UTF-16LE, as on Windows). Every call works under
// its own short SQLite transaction, so several processes may use one hive at once. The user's hive
// is a file of the user's account: every connection to a hive runs with SQLite's defences on (no
// triggers, views or schema writes; only innocuous functions in the schema), each call's work in
// SQLite is bounded (a call past the bound fails with kErrorBadDb), and the hive is checked whole
// when opened and whenever another connection changed it; a call on a hive that fails the check
// fails with kErrorBadDb. A process running as root whose sandbox user is another account never
// opens the user's hive: its calls on it are made by a process of the user's (user_hive_broker.h),
// and fail with kErrorBadDb when that process fails or does not answer in time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32_error.h"

namespace platform {

using LSTATUS = long;
using DWORD = std::uint32_t;
using REGSAM = std::uint32_t;
using BYTE = std::uint8_t;
struct RegKey;
using HKEY = RegKey*;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(std::uintptr_t{0x80000000});
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(std::uintptr_t{0x80000001});
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(std::uintptr_t{0x80000002});


inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

LSTATUS RegOpenKeyExW(HKEY parent, const wchar_t* sub_key, DWORD options, REGSAM access, HKEY* result);
LSTATUS RegCreateKeyExW(HKEY parent, const wchar_t* sub_key, DWORD options, REGSAM access, HKEY* result,
                        DWORD* disposition);
LSTATUS RegCloseKey(HKEY key);
// As on Windows: with data null only the type and size are returned; a buffer too small gives
// kErrorMoreData with the needed size in *data_size.
LSTATUS RegQueryValueExW(HKEY key, const wchar_t* value_name, DWORD* type, BYTE* data, DWORD* data_size);
LSTATUS RegSetValueExW(HKEY key, const wchar_t* value_name, DWORD type, const BYTE* data, DWORD data_size);
LSTATUS RegDeleteValueW(HKEY key, const wchar_t* value_name);
// Deletes a key that has no subkeys (kErrorAccessDenied when it has some).
LSTATUS RegDeleteKeyW(HKEY parent, const wchar_t* sub_key);
// Deletes a key with everything below it in one call (for the user's hive of an elevated process,
// one call of its helper); an empty or null sub key is refused (it would be the whole parent).
LSTATUS RegDeleteTreeW(HKEY parent, const wchar_t* sub_key);
// Subkeys in name order without regard to case; *name_chars holds the buffer size in characters
// on entry and the name's length on success.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, wchar_t* name, DWORD* name_chars);
LSTATUS RegEnumValueW(HKEY key, DWORD index, wchar_t* name, DWORD* name_chars, DWORD* type, BYTE* data,
                      DWORD* data_size);

// A key's values and subkeys, whole.
struct RegTree {
  struct Value {
    std::wstring name;
    DWORD type = 0;
    std::string data;
  };
  struct Key;
  std::vector<Value> values;
  std::vector<Key> keys;
};
struct RegTree::Key {
  std::wstring name;
  RegTree tree;
};
// Windows' own limits, kept on every hive and in every answer of the user's hive helper: a key at
// most kMaxKeyDepth levels below its hive's root, a key name of 1 to 255 characters without a
// backslash, a value name of at most 16,383 characters. A value holds at most kMaxValueBytes.
inline constexpr std::size_t kMaxKeyDepth = 512;
inline constexpr std::size_t kMaxKeyNameChars = 255;
inline constexpr std::size_t kMaxValueNameChars = 16383;
inline constexpr std::size_t kMaxValueBytes = 16 << 20;
inline bool IsKeyName(std::wstring_view name) {
  return !name.empty() && name.size() <= kMaxKeyNameChars && name.find(L'\\') == std::wstring_view::npos;
}

// At most this many keys and values, bytes of data and levels in one RegReplaceTreeW, and in any
// walk of a tree (base::RegCopyTree).
inline constexpr std::size_t kMaxReplacedEntries = 4096;
inline constexpr std::size_t kMaxReplacedBytes = 4 << 20;
inline constexpr int kMaxReplacedDepth = 64;
// What a tree's walk has taken so far, against the bounds above.
struct RegTreeBudget {
  std::size_t entries = 0;
  std::size_t bytes = 0;
  // One more key or value with `data_bytes` of data; false once past a bound.
  bool Take(std::size_t data_bytes) {
    bytes += data_bytes;
    return ++entries <= kMaxReplacedEntries && bytes <= kMaxReplacedBytes;
  }
};
// Makes the key `sub_key` of `parent` hold exactly `tree` (its parents made as needed), or deletes
// it with everything below it when `tree` is null, in one transaction of the hive's store: whatever
// ends the process, the key is as before the call or as after it, never between. A tree over the
// bounds above is refused (kErrorInvalidParameter) and nothing changes; so is an empty sub key.
LSTATUS RegReplaceTreeW(HKEY parent, const wchar_t* sub_key, const RegTree* tree);

// Opens the user's hive now when it exists. A hive that is not the layer's own (another schema, a
// file larger than 64 MiB, one that fails SQLite's integrity check) is set aside in its folder as
// "HKCU.db.corrupt-<random>", untouched, and a new empty one is made at its name, as for a missing
// hive. What was set aside and why, as a line for the log; empty when nothing was.
std::string CheckUserHive();

// Why this thread's last failed write (a create, a set, a delete) failed, in words: the storage's own
// ("attempt to write a readonly database") or its code's ("access denied"); empty when none failed.
std::string RegistryWriteFailure();

// Closes this process's connections to every hive, so the next call opens its hive anew: for a
// fuzz target that opens a new hive file per input. No registry call may run meanwhile.
void CloseHivesForTesting();

}  // namespace platform
