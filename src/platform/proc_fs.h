// The host's process file system. Everything the layer learns about running processes and the
// machine's CPU times comes from it, read through these functions only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The path of an entry of the process file system ("self/exe", "1234/stat", "stat"; empty: its root).
std::filesystem::path ProcPath(std::string_view relative = {});

// The whole text of an entry; none when it cannot be read.
std::optional<std::string> ReadProcFile(std::string_view relative);

// The target of a link entry ("<pid>/exe"), without the " (deleted)" the kernel adds to a replaced
// or removed file; none when it cannot be read.
std::optional<std::filesystem::path> ReadProcLink(std::string_view relative);

}  // namespace platform
