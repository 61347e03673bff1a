#include "platform/safe_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "platform/sandbox_user.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// Closes the descriptor it holds when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// What the administrator makes is writable by nobody else.
mode_t ModeFor(FileOwner owner, mode_t mode) { return owner == FileOwner::kAdministrator ? mode & ~mode_t{022} : mode; }

// Gives an object this process just made to its owner, with its mode; only root changes owners.
bool GiveFd(int fd, FileOwner owner, mode_t mode) {
  if (owner == FileOwner::kUser && geteuid() == 0) {
    const SandboxUserAccount user = SandboxUser();
    if (fchown(fd, user.uid, user.gid) != 0) return false;
  }
  return fchmod(fd, ModeFor(owner, mode)) == 0;
}

// Opens an existing regular file without following a link and without waiting on a planted FIFO;
// a writer also refuses a file with other hard links (it could be any file of the machine).
int OpenRegular(const fs::path& host, int flags, mode_t mode = 0) {
  // Truncated only after the checks, so a file that fails them is left as it was.
  Fd fd(open(host.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
  if (fd.get() < 0) return -1;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) || ((flags & O_ACCMODE) != O_RDONLY && st.st_nlink > 1)) {
    errno = ELOOP;
    return -1;
  }
  if ((flags & O_TRUNC) && ftruncate(fd.get(), 0) != 0) return -1;
  if (!(flags & O_NONBLOCK)) fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd.release();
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

constexpr size_t kRandomHexDigits = 16;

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

// The name of a temporary that stands for `host` while it is made: ".<name>.<random hex>.tmp".
fs::path TemporaryBeside(const fs::path& host, const std::string& suffix) {
  fs::path temp = host;
  temp.replace_filename("." + host.filename().string() + "." + suffix + ".tmp");
  return temp;
}

// The one write path: a new temporary beside the file that nobody could have planted, filled by
// `fill`, then renamed over the file (or, without `overwrite`, only where no file is).
bool ReplaceWith(const fs::path& host, FileOwner owner, mode_t mode, bool overwrite,
                 const std::function<bool(int)>& fill) {
  if (host.filename().empty()) return false;
  fs::path temp;
  int made = -1;
  for (int attempt = 0; attempt < 8 && made < 0; ++attempt) {
    const std::string suffix = RandomHex();
    if (suffix.empty()) return false;
    temp = TemporaryBeside(host, suffix);
    made = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made < 0 && errno != EEXIST) return false;
  }
  if (made < 0) return false;
  Fd fd(made);
  bool ok = fill(fd.get()) && GiveFd(fd.get(), owner, mode);
  ok = close(fd.release()) == 0 && ok;
  if (ok) {
    ok = overwrite ? rename(temp.c_str(), host.c_str()) == 0
                   : renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, host.c_str(), RENAME_NOREPLACE) == 0;
  }
  if (!ok) unlink(temp.c_str());
  return ok;
}

// One folder, which appears with its owner and mode already set: a de-elevated process that finds
// a folder an elevated one just made can use it at once. Made under a temporary name, given to the
// owner, then renamed into place unless another process made the folder meanwhile.
bool MakeHostDirectory(const fs::path& host, FileOwner owner) {
  if (host.filename().empty()) return false;
  const std::string suffix = RandomHex();
  if (suffix.empty()) return false;
  const fs::path temp = TemporaryBeside(host, suffix);
  if (mkdir(temp.c_str(), 0700) != 0) return false;
  bool ok;
  {
    // Opened without following a link, so a folder swapped for one right after is left alone.
    Fd fd(open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    ok = fd.get() >= 0 && GiveFd(fd.get(), owner, 0755);
  }
  if (ok && renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, host.c_str(), RENAME_NOREPLACE) == 0) return true;
  const bool made_by_another = ok && errno == EEXIST;
  rmdir(temp.c_str());
  return made_by_another;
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

FileOwner OwnerOfPath(std::wstring_view windows_path) {
  const std::wstring full = FullPath(windows_path);
  const std::wstring profile = L"C:\\Users\\" + SandboxUser().name;
  const bool in_profile = full.size() >= profile.size() && IsAsciiCaseEqual(full.substr(0, profile.size()), profile) &&
                          (full.size() == profile.size() || full[profile.size()] == L'\\');
  return in_profile ? FileOwner::kUser : FileOwner::kAdministrator;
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

int OpenFile(std::wstring_view windows_path, int flags, mode_t mode) {
  const fs::path host = HostPathNoLinks(windows_path);
  if (host.empty()) {
    errno = ENOENT;
    return -1;
  }
  if ((flags & O_CREAT) && !(flags & O_EXCL)) {
    // Told apart so that only a file this call makes is handed to its owner.
    const int fd = OpenFile(windows_path, flags | O_EXCL, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
    flags &= ~O_CREAT;
  }
  Fd fd(OpenRegular(host, flags, mode));
  if (fd.get() < 0) return -1;
  if ((flags & O_CREAT) && !GiveFd(fd.get(), OwnerOfPath(windows_path), mode)) return -1;
  return fd.release();
}

std::string PrepareSqliteFile(std::wstring_view windows_path) {
  const fs::path host = HostPathNoLinks(windows_path);
  return !host.empty() && PrepareSqliteHostFile(host, OwnerOfPath(windows_path)) ? host.string() : std::string();
}

bool MakeHostDirectories(const fs::path& host, FileOwner owner) {
  fs::path target = host.lexically_normal();
  if (!target.has_filename()) target = target.parent_path();
  std::vector<fs::path> missing;
  struct stat st {};
  for (fs::path p = target; !p.empty() && lstat(p.c_str(), &st) != 0 && errno == ENOENT; p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!MakeHostDirectory(*it, owner)) return false;
  }
  return stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void RemoveLeftWriteTemporaries(const fs::path& host) {
  const std::string prefix = TemporaryBeside(host, "").filename().string();  // ".<name>..tmp"
  const std::string head = prefix.substr(0, prefix.size() - 4), tail = ".tmp";
  std::error_code ec;
  for (fs::directory_iterator it(host.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != head.size() + kRandomHexDigits + tail.size() || !name.starts_with(head) || !name.ends_with(tail))
      continue;
    const std::string_view hex = std::string_view(name).substr(head.size(), kRandomHexDigits);
    if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
    // A regular file only: a folder of that name is a folder being made.
    struct stat st {};
    if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(it->path().c_str());
  }
}

bool ReplaceHostFile(const fs::path& host, std::string_view bytes, FileOwner owner, mode_t mode) {
  return ReplaceWith(host, owner, mode, true, [&](int fd) { return WriteAll(fd, bytes); });
}

bool CopyHostFile(const fs::path& from, const fs::path& to, FileOwner owner, bool overwrite) {
  Fd in(OpenRegular(from, O_RDONLY));
  struct stat st {};
  if (in.get() < 0 || fstat(in.get(), &st) != 0) return false;
  return ReplaceWith(to, owner, st.st_mode & 0777, overwrite, [&](int out) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(in.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n == 0;
      if (!WriteAll(out, std::string_view(buffer, static_cast<size_t>(n)))) return false;
    }
  });
}

std::optional<std::string> ReadHostFile(const fs::path& host) {
  Fd fd(OpenRegular(host, O_RDONLY));
  if (fd.get() < 0) return std::nullopt;
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    data.append(buffer, static_cast<size_t>(n));
  }
}

bool PrepareSqliteHostFile(const fs::path& host, FileOwner owner) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const fs::path file = host.string() + suffix;
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return false;
  }
  // The database is the user's to read and write; the administrator's is readable by everyone.
  const mode_t mode = owner == FileOwner::kUser ? 0600 : 0644;
  Fd made(open(host.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (made.get() >= 0) return GiveFd(made.get(), owner, mode);
  return errno == EEXIST;
}

}  // namespace platform
