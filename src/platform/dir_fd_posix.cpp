#include "platform/dir_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/fault_seams.h"
#include "platform/sandbox.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// Deeper trees than this are not walked or removed: each level holds a descriptor.
constexpr int kMaxDepth = 256;

std::atomic<bool> g_no_openat2{false};

// `relative`'s elements, or none (EXDEV) when it is absolute or climbs with "..".
std::optional<std::vector<std::string>> Elements(const fs::path& relative) {
  if (relative.has_root_path()) {
    errno = EXDEV;
    return std::nullopt;
  }
  std::vector<std::string> elements;
  for (const auto& element : relative) {
    const std::string text = element.string();
    if (text == "..") {
      errno = EXDEV;
      return std::nullopt;
    }
    if (!text.empty() && text != ".") elements.push_back(text);
  }
  return elements;
}

// The walk for kernels without openat2: every folder on the way is opened on its own, O_PATH and
// without following a link, so the next element is looked up in exactly that folder.
UniqueFd OpenByWalk(int dir, const std::vector<std::string>& elements, int flags, mode_t mode) {
  if (elements.empty()) return UniqueFd(openat(dir, ".", flags | O_CLOEXEC, mode));
  UniqueFd current;
  int at = dir;
  for (size_t i = 0; i + 1 < elements.size(); ++i) {
    UniqueFd next(openat(at, elements[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // A link on the way reads as "not a folder" here; openat2 calls it ELOOP.
      const int error = errno;
      const auto st = error == ENOTDIR ? StatAt(at, elements[i]) : std::nullopt;
      errno = st && S_ISLNK(st->st_mode) ? ELOOP : error;
      return {};
    }
    current = std::move(next);
    at = current.get();
  }
  return UniqueFd(openat(at, elements.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

UniqueFd OpenTrustedFolder(const fs::path& host) {
  // Below the sandbox root a root process holds, the way starts at the held root: another root put
  // at its name later is never reached.
  if (const auto held = HeldSandboxRoot()) {
    std::error_code ec;
    const fs::path relative = fs::absolute(host, ec).lexically_normal().lexically_relative(held->path);
    if (!ec && !relative.empty() && *relative.begin() != "..") {
      return UniqueFd(openat(held->fd.get(), relative.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
  }
  return UniqueFd(open(host.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

UniqueFd OpenBeneath(int dir, const fs::path& relative, int flags, mode_t mode) {
  const auto elements = Elements(relative);
  if (!elements) return {};
  if (elements->empty()) return OpenByWalk(dir, *elements, flags, mode);
  if (!g_no_openat2.load() && !fault_seams::Openat2Missing()) {
    fs::path joined;
    for (const auto& element : *elements) joined /= element;
    open_how how{};
    how.flags = static_cast<unsigned>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, dir, joined.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return UniqueFd(static_cast<int>(fd));
    g_no_openat2.store(true);
  }
  return OpenByWalk(dir, *elements, flags, mode);
}

std::optional<EntryAt> OpenParentBeneath(int dir, const fs::path& relative) {
  auto elements = Elements(relative);
  if (!elements) return std::nullopt;
  if (elements->empty()) {
    errno = EINVAL;
    return std::nullopt;
  }
  EntryAt entry;
  entry.name = elements->back();
  elements->pop_back();
  fs::path parent;
  for (const auto& element : *elements) parent /= element;
  entry.folder = OpenBeneath(dir, parent, O_PATH | O_DIRECTORY);
  if (!entry.folder) return std::nullopt;
  return entry;
}

std::optional<struct stat> StatAt(int folder, const std::string& name) {
  struct stat st {};
  if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

UniqueFd OpenRegularAt(int folder, const std::string& name, int flags, mode_t mode) {
  UniqueFd fd(openat(folder, name.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
  if (!fd) return {};
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode) || ((flags & O_ACCMODE) != O_RDONLY && st.st_nlink > 1)) {
    errno = ELOOP;
    return {};
  }
  if ((flags & O_TRUNC) && ftruncate(fd.get(), 0) != 0) return {};
  if (!(flags & O_NONBLOCK)) fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::optional<std::string> ReadToEnd(int fd, std::uint64_t max_bytes) {
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    data.append(buffer, static_cast<size_t>(n));
    if (data.size() > max_bytes) return std::nullopt;
  }
}

UniqueFd OpenFolderAt(int folder, const std::string& name) {
  return UniqueFd(openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::optional<std::vector<std::string>> ListFolder(int folder) {
  // fdopendir needs a descriptor opened for reading; the folder's own may be O_PATH.
  const int readable = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable < 0) return std::nullopt;
  DIR* listing = fdopendir(readable);
  if (!listing) {
    close(readable);
    return std::nullopt;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const bool ok = errno == 0;
  closedir(listing);
  if (!ok) return std::nullopt;
  return names;
}

namespace {

bool WalkLevel(int folder, const fs::path& prefix, const std::function<void(const fs::path&, bool)>& visit, int depth) {
  if (depth > kMaxDepth) {
    errno = ELOOP;
    return false;
  }
  const auto names = ListFolder(folder);
  if (!names) return false;
  for (const auto& name : *names) {
    const auto st = StatAt(folder, name);
    if (!st) continue;  // gone meanwhile
    const bool is_folder = S_ISDIR(st->st_mode);
    visit(prefix / name, is_folder);
    if (!is_folder) continue;
    const UniqueFd child = OpenFolderAt(folder, name);
    if (!child) continue;  // swapped for a link or removed meanwhile: not entered
    if (!WalkLevel(child.get(), prefix / name, visit, depth + 1)) return false;
  }
  return true;
}

bool RemoveLevel(int folder, const std::string& name, int depth) {
  const auto st = StatAt(folder, name);
  if (!st) return errno == ENOENT;
  if (!S_ISDIR(st->st_mode)) return unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
  if (depth > kMaxDepth) return false;
  if (const UniqueFd child = OpenFolderAt(folder, name)) {
    struct stat opened {};
    // Only the folder that was looked at is emptied.
    if (fstat(child.get(), &opened) == 0 && opened.st_dev == st->st_dev && opened.st_ino == st->st_ino) {
      for (const auto& inner : ListFolder(child.get()).value_or(std::vector<std::string>{})) {
        RemoveLevel(child.get(), inner, depth + 1);
      }
    }
  }
  return unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace

bool WalkFolder(int folder, const std::function<void(const fs::path&, bool)>& visit) {
  return WalkLevel(folder, fs::path(), visit, 0);
}

bool RemoveTreeAt(int folder, const std::string& name) { return RemoveLevel(folder, name, 0); }

// openat2 is used where the kernel has it, in a program without the test library (fault_seams.h).
__attribute__((weak)) bool fault_seams::Openat2Missing() { return false; }

}  // namespace platform
