// Profile (INI) files as the SDK keeps them: sections and keys found without regard to case, the
// first match winning; a write rewrites the whole file through a temporary and a rename, and never
// creates the folder. Text is UTF-8 on disk, lines end in CR LF.
//
// Beside them, the process-wide cache of profile values and the per-application counters that every
// prepared event carries ("A100" from NextLogId, "A88" from ReadSeqTimestamp), with the folder
// helpers they use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace identity {

// One profile file held in memory, its lines kept as they were so a rewrite changes only the value
// that is set.
class IniDocument {
 public:
  static IniDocument Parse(std::string_view utf8);
  std::optional<std::wstring> Get(std::wstring_view section, std::wstring_view key) const;
  void Set(std::wstring_view section, std::wstring_view key, std::wstring_view value);
  std::string Serialize() const;

 private:
  std::vector<std::wstring> lines_;
};

// GetPrivateProfileStringW: the value, or the default when the file, section or key is missing; at
// most size - 1 characters.
std::wstring ReadProfileString(std::wstring_view file, std::wstring_view section, std::wstring_view key,
                               std::wstring_view default_value, size_t size);
// WritePrivateProfileStringW for several keys of one file at once; false when the file cannot be
// written (its folder is missing, for one).
bool WriteProfileStrings(std::wstring_view file,
                         const std::map<std::wstring, std::map<std::wstring, std::wstring>>& sections);

// The cache of profile values: what was read once is answered from memory; Flush writes every
// cached value (also those only read) back to its file, outside the cache's lock.
class IniProfileCache {
 public:
  static IniProfileCache& Instance();

  std::wstring Read(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                    const std::wstring& default_value);
  void Set(const std::wstring& file, const std::wstring& section, const std::wstring& key, const std::wstring& value);
  void Flush();
  // Flush, when a value was set since the last one.
  void FlushChanged();
  // Held across a read and a change that must not interleave with another thread's.
  std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock(mutex_); }

 private:
  std::recursive_mutex mutex_;
  std::map<std::wstring, std::map<std::wstring, std::map<std::wstring, std::wstring>>> files_;
  bool changed_ = false;
  uint64_t copies_ = 0;  // under mutex_
  std::mutex write_mutex_;
  uint64_t written_ = 0;  // under write_mutex_
};

// The buffer size of a profile read, the terminator included.
inline constexpr size_t kProfileValueSize = 259;

// Computes both per-application INI paths from the application key; only the first call of the
// process has an effect. Creates their folders. A key that is not one plain file name gives empty
// paths.
void InitIniPaths(std::string_view app_key);
const std::wstring& GetLogIdIniPath();
const std::wstring& GetSeqIniPath();

// The next log number of this executable, counted on from the one stored ("1" when none); read and
// incremented under the cache's lock, written by the next FlushChanged. Saturates at the largest
// 64-bit value.
std::wstring NextLogId();
// The same for the counter file given.
std::wstring NextLogIdIn(const std::wstring& file);
std::wstring ReadSeqTimestamp();
// The executable's file name with its extension.
std::wstring GetExeFileName();
// The roaming application-data folder, created when missing; empty on failure.
std::wstring GetAppDataFolder();

// "/" as "\", doubled backslashes collapsed.
std::wstring NormalizeSlashes(std::wstring_view path);
std::wstring AppendBackslash(std::wstring_view path);
// Creates every level of the folder; false when the first backslash stands before index 2 or a
// level cannot be made. The levels it makes belong to the sandbox user, so that the user's
// de-elevated processes can write in folders an elevated one made.
bool CreateDirectoryTree(std::wstring_view path);
bool CreateParentFolder(std::wstring_view file_path);
// Replaces the file's content atomically; the file belongs to the sandbox user afterwards.
bool WriteUserFile(std::wstring_view path, std::string_view bytes);
// Hands a file or folder made on the user's behalf to the sandbox user (only when elevated) and
// closes it to everyone else (files 0600, folders 0700).
void GiveToUser(std::wstring_view path);

// The number at the start of a text as _atoi64 reads it (blanks, a sign, digits); 0 without digits.
// Out of range saturates.
int64_t ParseLeadingInt64(std::wstring_view text);

}  // namespace identity
