// Windows path text and its place on the host. Program logic keeps Windows paths
// ("C:\Program Files\Corvane", "D:/x", "\\?\C:\x"); HostPath is the one way to hand a path to a
// library or a system call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The forms a Windows path takes.
enum class PathKind {
  kDrive,     // "C:\x", "C:", "\\?\C:\x", "\\.\C:\x"
  kRooted,    // "\x": rooted on the current drive
  kRelative,  // "x\y"
  kNetwork,   // "\\server\share", "\\?\UNC\server\share"
  kDevice,    // "\\.\Name", "\\?\Name"
};
PathKind ClassifyPath(std::wstring_view path);

// Normal form of a Windows path: "\\?\" or "\\.\" before a drive dropped, "\\?\UNC\" turned
// into "\\", '/' turned into '\', separators folded, the drive letter in upper case, "." and ".."
// resolved (".." stops at the drive root, as on Windows). Only a drive root keeps its
// trailing separator ("C:\"). A relative path stays relative, a rooted one stays without a drive.
std::wstring NormalizePath(std::wstring_view path);

// True for "X:" followed by a separator or nothing (also behind "\\?\").
bool IsAbsolutePath(std::wstring_view path);

// The drive paths without a drive letter are rooted at: the drive of the host's working folder,
// or C: when that folder lies on no drive or on the drive that stands for the whole host.
wchar_t CurrentDrive();

// The full Windows path as GetFullPathNameW gives it: a rooted path ("\x") on the current drive, a
// relative one against the Windows path of the working folder, ".." stopping at the drive root
// ("C:\..\..\x" is "C:\x"). A relative path while the working folder lies on no drive stays
// relative; network and device paths are only normalized.
std::wstring FullPath(std::wstring_view path);

// The host path of a Windows path, through FullPath and the drive table: empty when the path has no
// drive or its drive does not exist, so no path maps outside its drive's host folder. Network and
// device paths map to nothing: the sandbox has no shares and no devices.
std::filesystem::path HostPath(std::wstring_view windows_path);

// Why HostPath gives nothing: kErrorBadNetPath (53) for a network path, kErrorFileNotFound for a
// device, kErrorPathNotFound for a drive not in the table; kErrorSuccess when it maps.
std::uint32_t HostPathError(std::wstring_view windows_path);

// True for an absolute path on a drive of the drive table. Folders named by options and registry
// values must pass this before they are used.
bool IsAbsolutePathOnDrive(std::wstring_view path);

// The Windows form of a host path: under the drive whose host folder holds it (the longest match),
// else under Z: when the table has a drive for "/"; empty when no drive holds it.
std::wstring WindowsPathOf(const std::filesystem::path& host_path);

// '\' or '/': Windows takes either between path elements.
bool IsPathSeparator(wchar_t c);

// Joins two Windows path parts with exactly one '\' between them.
std::wstring PathJoin(std::wstring_view base, std::wstring_view name);
// The last element ("C:\a\b.txt" -> "b.txt"); empty for a drive root.
std::wstring PathFileName(std::wstring_view path);
// Everything before the last element ("C:\a\b.txt" -> "C:\a", "C:\a" -> "C:\").
std::wstring PathParent(std::wstring_view path);
// True when `name` is one plain path element: not empty, not "." or "..", no separator, no drive
// colon, no character Windows forbids in a file name, no reserved device name ("NUL", "com1.txt").
// Names from servers and configurations must pass this before they become part of a path.
bool IsSafePathElement(std::wstring_view name);

}  // namespace platform
