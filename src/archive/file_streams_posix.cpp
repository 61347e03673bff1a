/*
 * Implements the host file streams on POSIX descriptors. InFileStream owns its descriptor and
 * keeps its own position, reading with pread so the descriptor's offset is never used;
 * OutFileStream writes through a descriptor its owner closes, moves the kernel offset with write
 * and lseek, and keeps the first errno so the owner can report why after the library saw only
 * kFail.
 */
#include "archive/file_streams_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace bit7z::abi {

InFileStream* InFileStream::Open(const std::filesystem::path& path) {
  // The archive read is the one whose digest was checked: a link put in its place is not followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return new InFileStream(fd);
}

// The duplicate is closed alone by the destructor; reads use pread from position_, which starts at
// 0, so the offset shared with fd does not matter.
InFileStream* InFileStream::Duplicate(int fd) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  return new InFileStream(own);
}

InFileStream::~InFileStream() { ::close(fd_); }

HRESULT InFileStream::Read(void* data, std::uint32_t size, std::uint32_t* processed) {
  std::uint32_t done = 0;
  // Loops until size bytes are in, retrying on EINTR; end of file stops early with kOk and a short
  // count, and an error still reports the bytes already read.
  while (done < size) {
    const ssize_t n = ::pread(fd_, static_cast<char*>(data) + done, size - done, static_cast<off_t>(position_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (processed) *processed = done;
      return kFail;
    }
    if (n == 0) break;
    done += static_cast<std::uint32_t>(n);
    position_ += static_cast<std::uint64_t>(n);
  }
  if (processed) *processed = done;
  return kOk;
}

HRESULT InFileStream::Seek(std::int64_t offset, std::uint32_t origin, std::uint64_t* new_position) {
  std::int64_t base = 0;
  if (origin == 1) {
    base = static_cast<std::int64_t>(position_);
  } else if (origin == 2) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return kFail;
    base = st.st_size;
  } else if (origin != 0) {
    return kInvalidArgument;
  }
  // Example: at position 100, Seek(-30, 1) gives 70, while Seek(-200, 1) is refused and leaves the
  // position at 100; seeking past the end is allowed, and reads there return 0 bytes.
  if (base + offset < 0) return static_cast<HRESULT>(0x80070083u);  // negative seek
  position_ = static_cast<std::uint64_t>(base + offset);
  if (new_position) *new_position = position_;
  return kOk;
}

HRESULT InFileStream::GetSize(std::uint64_t* size) {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return kFail;
  *size = static_cast<std::uint64_t>(st.st_size);
  return kOk;
}

bool InFileStream::Find(const Guid& iid, void** object) {
  return Offer<ISequentialInStream>(iid, kIidSequentialInStream, object) || Offer<IInStream>(iid, kIidInStream, object) ||
      Offer<IStreamGetSize>(iid, kIidStreamGetSize, object);
}

HRESULT OutFileStream::Write(const void* data, std::uint32_t size, std::uint32_t* processed) {
  std::uint32_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, static_cast<const char*>(data) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes would never advance done and the loop would spin, so it fails too and is
    // recorded as ENOSPC; only the first error is kept.
    if (n <= 0) {
      if (error_ == 0) error_ = n < 0 ? errno : ENOSPC;
      if (processed) *processed = done;
      return kFail;
    }
    done += static_cast<std::uint32_t>(n);
  }
  if (processed) *processed = done;
  return kOk;
}

HRESULT OutFileStream::Seek(std::int64_t offset, std::uint32_t origin, std::uint64_t* new_position) {
  const int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
  if (whence < 0) return kInvalidArgument;
  const off_t at = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (at < 0) return kFail;
  if (new_position) *new_position = static_cast<std::uint64_t>(at);
  return kOk;
}

HRESULT OutFileStream::SetSize(std::uint64_t size) {
  return ::ftruncate(fd_, static_cast<off_t>(size)) == 0 ? kOk : kFail;
}

bool OutFileStream::Find(const Guid& iid, void** object) {
  return Offer<ISequentialOutStream>(iid, kIidSequentialOutStream, object) || Offer<IOutStream>(iid, kIidOutStream, object);
}

}  // namespace bit7z::abi
