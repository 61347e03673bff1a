/*
 * Typed registry reads and writes over the platform layer's Win32-style calls, plus copying a key
 * tree and putting it back. Every open key is held in a KeyHandle, so each early return closes it.
 * Reads open with kReadAccess and answer the caller's default, none or false on any failure;
 * writes go through OpenForWrite, which opens or creates the key first. RegCopyTree walks a key
 * recursively through CopyKey under one RegTreeBudget, and RegPutBackTree hands that copy to
 * platform::RegReplaceTreeW only when it is complete.
 */
#include "base/registry.h"

#include <cstring>

#include "platform/processes.h"
#include "platform/text.h"

namespace base {
using namespace platform;

namespace {

// Reads and the full-access open ask for the 64-bit registry view; the write and create masks do
// not.
constexpr REGSAM kReadAccess = KEY_READ | KEY_WOW64_64KEY;         // 0x20119
constexpr REGSAM kWriteAccess = KEY_WRITE;                        // 0x20006
constexpr REGSAM kCreateAccess = KEY_READ | KEY_WRITE;            // 0x2001F
constexpr REGSAM kAllAccess = KEY_ALL_ACCESS | KEY_WOW64_64KEY;   // 0xF013F

// Closes the key when it leaves scope.
class KeyHandle {
 public:
  KeyHandle() = default;
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  ~KeyHandle() {
    if (key_) RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// Open for writing, else create, else open once more (another process may have just created it).
bool OpenForWrite(HKEY root, const std::wstring& path, KeyHandle& key) {
  if (RegOpenKeyExW(root, path.c_str(), 0, kWriteAccess, key.out()) == kErrorSuccess) return true;
  DWORD disposition = 0;
  if (RegCreateKeyExW(root, path.c_str(), REG_OPTION_NON_VOLATILE, kCreateAccess, key.out(), &disposition) ==
      kErrorSuccess) {
    return true;
  }
  return RegOpenKeyExW(root, path.c_str(), 0, kWriteAccess, key.out()) == kErrorSuccess;
}

// Shared by RegGetQword and RegHasQwordHklm: none unless the key opens and the value is a
// REG_QWORD of exactly 8 bytes, so a REG_DWORD value is none, not a widened number.
std::optional<std::uint64_t> ReadQword(HKEY root, std::wstring_view key_path, std::wstring_view value_name) {
  KeyHandle key;
  if (RegOpenKeyExW(root, std::wstring(key_path).c_str(), 0, kReadAccess, key.out()) != kErrorSuccess) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  DWORD type = 0;
  DWORD size = sizeof value;
  if (RegQueryValueExW(key.get(), std::wstring(value_name).c_str(), &type, reinterpret_cast<BYTE*>(&value), &size) !=
          kErrorSuccess ||
      type != REG_QWORD || size != sizeof value) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::uint64_t RegGetQword(HKEY root, std::wstring_view key_path, std::wstring_view value_name,
                          std::uint64_t default_value) {
  return ReadQword(root, key_path, value_name).value_or(default_value);
}

bool RegSetQword(HKEY root, std::wstring_view key_path, std::wstring_view value_name, std::uint64_t value) {
  KeyHandle key;
  // A missing key is created, so the first write of a value also makes its key.
  if (!OpenForWrite(root, std::wstring(key_path), key)) return false;
  return RegSetValueExW(key.get(), std::wstring(value_name).c_str(), REG_QWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof value) == kErrorSuccess;
}

std::wstring RegGetString(HKEY root, std::wstring_view key_path, std::wstring_view value_name,
                          std::wstring_view default_value) {
  KeyHandle key;
  if (RegOpenKeyExW(root, std::wstring(key_path).c_str(), 0, kReadAccess, key.out()) != kErrorSuccess) {
    return std::wstring(default_value);
  }
  const std::wstring name(value_name);
  DWORD type = 0;
  DWORD size = 0;
  // The first query passes no buffer and only learns the type and byte size; fewer than 2 bytes
  // cannot hold even the terminating NUL.
  if (RegQueryValueExW(key.get(), name.c_str(), &type, nullptr, &size) != kErrorSuccess ||
      (type != REG_SZ && type != REG_EXPAND_SZ) || size < 2) {
    return std::wstring(default_value);
  }
  // An odd size is rounded down: 7 bytes give a 6-byte buffer, three UTF-16 units.
  std::string bytes(size & ~DWORD{1}, '\0');  // whole UTF-16 units
  DWORD got = static_cast<DWORD>(bytes.size());
  // The value is read a second time, so its type is checked again, and got becomes the bytes
  // actually written.
  if (RegQueryValueExW(key.get(), name.c_str(), &type, reinterpret_cast<BYTE*>(bytes.data()), &got) !=
          kErrorSuccess ||
      (type != REG_SZ && type != REG_EXPAND_SZ) || got % 2 != 0) {
    return std::wstring(default_value);
  }
  // A value read as zero bytes gives an empty text, not the default.
  if (got == 0) return {};
  bytes.resize(got);
  // The last UTF-16 unit must be NUL, else the default is returned.
  if (bytes[got - 2] != '\0' || bytes[got - 1] != '\0') return std::wstring(default_value);
  std::wstring text = Utf16LeBytesToWide(bytes);
  // Text after an embedded NUL is dropped: the units of "ab\0cd\0" give "ab".
  return text.substr(0, text.find(L'\0'));
}

bool RegSetString(HKEY root, std::wstring_view key_path, std::wstring_view value_name,
                  std::optional<std::wstring_view> value) {
  KeyHandle key;
  if (!OpenForWrite(root, std::wstring(key_path), key)) return false;
  if (value_name.empty() && value && value->empty()) return true;
  if (!value) return false;
  std::wstring_view text = *value;
  // Text from an embedded NUL on is cut, then one NUL unit (two zero bytes) is appended, so L"ab"
  // is stored as six bytes.
  text = text.substr(0, text.find(L'\0'));
  std::string bytes = WideToUtf16LeBytes(text);
  bytes.append(2, '\0');
  return RegSetValueExW(key.get(), std::wstring(value_name).c_str(), REG_SZ,
                        reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size())) == kErrorSuccess;
}

bool RegHasQwordHklm(std::wstring_view key_path, std::wstring_view value_name) {
  return ReadQword(HKEY_LOCAL_MACHINE, key_path, value_name).has_value();
}

HKEY DecidingUserHive() { return IsElevated() ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

bool RegHasValue(HKEY root, std::wstring_view key_path, std::wstring_view value_name) {
  KeyHandle key;
  if (RegOpenKeyExW(root, std::wstring(key_path).c_str(), 0, kReadAccess, key.out()) != kErrorSuccess) return false;
  DWORD type = 0;
  DWORD size = 0;
  // Passing no buffer asks only for the type and size, so a value of any length is found without
  // reading its data.
  return RegQueryValueExW(key.get(), std::wstring(value_name).c_str(), &type, nullptr, &size) == kErrorSuccess;
}

bool RegRemoveValue(std::wstring_view key_path, const std::vector<std::wstring>& value_names) {
  KeyHandle key;
  // Only HKEY_CURRENT_USER is touched, opened with full access; a missing key means there is
  // nothing to remove.
  const LSTATUS opened = RegOpenKeyExW(HKEY_CURRENT_USER, std::wstring(key_path).c_str(), 0, kAllAccess, key.out());
  if (opened == kErrorFileNotFound) return true;
  if (opened != kErrorSuccess) return false;
  bool all_gone = true;
  for (const auto& name : value_names) {
    // Every name is tried even after one fails, and a name already absent counts as removed.
    const LSTATUS status = RegDeleteValueW(key.get(), name.c_str());
    if (status != kErrorSuccess && status != kErrorFileNotFound) all_gone = false;
  }
  return all_gone;
}

bool RegDeleteKeyTree(HKEY root, std::wstring_view key_path) {
  // One call, not a walk of the key's subkeys: what a walk lists may be the answer of a process of
  // the user's, and a deep tree would cost a walk a call per key, each resolving the whole path.
  const LSTATUS status = RegDeleteTreeW(root, std::wstring(key_path).c_str());
  // A key already absent counts as deleted.
  return status == kErrorSuccess || status == kErrorFileNotFound;
}

namespace {

// Reads the open key into `tree`; false when it is over the budget or a read failed.
bool CopyKey(HKEY key, RegTree& tree, RegTreeBudget& budget, int depth) {
  // Depth 0 is the copied key itself, so a tree deeper than kMaxReplacedDepth levels below it
  // fails the whole copy.
  if (depth > kMaxReplacedDepth) return false;
  // One buffer of kMaxValueNameChars plus a terminator serves value and subkey names; chars is
  // reset before each enumeration because the call replaces it with the name's length.
  std::vector<wchar_t> name(kMaxValueNameChars + 1);
  for (DWORD i = 0;; ++i) {
    DWORD chars = static_cast<DWORD>(name.size());
    DWORD type = 0;
    DWORD size = 0;
    const LSTATUS status = RegEnumValueW(key, i, name.data(), &chars, &type, nullptr, &size);
    if (status == kErrorNoMoreItems) break;
    // Each value takes its data size from the one budget passed down the recursion, so the limits
    // hold across the whole tree, not per key.
    if (status != kErrorSuccess || !budget.Take(size)) return false;
    RegTree::Value value{std::wstring(name.data(), chars), type, std::string(size, '\0')};
    DWORD got = size;
    // The value is read again by name; if its size or type changed since it was enumerated, the
    // copy fails rather than keep a mix.
    if (RegQueryValueExW(key, value.name.c_str(), &type, reinterpret_cast<BYTE*>(value.data.data()), &got) !=
            kErrorSuccess ||
        got != size || type != value.type) {
      return false;
    }
    tree.values.push_back(std::move(value));
  }
  for (DWORD i = 0;; ++i) {
    DWORD chars = static_cast<DWORD>(name.size());
    const LSTATUS status = RegEnumKeyExW(key, i, name.data(), &chars);
    if (status == kErrorNoMoreItems) break;
    // Each subkey takes one entry of the budget with no data.
    if (status != kErrorSuccess || !budget.Take(0)) return false;
    std::wstring sub(name.data(), chars);
    KeyHandle child;
    if (RegOpenKeyExW(key, sub.c_str(), 0, kReadAccess, child.out()) != kErrorSuccess) return false;
    RegTree subtree;
    // A failure anywhere below ends the walk; RegCopyTree then clears whatever was gathered.
    if (!CopyKey(child.get(), subtree, budget, depth + 1)) return false;
    tree.keys.push_back({std::move(sub), std::move(subtree)});
  }
  return true;
}

}  // namespace

RegTreeCopy RegCopyTree(HKEY root, std::wstring_view key_path) {
  RegTreeCopy copy;
  KeyHandle key;
  const LSTATUS opened = RegOpenKeyExW(root, std::wstring(key_path).c_str(), 0, kReadAccess, key.out());
  // A missing key gives existed false and complete true with an empty tree, a copy that can still
  // be put back.
  if (opened == kErrorFileNotFound) return copy;
  copy.existed = true;
  RegTreeBudget budget;
  // Any other open failure marks the key as existing but the copy as incomplete.
  copy.complete = opened == kErrorSuccess && CopyKey(key.get(), copy.tree, budget, 0);
  if (!copy.complete) copy.tree = {};
  return copy;
}

bool RegPutBackTree(HKEY root, std::wstring_view key_path, const RegTreeCopy& copy) {
  // An incomplete copy or an empty path changes nothing and returns false.
  if (!copy.complete || key_path.empty()) return false;
  // A copy of a key that did not exist passes no tree.
  return platform::RegReplaceTreeW(root, std::wstring(key_path).c_str(), copy.existed ? &copy.tree : nullptr) ==
         kErrorSuccess;
}

}  // namespace base
