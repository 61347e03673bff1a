#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/teemo/partial_file.h"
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
  const auto to = platform::OpenParentFolder(target);
  if (!to) return errno != 0 ? errno : ENOENT;
  // The target's name is taken from its own path; the rename happens in the folder held since the
  // open, and only when that is the target's folder.
  struct stat held {}, named {};
  if (::fstat(at_->folder.get(), &held) != 0 || ::fstat(to->folder.get(), &named) != 0) return errno;
  if (held.st_ino != named.st_ino || held.st_dev != named.st_dev) return EXDEV;
  const int folder = at_->folder.get();
  // Renamed before the lock goes with the descriptor: a download waiting for it finds the name gone.
  if (::renameat(folder, at_->name.c_str(), folder, to->name.c_str()) != 0) return errno;
  Close();
  return 0;
}

void PartialFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  at_.reset();
}

std::int64_t PartialFile::Size() const {
  struct stat st {};
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

}  // namespace teemo
