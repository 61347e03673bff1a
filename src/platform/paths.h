// Windows path text and its place on the host. Program logic keeps Windows paths
// ("C:\Program Files\Corvane", "D:/x", "\\?\C:\x"); HostPath is the one way to hand a path to a
// library or a system call.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Normal form of a Windows path: "\\?\" dropped, '/' turned into '\', separators folded, the drive
// letter in upper case, "." and ".." resolved (".." stops at the drive root, as on Windows). Only a
// drive root keeps its trailing separator ("C:\"). A relative path stays relative.
std::wstring NormalizePath(std::wstring_view path);

// True for "X:" followed by a separator or nothing.
bool IsAbsolutePath(std::wstring_view path);

// The host path of a Windows path: an absolute path maps through the drive table (empty when the
// drive does not exist); a relative one stays relative to the current host folder.
std::filesystem::path HostPath(std::wstring_view windows_path);

// The Windows form of a host path: under the drive whose host folder holds it (the longest match),
// else under Z: when the table has a drive for "/"; empty when no drive holds it.
std::wstring WindowsPathOf(const std::filesystem::path& host_path);

// Joins two Windows path parts with exactly one '\' between them.
std::wstring PathJoin(std::wstring_view base, std::wstring_view name);
// The last element ("C:\a\b.txt" -> "b.txt"); empty for a drive root.
std::wstring PathFileName(std::wstring_view path);
// Everything before the last element ("C:\a\b.txt" -> "C:\a", "C:\a" -> "C:\").
std::wstring PathParent(std::wstring_view path);
// True when `name` is one plain path element: not empty, not "." or "..", no separator, no drive
// colon, no character Windows forbids in a file name. Names from servers and configurations must
// pass this before they become part of a path.
bool IsSafePathElement(std::wstring_view name);

}  // namespace platform
