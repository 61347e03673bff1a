/*
 * Maps a Windows path to its host path and asks statx for the entry's own birth time, in seconds
 * since 1970, or none.
 */
#include "platform/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/paths.h"

namespace platform {

std::optional<std::int64_t> FileCreationTime(std::wstring_view windows_path) {
  const auto host = HostPath(windows_path);
  if (host.empty()) return std::nullopt;
  struct statx st {};
  if (::statx(AT_FDCWD, host.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &st) != 0 || !(st.stx_mask & STATX_BTIME)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(st.stx_btime.tv_sec);
}

}  // namespace platform
