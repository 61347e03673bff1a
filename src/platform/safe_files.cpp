#include "platform/safe_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "platform/paths.h"
#include "platform/sandbox_user.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// RandomHex's length.
constexpr size_t kRandomHexDigits = 16;

// What the administrator makes is writable by nobody else.
mode_t ModeFor(FileOwner owner, mode_t mode) { return owner == FileOwner::kAdministrator ? mode & ~mode_t{022} : mode; }

// A name beside `name` that nobody could have planted.
std::string TemporaryName(const std::string& name) {
  const std::string suffix = RandomHex();
  return suffix.empty() ? std::string() : "." + name + "." + suffix + ".tmp";
}

// The one write path: a new temporary beside the entry, filled by `fill` and flushed to disk, then
// renamed over the entry (or, without `overwrite`, only where nothing is), and the folder flushed: a
// power cut leaves the earlier file or the new one whole, and once the call returns, the new one.
bool ReplaceWith(const EntryAt& at, FileOwner owner, mode_t mode, bool overwrite, const std::function<bool(int)>& fill) {
  if (at.name.empty()) return false;
  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    temp = TemporaryName(at.name);
    if (temp.empty()) return false;
    fd.reset(openat(at.folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return false;
  }
  if (!fd) return false;
  bool ok = fill(fd.get()) && GiveFd(fd.get(), owner, mode) && fdatasync(fd.get()) == 0;
  ok = close(fd.release()) == 0 && ok;
  if (ok) {
    ok = renameat2(at.folder.get(), temp.c_str(), at.folder.get(), at.name.c_str(), overwrite ? 0 : RENAME_NOREPLACE) == 0;
  }
  if (!ok) {
    const int error = errno;  // the failure's, not the clean-up's
    unlinkat(at.folder.get(), temp.c_str(), 0);
    errno = error;
    return false;
  }
  return SyncFolderAt(at.folder.get());
}

// A host path without "." or ".." and without a separator at its end.
fs::path Tidy(const fs::path& host) {
  fs::path tidy = host.lexically_normal();
  if (!tidy.has_filename() && tidy.has_relative_path()) tidy = tidy.parent_path();
  return tidy;
}

bool IsAsciiCaseEqual(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto fold = [](wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

bool SyncFolderAt(int folder) {
  // A held folder is opened for its path only, which cannot be flushed.
  const UniqueFd readable(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // EINVAL: a file system that keeps nothing to flush.
  return readable && (fsync(readable.get()) == 0 || errno == EINVAL);
}

FileOwner OwnerOfPath(std::wstring_view windows_path) {
  const std::wstring full = FullPath(windows_path);
  const std::wstring profile = L"C:\\Users\\" + SandboxUser().name;
  const bool in_profile = full.size() >= profile.size() && IsAsciiCaseEqual(full.substr(0, profile.size()), profile) &&
                          (full.size() == profile.size() || full[profile.size()] == L'\\');
  return in_profile ? FileOwner::kUser : FileOwner::kAdministrator;
}

std::string RandomHex() {
  unsigned char raw[kRandomHexDigits / 2] = {};
  if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool GiveFd(int fd, FileOwner owner, mode_t mode) {
  if (owner == FileOwner::kUser && geteuid() == 0) {
    const SandboxUserAccount user = SandboxUser();
    if (fchown(fd, user.uid, user.gid) != 0) return false;
  }
  return fchmod(fd, ModeFor(owner, mode)) == 0;
}

fs::path HostPathNoLinks(std::wstring_view windows_path) {
  const fs::path host = HostPath(windows_path);
  if (host.empty()) return {};
  const std::wstring full = FullPath(windows_path);
  const fs::path drive = HostPath(full.substr(0, 3));
  if (drive == fs::path("/")) return host;
  fs::path step = drive;
  const fs::path below = host.lexically_relative(drive);
  for (auto it = below.begin(); it != below.end() && std::next(it) != below.end(); ++it) {
    step /= *it;
    struct stat st {};
    if (lstat(step.c_str(), &st) != 0) break;  // nothing further exists to be a link
    if (S_ISLNK(st.st_mode)) return {};
  }
  return host;
}

std::optional<EntryAt> HostEntry(const fs::path& host) {
  const fs::path tidy = Tidy(host);
  const std::string name = tidy.filename().string();
  if (name.empty() || name == "." || name == ".." || !tidy.has_parent_path()) {
    errno = EINVAL;
    return std::nullopt;
  }
  EntryAt entry{OpenTrustedFolder(tidy.parent_path()), name};
  if (!entry.folder) return std::nullopt;
  return entry;
}

std::optional<EntryAt> OpenParentFolder(std::wstring_view windows_path) {
  const fs::path raw = HostPath(windows_path);
  if (raw.empty()) {
    errno = ENOENT;
    return std::nullopt;
  }
  const fs::path host = Tidy(raw);
  const fs::path drive = Tidy(HostPath(FullPath(windows_path).substr(0, 3)));
  // The host's own folders, and a drive's folder in the sandbox, are the administrator's.
  if (drive == fs::path("/") || host == drive) return HostEntry(host);
  const fs::path relative = host.lexically_relative(drive);
  if (relative.empty() || *relative.begin() == "..") {
    errno = EXDEV;
    return std::nullopt;
  }
  const UniqueFd drive_folder = OpenTrustedFolder(drive);
  if (!drive_folder) return std::nullopt;
  return OpenParentBeneath(drive_folder.get(), relative);
}

int OpenFile(std::wstring_view windows_path, int flags, mode_t mode) {
  const auto at = OpenParentFolder(windows_path);
  if (!at) return -1;
  return OpenFileAt(at->folder.get(), at->name, flags, mode, OwnerOfPath(windows_path));
}

int OpenFileAt(int folder, const std::string& name, int flags, mode_t mode, FileOwner owner) {
  if ((flags & O_CREAT) && !(flags & O_EXCL)) {
    // Told apart so that only a file this call makes is handed to its owner.
    UniqueFd made = OpenRegularAt(folder, name, flags | O_EXCL, mode);
    if (made) return GiveFd(made.get(), owner, mode) ? made.release() : -1;
    if (errno != EEXIST) return -1;
    flags &= ~O_CREAT;
  }
  UniqueFd fd = OpenRegularAt(folder, name, flags, mode);
  if (!fd) return -1;
  if ((flags & O_CREAT) && !GiveFd(fd.get(), owner, mode)) return -1;
  return fd.release();
}

UniqueFd OpenLockedFileAt(int folder, const std::string& name, mode_t mode, FileOwner owner) {
  UniqueFd fd(OpenFileAt(folder, name, O_WRONLY | O_CREAT, mode, owner));
  if (!fd) return fd;
  struct stat held {};
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) errno = EBUSY;
    return UniqueFd();
  }
  const auto named = StatAt(folder, name);
  if (fstat(fd.get(), &held) != 0 || !named || held.st_ino != named->st_ino || held.st_dev != named->st_dev) {
    errno = EBUSY;
    return UniqueFd();
  }
  return fd;
}

namespace {

bool PrepareSqliteAt(const EntryAt& at, FileOwner owner) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const auto st = StatAt(at.folder.get(), at.name + suffix);
    if (!st) {
      if (errno == ENOENT) continue;
      return false;
    }
    if (!S_ISREG(st->st_mode) || st->st_nlink > 1) return false;
  }
  // The database is the user's to read and write; the administrator's is readable by everyone.
  const mode_t mode = owner == FileOwner::kUser ? 0600 : 0644;
  const UniqueFd made(openat(at.folder.get(), at.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (made) return GiveFd(made.get(), owner, mode);
  return errno == EEXIST;
}

}  // namespace

namespace {

// The default VFS but for its full path names: a path through a held folder's descriptor is used as
// it is. The default one follows each link of a path by its text, the descriptor's among them.
int HeldFolderFullPathname(sqlite3_vfs*, const char* path, int out_size, char* out) {
  const size_t size = std::strlen(path) + 1;
  if (path[0] != '/' || size > static_cast<size_t>(out_size)) return SQLITE_CANTOPEN;
  std::memcpy(out, path, size);
  return SQLITE_OK;
}

void RegisterHeldFolderVfs() {
  static sqlite3_vfs vfs;
  const sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (!base) return;
  vfs = *base;  // its methods find their own state in pAppData, which the copy keeps
  vfs.zName = kSqliteHeldFolderVfs;
  vfs.pNext = nullptr;
  vfs.xFullPathname = HeldFolderFullPathname;
  sqlite3_vfs_register(&vfs, /*makeDflt=*/0);
}

}  // namespace

SqliteFile PrepareSqliteFile(std::wstring_view windows_path) {
  static std::once_flag registered;
  std::call_once(registered, RegisterHeldFolderVfs);
  auto at = OpenParentFolder(windows_path);
  if (!at || !PrepareSqliteAt(*at, OwnerOfPath(windows_path))) return {};
  SqliteFile file;
  file.path = "/proc/self/fd/" + std::to_string(at->folder.get()) + "/" + at->name;
  file.folder = std::move(at->folder);
  return file;
}

bool MakeFolderAt(const EntryAt& at, FileOwner owner) {
  // Made under a temporary name, given to its owner, then renamed into place unless another process
  // made the folder meanwhile: a de-elevated process that finds a folder an elevated one just made
  // can use it at once.
  const std::string temp = TemporaryName(at.name);
  if (temp.empty() || mkdirat(at.folder.get(), temp.c_str(), 0700) != 0) return false;
  bool ok;
  {
    const UniqueFd fd = OpenFolderAt(at.folder.get(), temp);
    ok = fd && GiveFd(fd.get(), owner, 0755);
  }
  if (ok && renameat2(at.folder.get(), temp.c_str(), at.folder.get(), at.name.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  const bool made_by_another = ok && errno == EEXIST;
  unlinkat(at.folder.get(), temp.c_str(), AT_REMOVEDIR);
  return made_by_another;
}

void RemoveLeftWriteTemporariesAt(const EntryAt& at) {
  const std::string head = "." + at.name + ".", tail = ".tmp";
  const auto names = ListFolder(at.folder.get());
  if (!names) return;
  for (const std::string& name : *names) {
    if (name.size() != head.size() + kRandomHexDigits + tail.size() || !name.starts_with(head) || !name.ends_with(tail))
      continue;
    const std::string_view hex = std::string_view(name).substr(head.size(), kRandomHexDigits);
    if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
    // A regular file only: a folder of that name is a folder being made.
    const auto st = StatAt(at.folder.get(), name);
    if (st && S_ISREG(st->st_mode)) unlinkat(at.folder.get(), name.c_str(), 0);
  }
}

bool ReplaceFileAt(const EntryAt& at, std::string_view bytes, FileOwner owner, mode_t mode) {
  return ReplaceWith(at, owner, mode, true, [&](int fd) { return WriteAll(fd, bytes); });
}

bool CopyFileAt(int from, const EntryAt& to, FileOwner owner, bool overwrite) {
  struct stat st {};
  if (fstat(from, &st) != 0) return false;
  return ReplaceWith(to, owner, st.st_mode & 0777, overwrite, [&](int out) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(from, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n == 0;
      if (!WriteAll(out, std::string_view(buffer, static_cast<size_t>(n)))) return false;
    }
  });
}

bool MakeHostDirectories(const fs::path& host, FileOwner owner) {
  const fs::path target = Tidy(host);
  std::vector<fs::path> missing;
  struct stat st {};
  for (fs::path p = target; !p.empty() && lstat(p.c_str(), &st) != 0 && errno == ENOENT; p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const auto at = HostEntry(*it);
    if (!at || !MakeFolderAt(*at, owner)) return false;
  }
  return stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ReplaceHostFile(const fs::path& host, std::string_view bytes, FileOwner owner, mode_t mode) {
  const auto at = HostEntry(host);
  return at && ReplaceFileAt(*at, bytes, owner, mode);
}

std::optional<std::string> ReadHostFile(const fs::path& host) {
  const auto at = HostEntry(host);
  if (!at) return std::nullopt;
  const UniqueFd fd = OpenRegularAt(at->folder.get(), at->name, O_RDONLY);
  if (!fd) return std::nullopt;
  return ReadToEnd(fd.get());
}

bool PrepareSqliteHostFile(const fs::path& host, FileOwner owner) {
  const auto at = HostEntry(host);
  return at && PrepareSqliteAt(*at, owner);
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ReadAll(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace platform
