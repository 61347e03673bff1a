/*
 * Reads the process and device file systems under the roots the settings give. ProcPath and
 * SysPath join a relative entry onto the configured root, and every text read goes through
 * ReadWhole, which reads by chunks and gives up past kMaxProcFileBytes. Link entries are read with
 * read_symlink and lose the kernel's deleted suffix. This process's own entries fall back from the
 * configured root to the kernel's. The parsers on top split stat lines after the command name and
 * accept numbers only as bare digits.
 */
#include "platform/proc_fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "platform/settings.h"

namespace platform {
namespace {

// An empty relative part leaves the root itself, so ProcPath() names the folder to list.
std::filesystem::path Under(const std::string& root, std::string_view relative) {
  std::filesystem::path path = root;
  if (!relative.empty()) path /= relative;
  return path;
}

// Read by the chunk up to the cap: these files report no size (or a wrong one) and a hostile or
// broken tree may hold one that never ends.
std::optional<std::string> ReadWhole(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO placed in a fixture tree from blocking the open, and O_NOCTTY keeps a
  // terminal device from becoming the controlling terminal.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[16384];
  bool failed = false;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The cap is checked before appending, so a file of exactly kMaxProcFileBytes passes and one
    // more byte fails; a read error also discards whatever was already read.
    if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMaxProcFileBytes) {
      failed = true;
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Closed on both the failing and the succeeding path before the result is given.
  close(fd);
  if (failed) return std::nullopt;
  return text;
}

std::optional<std::filesystem::path> ReadLinkEntry(const std::filesystem::path& path) {
  std::error_code ec;
  std::string target = std::filesystem::read_symlink(path, ec).string();
  if (ec) return std::nullopt;
  // For example "/opt/app (deleted)" becomes "/opt/app"; any other target is returned as read.
  if (constexpr std::string_view kDeleted = " (deleted)"; target.ends_with(kDeleted)) {
    target.resize(target.size() - kDeleted.size());
  }
  return std::filesystem::path(target);
}

}  // namespace

std::filesystem::path ProcPath(std::string_view relative) { return Under(PlatformSettings().proc_root, relative); }

std::optional<std::string> ReadProcFile(std::string_view relative) { return ReadWhole(ProcPath(relative)); }

std::optional<std::filesystem::path> ReadProcLink(std::string_view relative) {
  return ReadLinkEntry(ProcPath(relative));
}

namespace {
std::filesystem::path OwnProcPath(std::string_view entry) {
  std::error_code ec;
  // Tried in order: the configured root's "self", the configured root's folder for this process's
  // id, then the kernel's "/proc/self". symlink_status makes a link count as present even when its
  // target is gone.
  for (const std::filesystem::path& folder : {ProcPath("self"), ProcPath(std::to_string(getpid())), std::filesystem::path("/proc/self")}) {
    const auto path = folder / entry;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return path;
  }
  // When none has the entry, the kernel's path is still returned, so the failure shows in the read
  // that follows.
  return std::filesystem::path("/proc/self") / entry;
}
}  // namespace

std::optional<std::filesystem::path> ReadOwnProcLink(std::string_view entry) { return ReadLinkEntry(OwnProcPath(entry)); }

std::optional<std::string> ReadOwnProcFile(std::string_view entry) { return ReadWhole(OwnProcPath(entry)); }

std::optional<std::vector<std::string>> ReadProcStatFields(std::string_view pid) {
  const auto text = ReadProcFile(std::string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The last ')' ends the command name, which may hold ')' itself: for "42 (a) b) S 1" the fields
  // start at "S".
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  for (std::size_t at = close + 1; at < text->size();) {
    const std::size_t start = text->find_first_not_of(" \n", at);
    if (start == std::string::npos) break;
    // min turns the npos of the last field into the end of the text.
    const std::size_t end = std::min(text->find_first_of(" \n", start), text->size());
    fields.push_back(text->substr(start, end - start));
    at = end;
  }
  return fields;
}

std::optional<std::uint64_t> ParseProcNumber(std::string_view text, int base, std::uint64_t max) {
  // Signs are refused here. The end check below refuses trailing text, so "12\n" fails.
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // A value too large for 64 bits comes back from from_chars as an error, and one above `max`
  // fails the same way.
  if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::filesystem::path SysPath(std::string_view relative) { return Under(PlatformSettings().sys_root, relative); }

std::optional<std::string> ReadSysFile(std::string_view relative) {
  auto text = ReadWhole(SysPath(relative));
  // Only one trailing newline is removed.
  if (text && text->ends_with('\n')) text->pop_back();
  return text;
}

std::optional<std::vector<std::string>> ListSysFolder(std::string_view relative, int& error) {
  std::error_code ec;
  std::vector<std::string> names;
  // increment(ec) stops at the first error instead of throwing. Names gathered before that error
  // are dropped.
  for (std::filesystem::directory_iterator it(SysPath(relative), ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    error = ec.value();
    return std::nullopt;
  }
  // directory_iterator's order is unspecified, so the names are sorted.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace platform
