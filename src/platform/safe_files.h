// Files in folders another account can change (the user's profile) are made, written and opened
// through these calls only, by descriptor from the drive's folder (dir_fd.h): a link on the way or
// where a file should be is never followed. A write goes to a temporary made with
// O_CREAT|O_EXCL|O_NOFOLLOW under an unpredictable name beside the file and is renamed over it.
// What an elevated process makes gets the owner Windows' inherited access would give it: the
// sandbox user under the user's profile, the administrator (with no group or other write)
// everywhere else.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dir_fd.h"

namespace platform {

enum class FileOwner { kUser, kAdministrator };

// The owner of what is made at a Windows path: the sandbox user under C:\Users\<user>, the
// administrator everywhere else (Program Files, ProgramData, Windows, other drives).
FileOwner OwnerOfPath(std::wstring_view windows_path);

// HostPath for a library that opens files by their path (SQLite): empty also when a folder on the
// way below the drive's root is a link at the moment of asking. The layer's own file work never
// uses it: a path checked first and opened afterwards may lead elsewhere by then.
std::filesystem::path HostPathNoLinks(std::wstring_view windows_path);

// The folder that holds a Windows path's last element and that element's name, for work by
// descriptor (dir_fd.h): resolved from the drive's folder one element at a time without following a
// link. On the drive that stands for the whole host the folders are the host's own, and the parent
// is opened by its path. None with errno set when the path is on no drive, or a folder on the way is
// missing or a link. The root of a drive is the entry of its folder in the folder above.
std::optional<EntryAt> OpenParentFolder(std::wstring_view windows_path);

// Opens a file at a Windows path with open(2) flags, O_NOFOLLOW and O_CLOEXEC added; a file the call
// creates gets the path's owner. -1 with errno set on failure (ELOOP for a link).
int OpenFile(std::wstring_view windows_path, int flags, mode_t mode = 0600);
// The same for the entry `name` of `folder`, a file the call creates getting `owner`.
int OpenFileAt(int folder, const std::string& name, int flags, mode_t mode, FileOwner owner);
// Opens the plain file `name` of `folder` for writing (made with `mode` and `owner` when missing) and
// locks it exclusively (flock) for as long as the descriptor lives: one writer at a time, as for a
// download's temporary. Once locked, the name must still lead to the file: a holder that finished
// meanwhile has renamed or removed it. Nothing is cut. Invalid with errno set: EBUSY while another
// holds it or the name moved on, ELOOP for anything but a plain file.
UniqueFd OpenLockedFileAt(int folder, const std::string& name, mode_t mode, FileOwner owner);

// SQLite files, checked that the file and its -wal, -shm and -journal are no links; a missing file is
// made empty with the path's owner first, so the journal files SQLite makes beside it take that
// owner too. The folder is held, and `path` leads through this process's descriptor of it
// ("/proc/self/fd/<n>/<name>"): the database and the files SQLite makes beside it at any later time
// land in that folder, whatever its path leads to by then. Open `path` with kSqliteNoFollow among
// the flags and the VFS kSqliteHeldFolderVfs (the default one resolves the descriptor's link back to
// the folder's path text), and keep `folder` while the database is open. Invalid when refused.
struct SqliteFile {
  UniqueFd folder;
  std::string path;
  explicit operator bool() const { return folder.valid(); }
};
SqliteFile PrepareSqliteFile(std::wstring_view windows_path);
inline constexpr int kSqliteNoFollow = 0x01000000;  // SQLITE_OPEN_NOFOLLOW
inline constexpr const char* kSqliteHeldFolderVfs = "kestrun-held-folder";

// The same work on an entry found by descriptor.
// Makes the folder `at` with `owner` (0755), published with its owner and mode already set; true
// also when another process made it meanwhile.
bool MakeFolderAt(const EntryAt& at, FileOwner owner);
// The one write path: a temporary made beside the entry with O_CREAT|O_EXCL|O_NOFOLLOW under an
// unpredictable name, filled, given `owner` and `mode`, then renamed over the entry (or, without
// `overwrite`, only where nothing is).
bool ReplaceFileAt(const EntryAt& at, std::string_view bytes, FileOwner owner, mode_t mode = 0644);
bool CopyFileAt(int from, const EntryAt& to, FileOwner owner, bool overwrite);
// Removes the temporaries that writes of the entry left when their process was killed mid-write.
// Only for a caller that knows no write of the entry is under way.
void RemoveLeftWriteTemporariesAt(const EntryAt& at);
// Flushes the folder's entries to disk (names made, renamed or removed in it), whatever it was
// opened for.
bool SyncFolderAt(int folder);
// Gives an object this process just made to `owner`, with `mode` (no group or other write for the
// administrator's); only root changes owners.
bool GiveFd(int fd, FileOwner owner, mode_t mode);

// Writes all of `bytes` to `fd`, going on after interrupted and short writes; false on an error.
bool WriteAll(int fd, std::string_view bytes);
// Reads exactly `size` bytes from `fd` into `data`, going on after interrupted and short reads; false
// on an error or an end before them.
bool ReadAll(int fd, void* data, std::size_t size);

// Sixteen hex digits from the kernel's random source, for names nobody can guess; empty when it
// fails.
std::string RandomHex();

// The layer's own files in the sandbox root, whose folders only the administrator can change: the
// parent folder is opened by its path.
// Makes the folder and its missing parents; each level made gets `owner`.
bool MakeHostDirectories(const std::filesystem::path& host, FileOwner owner);
bool ReplaceHostFile(const std::filesystem::path& host, std::string_view bytes, FileOwner owner, mode_t mode = 0644);
std::optional<std::string> ReadHostFile(const std::filesystem::path& host);
bool PrepareSqliteHostFile(const std::filesystem::path& host, FileOwner owner);
// The parent of a host path opened by its path, and the last element's name.
std::optional<EntryAt> HostEntry(const std::filesystem::path& host);

}  // namespace platform
