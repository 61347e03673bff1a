#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/paths.h"
#include "platform/safe_files.h"
#include "platform/sandbox_user.h"
#include "platform/text.h"

namespace platform {
namespace fs = std::filesystem;

namespace {
// An absolute path on a missing drive, or one through a linked folder, maps to nothing; every
// operation then fails.
bool Mapped(std::wstring_view path, fs::path& out) {
  out = HostPathNoLinks(path);
  return !out.empty();
}
}  // namespace

bool PathExists(std::wstring_view path) {
  fs::path p;
  std::error_code ec;
  return Mapped(path, p) && fs::exists(fs::symlink_status(p, ec));
}

bool IsDirectory(std::wstring_view path) {
  fs::path p;
  std::error_code ec;
  return Mapped(path, p) && fs::is_directory(p, ec);
}

bool IsRegularFile(std::wstring_view path) {
  fs::path p;
  struct stat st {};
  return Mapped(path, p) && ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool CreateDirectories(std::wstring_view path) {
  fs::path p;
  if (!Mapped(path, p)) return false;
  // Each missing level gets the owner of its own path: C:\Users stays the administrator's when the
  // first folder of a profile below it is made.
  const std::wstring full = FullPath(path);
  const std::wstring parent = PathParent(full);
  if (!parent.empty() && parent != full && !IsDirectory(parent) && !CreateDirectories(parent)) return false;
  return MakeHostDirectories(p, OwnerOfPath(full));
}

bool CreatePrivateDirectory(std::wstring_view path) {
  if (!CreateDirectories(path)) return false;
  const int fd = ::open(HostPathNoLinks(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // The sandbox user's elevated and de-elevated processes share its folders: either may have made it.
  const bool ok = ::fstat(fd, &st) == 0 && (st.st_uid == ::geteuid() || st.st_uid == SandboxUser().uid) &&
                  ::fchmod(fd, 0700) == 0;
  ::close(fd);
  return ok;
}

bool RestrictFileToOwner(std::wstring_view path) {
  const int fd = OpenFile(path, O_RDONLY);
  if (fd < 0) return false;
  const bool ok = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  return ok;
}

bool RemoveAll(std::wstring_view path) {
  fs::path p;
  if (!Mapped(path, p)) return false;
  std::error_code ec;
  fs::remove_all(p, ec);
  return !ec && !fs::exists(fs::symlink_status(p, ec));
}

bool RemoveFile(std::wstring_view path) {
  fs::path p;
  if (!Mapped(path, p)) return false;
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(p, ec))) return false;
  fs::remove(p, ec);
  return !ec;
}

bool RenamePath(std::wstring_view from, std::wstring_view to) {
  fs::path a, b;
  if (!Mapped(from, a) || !Mapped(to, b)) return false;
  std::error_code ec;
  fs::rename(a, b, ec);
  return !ec;
}

bool CopyFileTo(std::wstring_view from, std::wstring_view to, bool overwrite) {
  fs::path a, b;
  if (!Mapped(from, a) || !Mapped(to, b)) return false;
  return CopyHostFile(a, b, OwnerOfPath(to), overwrite);
}

std::optional<std::uint64_t> FileSize(std::wstring_view path) {
  fs::path p;
  struct stat st {};
  if (!Mapped(path, p) || ::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::string> ReadFileBytes(std::wstring_view path) {
  fs::path p;
  if (!Mapped(path, p)) return std::nullopt;
  return ReadHostFile(p);
}

bool WriteFileBytes(std::wstring_view path, std::string_view bytes) {
  fs::path p;
  return Mapped(path, p) && ReplaceHostFile(p, bytes, OwnerOfPath(path));
}

void RemoveLeftWriteTemporaries(std::wstring_view path) {
  fs::path p;
  if (Mapped(path, p)) RemoveLeftWriteTemporaries(p);
}

std::optional<std::string> ReadRegularFileNoFollow(std::wstring_view path, std::uint64_t max_bytes) {
  fs::path p;
  if (!Mapped(path, p)) return std::nullopt;
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string data;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= max_bytes;
  char buffer[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    data.append(buffer, static_cast<std::size_t>(n));
    ok = data.size() <= max_bytes;  // the file may grow while it is read
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return data;
}

std::vector<std::wstring> ListDirectory(std::wstring_view path) {
  std::vector<std::wstring> names;
  fs::path p;
  if (!Mapped(path, p)) return names;
  std::error_code ec;
  for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(WidenUtf8(it->path().filename().string()));
  }
  return names;
}

bool WalkDirectoryTree(std::wstring_view root, const std::function<void(const std::wstring&, bool)>& visit) {
  fs::path host;
  struct stat st {};
  if (!Mapped(root, host) || ::lstat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const std::wstring base = FullPath(root);
  std::error_code ec;
  // Without follow_directory_symlink a link to a folder is an entry, not a folder to enter.
  fs::recursive_directory_iterator it(host, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::wstring path = base;
    for (const auto& part : it->path().lexically_relative(host)) path = PathJoin(path, WidenUtf8(part.string()));
    std::error_code kind_ec;
    visit(path, fs::is_directory(it->symlink_status(kind_ec)));
  }
  return !ec;
}

}  // namespace platform
