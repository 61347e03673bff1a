#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/paths.h"
#include "platform/safe_files.h"
#include "platform/sandbox_user.h"
#include "platform/text.h"
#include "platform/win32_error.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// The entry of a path and what it is now, without following a link.
std::optional<struct stat> StatPath(std::wstring_view path) {
  const auto at = OpenParentFolder(path);
  return at ? StatAt(at->folder.get(), at->name) : std::nullopt;
}

// The folder at a path, opened for listing; never through a link.
UniqueFd OpenFolder(std::wstring_view path) {
  const auto at = OpenParentFolder(path);
  return at ? OpenFolderAt(at->folder.get(), at->name) : UniqueFd();
}

}  // namespace

bool PathExists(std::wstring_view path) { return StatPath(path).has_value(); }

bool IsDirectory(std::wstring_view path) {
  const auto st = StatPath(path);
  return st && S_ISDIR(st->st_mode);
}

bool IsRegularFile(std::wstring_view path) {
  const auto st = StatPath(path);
  return st && S_ISREG(st->st_mode);
}

namespace {

// The folders one CreateDirectories made: the topmost and the deepest.
struct MadeLevels {
  std::wstring top, deepest;
};

bool MakeLevels(const std::wstring& full, MadeLevels& made) {
  // Each missing level gets the owner of its own path: C:\Users stays the administrator's when the
  // first folder of a profile below it is made.
  const std::wstring parent = PathParent(full);
  if (!parent.empty() && parent != full && !IsDirectory(parent) && !MakeLevels(parent, made)) return false;
  const auto at = OpenParentFolder(full);
  if (!at) return false;
  if (!StatAt(at->folder.get(), at->name)) {
    if (!MakeFolderAt(*at, OwnerOfPath(full))) return false;
    if (made.top.empty()) made.top = full;
    made.deepest = full;
  }
  const auto st = StatAt(at->folder.get(), at->name);
  return st && S_ISDIR(st->st_mode);
}

// Removes the made levels from the deepest up while they are empty.
void RemoveEmptyLevels(const MadeLevels& made) {
  for (std::wstring level = made.deepest; !level.empty(); level = PathParent(level)) {
    const auto at = OpenParentFolder(level);
    if (!at || ::unlinkat(at->folder.get(), at->name.c_str(), AT_REMOVEDIR) != 0 || level == made.top) return;
  }
}

}  // namespace

bool CreateDirectories(std::wstring_view path) {
  MadeLevels made;
  if (MakeLevels(FullPath(path), made)) return true;
  // A level that cannot be made (a name too long, a full disk) leaves none of those made above it;
  // the caller still reads why from errno.
  const int error = errno;
  if (!made.deepest.empty()) RemoveEmptyLevels(made);
  errno = error;
  return false;
}

bool CreatePrivateDirectory(std::wstring_view path) {
  if (!CreateDirectories(path)) return false;
  const UniqueFd fd = OpenFolder(path);
  struct stat st {};
  // The sandbox user's elevated and de-elevated processes share its folders: either may have made it.
  return fd && ::fstat(fd.get(), &st) == 0 && (st.st_uid == ::geteuid() || st.st_uid == SandboxUser().uid) &&
         ::fchmod(fd.get(), 0700) == 0;
}

bool RestrictFileToOwner(std::wstring_view path) {
  const UniqueFd fd(OpenFile(path, O_RDONLY));
  return fd && ::fchmod(fd.get(), 0600) == 0;
}

bool GiveToUserAlone(std::wstring_view path) {
  const auto at = OpenParentFolder(path);
  if (!at) return false;
  // O_PATH: the file is not opened, so closing this descriptor drops none of the locks this process
  // holds on it (an SQLite store's, say).
  const UniqueFd fd(::openat(at->folder.get(), at->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return false;
  const SandboxUserAccount user = SandboxUser();
  if (::geteuid() == 0 && (st.st_uid != user.uid || st.st_gid != user.gid) &&
      ::fchownat(fd.get(), "", user.uid, user.gid, AT_EMPTY_PATH) != 0) {
    return false;
  }
  // The mode of exactly the object found, through its descriptor's name.
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  return ::chmod(self.c_str(), S_ISDIR(st.st_mode) ? 0700 : 0600) == 0;
}

bool RemoveAll(std::wstring_view path) {
  const auto at = OpenParentFolder(path);
  if (!at) return errno == ENOENT;  // a folder on the way is missing: so is the path
  return RemoveTreeAt(at->folder.get(), at->name);
}

std::uint32_t DeleteFileError(std::wstring_view path) {
  const auto at = OpenParentFolder(path);
  // A folder on the way that is missing or is no folder: Windows says the path is not found.
  if (!at) return errno == ENOENT ? kErrorPathNotFound : Win32ErrorOfErrno(errno);
  const auto st = StatAt(at->folder.get(), at->name);
  if (!st) return errno == ENOENT ? kErrorSuccess : Win32ErrorOfErrno(errno);
  if (S_ISDIR(st->st_mode)) return kErrorAccessDenied;
  if (::unlinkat(at->folder.get(), at->name.c_str(), 0) == 0 || errno == ENOENT) return kErrorSuccess;
  return Win32ErrorOfErrno(errno);
}

bool RemoveFile(std::wstring_view path) { return DeleteFileError(path) == kErrorSuccess; }

bool RenamePath(std::wstring_view from, std::wstring_view to) {
  const auto a = OpenParentFolder(from);
  const auto b = OpenParentFolder(to);
  return a && b && ::renameat(a->folder.get(), a->name.c_str(), b->folder.get(), b->name.c_str()) == 0;
}

bool ExchangeWithSibling(std::wstring_view path, std::wstring_view sibling) {
  const auto at = OpenParentFolder(path);
  const auto other = OpenParentFolder(sibling);
  struct stat folder {}, other_folder {};
  if (!at || !other || ::fstat(at->folder.get(), &folder) != 0 || ::fstat(other->folder.get(), &other_folder) != 0 ||
      folder.st_dev != other_folder.st_dev || folder.st_ino != other_folder.st_ino) {
    return false;
  }
  return ::renameat2(at->folder.get(), at->name.c_str(), at->folder.get(), other->name.c_str(), RENAME_EXCHANGE) == 0;
}

bool SyncFolderOf(std::wstring_view path) {
  const auto at = OpenParentFolder(path);
  return at && SyncFolderAt(at->folder.get());
}

bool FlushTree(std::wstring_view folder) {
  // File by file rather than syncfs: that would also wait for whatever else the file system holds
  // unwritten, other programs' writes among it.
  const UniqueFd top = OpenFolder(folder);
  if (!top) return false;
  bool all = true;
  const bool walked = WalkDirectoryTree(folder, [&](const std::wstring& path, bool is_folder) {
    if (!all) return;
    const UniqueFd entry = is_folder ? OpenFolder(path) : UniqueFd(OpenFile(path, O_RDONLY));
    all = entry && (is_folder ? SyncFolderAt(entry.get()) : ::fsync(entry.get()) == 0);
  });
  return walked && all && SyncFolderAt(top.get());
}

std::optional<std::uint64_t> EntryIdentity(std::wstring_view path) {
  const auto at = OpenParentFolder(path);
  if (!at) return std::nullopt;
  const auto st = StatAt(at->folder.get(), at->name);
  if (!st) return std::nullopt;
  return static_cast<std::uint64_t>(st->st_ino);
}

bool CopyFileTo(std::wstring_view from, std::wstring_view to, bool overwrite) {
  const UniqueFd source(OpenFile(from, O_RDONLY));
  const auto target = OpenParentFolder(to);
  return source && target && CopyFileAt(source.get(), *target, OwnerOfPath(to), overwrite);
}

std::optional<std::uint64_t> FileSize(std::wstring_view path) {
  const auto st = StatPath(path);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st->st_size);
}

std::optional<std::string> ReadFileBytes(std::wstring_view path) {
  const UniqueFd fd(OpenFile(path, O_RDONLY));
  if (!fd) return std::nullopt;
  return ReadToEnd(fd.get());
}

bool WriteFileBytes(std::wstring_view path, std::string_view bytes) {
  const auto at = OpenParentFolder(path);
  return at && ReplaceFileAt(*at, bytes, OwnerOfPath(path));
}

void RemoveLeftWriteTemporaries(std::wstring_view path) {
  if (const auto at = OpenParentFolder(path)) RemoveLeftWriteTemporariesAt(*at);
}

std::optional<std::string> ReadRegularFileNoFollow(std::wstring_view path, std::uint64_t max_bytes) {
  const UniqueFd fd(OpenFile(path, O_RDONLY));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::nullopt;
  return ReadToEnd(fd.get(), max_bytes);
}

std::vector<std::wstring> ListDirectory(std::wstring_view path) {
  std::vector<std::wstring> names;
  const UniqueFd fd = OpenFolder(path);
  if (!fd) return names;
  for (const auto& name : ListFolder(fd.get()).value_or(std::vector<std::string>{})) names.push_back(WidenUtf8(name));
  return names;
}

bool WalkDirectoryTree(std::wstring_view root, const std::function<void(const std::wstring&, bool)>& visit) {
  const UniqueFd fd = OpenFolder(root);
  if (!fd) return false;
  const std::wstring base = FullPath(root);
  return WalkFolder(fd.get(), [&](const fs::path& relative, bool is_folder) {
    std::wstring path = base;
    for (const auto& part : relative) path = PathJoin(path, WidenUtf8(part.string()));
    visit(path, is_folder);
  });
}

}  // namespace platform
