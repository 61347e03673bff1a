#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "engine/teemo/partial_file.h"
#include "platform/paths.h"
#include "platform/safe_files.h"

namespace teemo {

PartialFile::~PartialFile() { Close(); }

int PartialFile::Open(std::wstring_view path, bool truncate) {
  Close();
  auto at = platform::OpenParentFolder(path);
  if (!at) return errno != 0 ? errno : ENOENT;
  // Locked before anything is cut: a second download of the same target must not touch the bytes
  // of the one that holds it.
  platform::UniqueFd fd = platform::OpenLockedFileAt(at->folder.get(), at->name, 0644, platform::OwnerOfPath(path));
  if (!fd) return errno;
  if (truncate && ::ftruncate(fd.get(), 0) != 0) return errno;
  fd_ = fd.release();
  at_ = std::move(at);
  path_ = path;
  return 0;
}

int PartialFile::Reserve(std::int64_t size) {
  if (int error = Resize(size)) return error;
  if (size == 0) return 0;
  const int error = ::posix_fallocate(fd_, 0, size);
  // A file system without reservation still takes the writes.
  return error == EOPNOTSUPP || error == EINVAL ? 0 : error;
}

int PartialFile::Resize(std::int64_t size) { return ::ftruncate(fd_, size) == 0 ? 0 : errno; }

int PartialFile::WriteAt(std::int64_t offset, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::pwrite(fd_, data, length, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    length -= static_cast<size_t>(n);
    offset += n;
  }
  return 0;
}

int PartialFile::CommitTo(std::wstring_view target) {
  if (fd_ < 0) return EBADF;
  const std::filesystem::path from = platform::HostPath(path_), to = platform::HostPath(target);
  if (from.empty() || to.empty()) return ENOENT;
  // The target lies beside the partial file: it is renamed by name alone in the folder held since
  // the open, never in whatever the folder's path leads to now.
  if (from.parent_path() != to.parent_path()) return EXDEV;
  const int folder = at_->folder.get();
  // Renamed before the lock goes with the descriptor: a download waiting for it finds the name gone.
  if (::renameat(folder, at_->name.c_str(), folder, to.filename().c_str()) != 0) return errno;
  Close();
  return 0;
}

void PartialFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  at_.reset();
}

platform::UniqueFd PartialFile::OpenReader() const {
  if (fd_ < 0) return {};
  platform::UniqueFd reader(::openat(at_->folder.get(), at_->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat held {}, opened {};
  if (!reader || ::fstat(fd_, &held) != 0 || ::fstat(reader.get(), &opened) != 0 || held.st_dev != opened.st_dev ||
      held.st_ino != opened.st_ino)
    return {};
  return reader;
}

std::int64_t PartialFile::Size() const {
  struct stat st {};
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

}  // namespace teemo
