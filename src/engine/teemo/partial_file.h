// The file a download is written into before it becomes the target: opened on a Windows path,
// written at any offset, given its full size up front, and renamed onto the target. Its folder is
// held from the open on, and the file is made, locked and renamed in it by descriptor, so a folder
// on the way swapped for a link meanwhile leads nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dir_fd.h"

namespace teemo {

class PartialFile {
 public:
  PartialFile() = default;
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // Opens the file for writing, creating it, and locks it for this object's life; `truncate` drops
  // what it held. 0, EBUSY when another download holds it, or the errno value.
  int Open(std::wstring_view path, bool truncate);
  // Sets the size and reserves the disk space for it, so a full disk shows before the transfer.
  int Reserve(std::int64_t size);
  // Cuts or extends the file to `size` without reserving.
  int Resize(std::int64_t size);
  int WriteAt(std::int64_t offset, const char* data, size_t length);
  // Renames onto `target`, which lies in the same folder (EXDEV otherwise), and closes. Nothing is synced: every archive's MD5 is checked before it
  // is used, so data a power cut loses is fetched again rather than waited for on every download.
  int CommitTo(std::wstring_view target);
  void Close();
  bool is_open() const { return fd_ >= 0; }
  // A read-only descriptor of the same file, opened by name in the folder held since the open;
  // invalid when the name no longer leads to it.
  platform::UniqueFd OpenReader() const;
  // The current size on disk, -1 when it cannot be read.
  std::int64_t Size() const;

 private:
  int fd_ = -1;
  std::optional<platform::EntryAt> at_;
  std::wstring path_;
};

}  // namespace teemo
