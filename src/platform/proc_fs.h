// The host's process and device file systems. Everything the layer learns about running processes,
// the machine's CPU times and memory, and its devices comes from them, read through these functions
// only. Their roots are the settings "platform.proc_root" and "platform.sys_root", so tests can put
// fixture trees in their place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The path of an entry of the process file system ("self/exe", "1234/stat", "stat"; empty: its root).
std::filesystem::path ProcPath(std::string_view relative = {});

// The most read of one entry: a maps file of some ten thousand regions fits many times over.
inline constexpr std::size_t kMaxProcFileBytes = 4u << 20;

// The whole text of an entry; none when it cannot be read or holds more than kMaxProcFileBytes.
std::optional<std::string> ReadProcFile(std::string_view relative);

// The target of a link entry ("<pid>/exe"), without the " (deleted)" the kernel adds to a replaced
// or removed file; none when it cannot be read.
std::optional<std::filesystem::path> ReadProcLink(std::string_view relative);

// The fields of "<pid>/stat" after the parenthesised command name (which may hold blanks): element
// 0 is the state (field 3 of the kernel's numbering); none when it cannot be read.
std::optional<std::vector<std::string>> ReadProcStatFields(std::string_view pid);

// A number of these files: only digits of `base` (no sign, blank or trailing text) and at most
// `max`; none for anything else.
std::optional<std::uint64_t> ParseProcNumber(std::string_view text, int base = 10, std::uint64_t max = UINT64_MAX);

// An entry of this process ("exe", "cmdline"): under the root's "self", or its own id's folder, and
// when the root is a fixture tree that has neither, the kernel's own.
std::optional<std::filesystem::path> ReadOwnProcLink(std::string_view entry);
std::optional<std::string> ReadOwnProcFile(std::string_view entry);

// The path of an entry of the device file system ("class/net", "bus/pci/devices/0000:00:02.0/vendor").
std::filesystem::path SysPath(std::string_view relative = {});

// The text of a device attribute without its trailing newline; none when it cannot be read or holds
// more than kMaxProcFileBytes.
std::optional<std::string> ReadSysFile(std::string_view relative);

// The names in a folder of the device file system in name order; none when it cannot be listed
// (`error` then holds the errno).
std::optional<std::vector<std::string>> ListSysFolder(std::string_view relative, int& error);

}  // namespace platform
