// File operations on Windows paths. None throws; failures come back as false or an empty optional.
// Files are read, written and copied through safe_files.h: a link where a file should be fails the
// call and is never followed, and what is made gets the owner OwnerOfPath gives its path.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

bool PathExists(std::wstring_view path);
bool IsDirectory(std::wstring_view path);
bool IsRegularFile(std::wstring_view path);  // a plain file, not a link to one
// True when the folder exists afterwards; when not, the folders this call made are removed again
// (those still empty) and errno says why.
bool CreateDirectories(std::wstring_view path);
// Makes the folder with its parents and closes it to every other account (owner-only access); false
// when it cannot be made or is neither this account's nor the sandbox user's folder.
bool CreatePrivateDirectory(std::wstring_view path);
// Limits an existing file to its owner reading and writing it.
bool RestrictFileToOwner(std::wstring_view path);
// Gives an existing file or folder to the sandbox user and closes it to every other account (a
// file 0600, a folder 0700); a link is left as it is. Only root changes the owner.
bool GiveToUserAlone(std::wstring_view path);
bool RemoveAll(std::wstring_view path);          // true when nothing is left at the path
bool RemoveFile(std::wstring_view path);         // true when the file is gone (also when it never was)
// Deletes a file; the Win32 code of the deletion: 0 when the file is gone (also when it never was),
// kErrorAccessDenied for a folder or a file this account may not delete.
std::uint32_t DeleteFileError(std::wstring_view path);
bool RenamePath(std::wstring_view from, std::wstring_view to);  // replaces an existing file at `to`
// Exchanges the entries at `path` and at `sibling`, a path in the same folder, in one step from the
// folder's held descriptor (renameat2 RENAME_EXCHANGE): at no instant is either name missing or a mix of
// both. False, with nothing changed, when either is missing or they are in different folders.
bool ExchangeWithSibling(std::wstring_view path, std::wstring_view sibling);
// Flushes to disk the folder that holds `path`: an entry made, renamed, exchanged or removed there
// survives a power cut once this returns true.
bool SyncFolderOf(std::wstring_view path);
// Flushes to disk every file and folder below `folder` and the folder itself, so an exchange that
// puts it in place never publishes files a power cut leaves empty.
bool FlushTree(std::wstring_view folder);
// Which entry is at the path now (its inode number), without following a link; none when there is
// none. Tells two entries of one folder apart across an exchange.
std::optional<std::uint64_t> EntryIdentity(std::wstring_view path);
bool CopyFileTo(std::wstring_view from, std::wstring_view to, bool overwrite);
std::optional<std::uint64_t> FileSize(std::wstring_view path);
std::optional<std::string> ReadFileBytes(std::wstring_view path);
// Writes the whole file through a new temporary beside it and a rename, so readers never see half of
// it and a link at its name is replaced, not written through; the file and its folder are on disk
// when it returns true. False with errno saying why.
bool WriteFileBytes(std::wstring_view path, std::string_view bytes);
// Removes what writes of the file (WriteFileBytes) left beside it when their process was killed
// mid-write. Only for a caller that knows no write of the file is under way.
void RemoveLeftWriteTemporaries(std::wstring_view path);
// The bytes of a regular file, opened without following a link; none for a link, a folder, a
// device, or a file larger than `max_bytes`.
std::optional<std::string> ReadRegularFileNoFollow(std::wstring_view path, std::uint64_t max_bytes);
// Names of the entries of a folder (not sorted); empty when it cannot be read.
std::vector<std::wstring> ListDirectory(std::wstring_view path);
// Visits every entry below the folder, folders before what they hold, with its Windows path and
// whether it is a real folder. A linked folder is visited but never entered, and a root reached
// through a link is not walked. False when the walk could not be opened or advanced: it ends there,
// and what was visited stays visited.
bool WalkDirectoryTree(std::wstring_view root, const std::function<void(const std::wstring& path, bool is_folder)>& visit);

}  // namespace platform
