// The host's process and device file systems. Everything the layer learns about running processes,
// the machine's CPU times and memory, and its devices comes from them, read through these functions
// only. Their roots are the settings "platform.proc_root" and "platform.sys_root", so tests can put
// fixture trees in their place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The path of an entry of the process file system ("self/exe", "1234/stat", "stat"; empty: its root).
std::filesystem::path ProcPath(std::string_view relative = {});

// The whole text of an entry; none when it cannot be read.
std::optional<std::string> ReadProcFile(std::string_view relative);

// The target of a link entry ("<pid>/exe"), without the " (deleted)" the kernel adds to a replaced
// or removed file; none when it cannot be read.
std::optional<std::filesystem::path> ReadProcLink(std::string_view relative);

// The path of an entry of the device file system ("class/net", "bus/pci/devices/0000:00:02.0/vendor").
std::filesystem::path SysPath(std::string_view relative = {});

// The text of a device attribute without its trailing newline; none when it cannot be read.
std::optional<std::string> ReadSysFile(std::string_view relative);

// The names in a folder of the device file system in name order; none when it cannot be listed
// (`error` then holds the errno).
std::optional<std::vector<std::string>> ListSysFolder(std::string_view relative, int& error);

}  // namespace platform
