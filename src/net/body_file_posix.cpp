#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/body_file.h"
#include "net/net_settings.h"
#include "platform/safe_files.h"

namespace net {
namespace {

std::uint64_t LimitOf(const DownloadBound& bound) {
  const std::int64_t bytes = bound.bytes >= 0 ? bound.bytes : LoadNetSettings().max_reply_bytes;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, bytes));
}

}  // namespace

BodyFile::BodyFile(std::wstring target, DownloadBound bound)
    : target_(std::move(target)), exact_(bound.exact && bound.bytes >= 0), limit_(LimitOf(bound)) {}

BodyFile::~BodyFile() { Discard(); }

bool BodyFile::Admits(std::int64_t length) const {
  if (length < 0) return true;
  return exact_ ? static_cast<std::uint64_t>(length) == limit_ : static_cast<std::uint64_t>(length) <= limit_;
}

int BodyFile::Begin() {
  Discard();
  size_ = 0;
  error_ = 0;
  at_ = platform::OpenParentFolder(target_);
  if (!at_) return error_ = errno != 0 ? errno : ENOENT;
  const int folder = at_->folder.get();
  temporary_ = at_->name + ".part";
  // A folder, a device or a link at the target is no file to replace.
  if (const auto st = platform::StatAt(folder, at_->name); st && !S_ISREG(st->st_mode)) return error_ = ELOOP;
  // Cut only once locked: the file may be another download's.
  platform::UniqueFd fd = platform::OpenLockedFileAt(folder, temporary_, 0644, platform::OwnerOfPath(target_));
  if (!fd) return error_ = errno;
  fd_ = fd.release();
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
  const int folder = at_->folder.get();
  // Renamed while still locked: a download waiting for the lock then finds the name gone.
  if (::renameat(folder, temporary_.c_str(), folder, at_->name.c_str()) != 0) return errno;
  ::close(fd_);
  fd_ = -1;
  return 0;
}

void BodyFile::Discard() {
  if (fd_ < 0) return;
  // Removed while still locked, so no other download's file is taken away.
  ::unlinkat(at_->folder.get(), temporary_.c_str(), 0);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace net
