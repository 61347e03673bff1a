// A download's body on its way to the target file. It is written into a temporary beside the
// target ("<target>.part"), locked while it is written so that a second download of the same target
// fails instead of mixing its bytes in, and renamed onto the target only once the whole body has
// come with a 2xx status: a failed download leaves nothing under the target's name. A body that would
// pass its bound is refused before a byte of it past the bound is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace net {

// How much a download may bring: the listed size of what it fetches (the body has exactly that
// many bytes), or only a most, for a file no list gives a size for.
struct DownloadBound {
  std::int64_t bytes = -1;  // -1: the "net.max_reply_bytes" setting
  bool exact = false;
  static DownloadBound Listed(std::int64_t size) { return {size, true}; }
  static DownloadBound AtMost(std::int64_t most) { return {most, false}; }
};

class BodyFile {
 public:
  BodyFile(std::wstring target, DownloadBound bound);
  // Removes the temporary unless it was committed.
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  // The most the body may have (the listed size, for an exact bound).
  std::uint64_t limit() const { return limit_; }
  // Whether a reply announcing `length` bytes (-1: no length) may be taken: the listed size when
  // there is one, at most the limit otherwise.
  bool Admits(std::int64_t length) const;

  // Starts the body afresh (each try of a download does): 0, EBUSY while another download holds
  // the target, ELOOP when something other than a plain file is at the target, or the errno value.
  int Begin();
  // False when the bytes would pass the limit (error() is EFBIG, nothing of them is written) or
  // cannot be written (error() is the errno value).
  bool Append(const char* data, size_t size);
  // The body has all its bytes: as many as the list names, or any number within the limit.
  bool Whole() const;
  // Renames the temporary onto the target: 0 or the errno value.
  int Commit();

  std::uint64_t size() const { return size_; }
  int error() const { return error_; }

 private:
  void Discard();

  const std::wstring target_;
  const std::wstring temporary_;
  const bool exact_;
  const std::uint64_t limit_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  int error_ = 0;
};

}  // namespace net
