#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "net/body_file.h"
#include "net/net_settings.h"
#include "platform/files.h"
#include "platform/safe_files.h"

namespace net {
namespace {

std::uint64_t LimitOf(const DownloadBound& bound) {
  const std::int64_t bytes = bound.bytes >= 0 ? bound.bytes : LoadNetSettings().max_reply_bytes;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, bytes));
}

}  // namespace

BodyFile::BodyFile(std::wstring target, DownloadBound bound)
    : target_(std::move(target)), temporary_(target_ + L".part"), exact_(bound.exact && bound.bytes >= 0),
      limit_(LimitOf(bound)) {}

BodyFile::~BodyFile() { Discard(); }

bool BodyFile::Admits(std::int64_t length) const {
  if (length < 0) return true;
  return exact_ ? static_cast<std::uint64_t>(length) == limit_ : static_cast<std::uint64_t>(length) <= limit_;
}

int BodyFile::Begin() {
  Discard();
  size_ = 0;
  error_ = 0;
  // A folder, a device or a link at the target is no file to replace.
  if (platform::PathExists(target_) && !platform::IsRegularFile(target_)) return error_ = ELOOP;
  // Cut only once locked: the file may be another download's.
  const int fd = platform::OpenFile(temporary_, O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return error_ = errno;
  // The name must still lead to the locked file: a holder that finished meanwhile has renamed it
  // onto the target.
  struct stat held {}, named {};
  const std::filesystem::path host = platform::HostPathNoLinks(temporary_);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error_ = errno == EWOULDBLOCK ? EBUSY : errno;
  } else if (::fstat(fd, &held) != 0 || ::stat(host.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
             held.st_dev != named.st_dev) {
    error_ = EBUSY;
  }
  if (error_ != 0) {
    ::close(fd);
    return error_;
  }
  fd_ = fd;
  if (::ftruncate(fd_, 0) != 0) {
    error_ = errno;
    Discard();
  }
  return error_;
}

bool BodyFile::Append(const char* data, size_t size) {
  if (fd_ < 0) return false;
  if (size > limit_ - size_) {
    error_ = EFBIG;
    return false;
  }
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n < 0 ? errno : EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool BodyFile::Whole() const { return fd_ >= 0 && error_ == 0 && (!exact_ || size_ == limit_); }

int BodyFile::Commit() {
  if (fd_ < 0) return error_ != 0 ? error_ : EBADF;
  const std::filesystem::path from = platform::HostPathNoLinks(temporary_), to = platform::HostPathNoLinks(target_);
  if (from.empty() || to.empty()) return ENOENT;
  // Renamed while still locked: a download waiting for the lock then finds the name gone.
  if (std::rename(from.c_str(), to.c_str()) != 0) return errno;
  ::close(fd_);
  fd_ = -1;
  return 0;
}

void BodyFile::Discard() {
  if (fd_ < 0) return;
  // Removed while still locked, so no other download's file is taken away.
  platform::RemoveFile(temporary_);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace net
