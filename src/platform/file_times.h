// When a file or folder was created, as GetFileAttributesExW's creation time answers it: the birth
// time the host's file system records (statx), in seconds since 1970 UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// None when the path maps to no host file, cannot be read, or its file system keeps no birth time.
// A link is not followed: its own time answers.
std::optional<std::int64_t> FileCreationTime(std::wstring_view windows_path);

}  // namespace platform
