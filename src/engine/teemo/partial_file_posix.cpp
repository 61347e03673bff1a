#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "engine/teemo/partial_file.h"
#include "platform/paths.h"

namespace teemo {

PartialFile::~PartialFile() { Close(); }

int PartialFile::Open(std::wstring_view path, bool truncate) {
  Close();
  const std::filesystem::path host = platform::HostPath(path);
  if (host.empty()) return ENOENT;
  fd_ = ::open(host.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd_ < 0) return errno;
  // Locked before anything is cut: a second download of the same target must not touch the bytes
  // of the one that holds it. The name must still lead to the locked file: a holder that finished
  // meanwhile has renamed it onto the target.
  int error = 0;
  struct stat held {}, named {};
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK ? EBUSY : errno;
  } else if (::fstat(fd_, &held) != 0 || ::stat(host.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
             held.st_dev != named.st_dev) {
    error = EBUSY;
  } else if (truncate && ::ftruncate(fd_, 0) != 0) {
    error = errno;
  }
  if (error != 0) {
    Close();
    return error;
  }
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
  const std::filesystem::path from = platform::HostPath(path_), to = platform::HostPath(target);
  if (from.empty() || to.empty()) return ENOENT;
  // Renamed before the lock goes with the descriptor: a download waiting for it finds the name gone.
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  Close();
  return 0;
}

void PartialFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::int64_t PartialFile::Size() const {
  struct stat st {};
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

}  // namespace teemo
