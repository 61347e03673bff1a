// Work in folders another account can change, by descriptor. From a folder this process trusts (the
// sandbox root, a drive's folder, /dev/shm), a path is resolved one element at a time without
// following a link and without leaving that folder; everything after that works on descriptors
// (fstat, fchown, fchmod, unlinkat, renameat2, fdopendir), so nothing another account swaps in
// between can lead the work elsewhere. A path that is checked first and then opened by its text is
// never safe: the check and the open may see different folders.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// One descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens a folder by a path whose every element the caller trusts (links in it are followed), as
// the start of the calls below. O_PATH: it serves for *at calls and fstat only.
UniqueFd OpenTrustedFolder(const std::filesystem::path& host);

// Opens `relative` below the folder `dir` with open(2) `flags` (O_NOFOLLOW and O_CLOEXEC added),
// following no link on the way or at its end and never leaving `dir` (no "..", nothing absolute):
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS, or, where the kernel
// has no openat2, a walk of O_PATH | O_NOFOLLOW opens one element at a time. An empty `relative`
// opens `dir` itself again. Invalid with errno set on failure: ELOOP for a link on the way or at
// the end (O_PATH | O_NOFOLLOW opens the link itself), EXDEV for a way out of `dir`.
UniqueFd OpenBeneath(int dir, const std::filesystem::path& relative, int flags, mode_t mode = 0);

// The folder that holds the last element of `relative` below `dir`, opened as OpenBeneath does
// (O_PATH | O_DIRECTORY), and that element's name: the place for the *at calls. None with errno set
// when the folder cannot be reached or `relative` names no element.
struct EntryAt {
  UniqueFd folder;
  std::string name;
};
std::optional<EntryAt> OpenParentBeneath(int dir, const std::filesystem::path& relative);

// The entry `name` of `folder` as it is now, without following a link.
std::optional<struct stat> StatAt(int folder, const std::string& name);

// Opens the regular file `name` of `folder` without following a link and without waiting on a
// planted FIFO; a writer also refuses a file with other hard links (it could be any file of the
// machine). O_TRUNC applies only after those checks. Invalid with errno set (ELOOP for anything but
// such a file).
UniqueFd OpenRegularAt(int folder, const std::string& name, int flags, mode_t mode = 0);

// The bytes from a descriptor's position to its end; none when reading fails or they pass
// `max_bytes` (the file may grow while it is read).
std::optional<std::string> ReadToEnd(int fd, std::uint64_t max_bytes = UINT64_MAX);

// Opens the folder `name` of `folder` for listing, never through a link.
UniqueFd OpenFolderAt(int folder, const std::string& name);

// The names in a folder (without "." and ".."), unsorted; none when it cannot be read.
std::optional<std::vector<std::string>> ListFolder(int folder);

// Visits every entry below `folder`, folders before what they hold, with its path relative to
// `folder` and whether it is a real folder; a link is visited but never entered, and a folder
// swapped for a link while the walk goes is not entered either. False when a folder could not be
// read or the tree is deeper than a sane limit: the walk ends there.
bool WalkFolder(int folder, const std::function<void(const std::filesystem::path& relative, bool is_folder)>& visit);

// Removes the entry `name` of `folder` and, when it is a real folder, everything below it, by
// descriptors: a link is removed as a link, never followed. True when nothing is left at the name.
bool RemoveTreeAt(int folder, const std::string& name);

}  // namespace platform
