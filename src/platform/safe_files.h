// Files in folders another account can change (the user's profile, the sandbox root) are made,
// written and opened through these calls only. A link where a file should be is never followed: a
// write goes to a temporary made with O_CREAT|O_EXCL|O_NOFOLLOW under an unpredictable name beside
// the file and is renamed over it, and every open uses O_NOFOLLOW. What an elevated process makes gets
// the owner Windows' inherited access would give it: the sandbox user under the user's profile, the
// administrator (with no group or other write) everywhere else.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class FileOwner { kUser, kAdministrator };

// The owner of what is made at a Windows path: the sandbox user under C:\Users\<user>, the
// administrator everywhere else (Program Files, ProgramData, Windows, other drives).
FileOwner OwnerOfPath(std::wstring_view windows_path);

// HostPath for a file operation: empty also when a folder on the way below the drive's root is a
// link (it could lead the operation anywhere). The drive that stands for the whole host is not
// checked: its folders are the host's own.
std::filesystem::path HostPathNoLinks(std::wstring_view windows_path);

// Opens a file at a Windows path with open(2) flags, O_NOFOLLOW and O_CLOEXEC added; a file the call
// creates gets the path's owner. -1 with errno set on failure (ELOOP for a link).
int OpenFile(std::wstring_view windows_path, int flags, mode_t mode = 0600);

// SQLite files: the host path to open (with kSqliteNoFollow among the flags) after checking that the
// file and its -wal, -shm and -journal are no links; a missing file is made empty with the path's
// owner first, so the journal files SQLite makes beside it take that owner too. Empty when refused.
std::string PrepareSqliteFile(std::wstring_view windows_path);
inline constexpr int kSqliteNoFollow = 0x01000000;  // SQLITE_OPEN_NOFOLLOW

// The same calls on host paths, for the layer's own files in the sandbox root.
// Makes the folder and its missing parents; each level made gets `owner`.
bool MakeHostDirectories(const std::filesystem::path& host, FileOwner owner);
// Removes the temporaries that writes of the file left when their process was killed mid-write.
// Only for a caller that knows no write of the file is under way.
void RemoveLeftWriteTemporaries(const std::filesystem::path& host);
// The one write path; the file gets `owner` and `mode`.
bool ReplaceHostFile(const std::filesystem::path& host, std::string_view bytes, FileOwner owner, mode_t mode = 0644);
// Copies a file opened without following a link through the one write path (false when `to`
// exists and `overwrite` is not set).
bool CopyHostFile(const std::filesystem::path& from, const std::filesystem::path& to, FileOwner owner, bool overwrite);
std::optional<std::string> ReadHostFile(const std::filesystem::path& host);
bool PrepareSqliteHostFile(const std::filesystem::path& host, FileOwner owner);

}  // namespace platform
