/*
 * Windows path text and its link to host folders. ClassifyPath sorts text into the PathKind forms.
 * NormalizePath folds separators, prefixes, "." and "..", building on that classification.
 * FullPath roots drive-less paths on CurrentDrive or the working folder, then normalizes. HostPath
 * sends the full path through the drive table (FindDrive, DriveHostFolder), and WindowsPathOf maps
 * host paths back by the longest matching host folder. Splitting, joining and name checks work on
 * the raw text alone.
 */
#include "platform/paths.h"

#include <cwctype>
#include <vector>

#include "platform/drives.h"
#include "platform/text.h"
#include "platform/win32_error.h"

namespace platform {
namespace {

bool HasDrive(std::wstring_view p) {
  // iswalpha may accept non-ASCII letters, so the < 0x80 test limits drives to A–Z and a–z.
  return p.size() >= 2 && p[1] == L':' && std::iswalpha(static_cast<wint_t>(p[0])) && p[0] < 0x80;
}

}  // namespace

bool IsPathSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "C:x" is kDrive but fails the separator test, and so is not absolute.
bool IsAbsolutePath(std::wstring_view path) {
  if (ClassifyPath(path) != PathKind::kDrive) return false;
  // A kDrive path not starting with a letter has the four-character "\\?\" or "\\.\" prefix.
  if (!HasDrive(path)) path.remove_prefix(4);
  return HasDrive(path) && (path.size() == 2 || IsPathSeparator(path[2]));
}

PathKind ClassifyPath(std::wstring_view path) {
  const bool two_separators = path.size() >= 2 && IsPathSeparator(path[0]) && IsPathSeparator(path[1]);
  if (two_separators) {
    // "\\?\" and "\\.\" prefix a drive path, a device or (after "?") "UNC\server\share".
    if (path.size() >= 4 && (path[2] == L'?' || path[2] == L'.') && IsPathSeparator(path[3])) {
      const std::wstring_view rest = path.substr(4);
      // "\\?\C:x" is not a drive path and falls through to kDevice.
      if (HasDrive(rest) && (rest.size() == 2 || IsPathSeparator(rest[2]))) return PathKind::kDrive;
      // The UNC form is case-insensitive and counts only after '?'. "\\.\UNC\x" is a device.
      if (path[2] == L'?' && rest.size() >= 3 && (rest[0] == L'U' || rest[0] == L'u') &&
          (rest[1] == L'N' || rest[1] == L'n') && (rest[2] == L'C' || rest[2] == L'c') &&
          (rest.size() == 3 || IsPathSeparator(rest[3]))) {
        return PathKind::kNetwork;
      }
      return PathKind::kDevice;
    }
    // Two leading separators with no prefix, such as "//server/share", name a network path.
    return PathKind::kNetwork;
  }
  if (HasDrive(path)) return PathKind::kDrive;
  if (!path.empty() && IsPathSeparator(path[0])) return PathKind::kRooted;
  return PathKind::kRelative;
}

std::wstring NormalizePath(std::wstring_view path) {
  const PathKind kind = ClassifyPath(path);
  std::wstring prefix;
  if (kind == PathKind::kNetwork || kind == PathKind::kDevice) {
    // "\\?\UNC\server\share" loses seven characters, leaving "\server\share". The "\" prefix plus
    // the separator added at the end rebuilds "\\server\share".
    if (kind == PathKind::kNetwork && path[2] == L'?') {
      path.remove_prefix(7);  // "\\?\UNC" leaves "\server\share"
      prefix = L"\\";
    } else if (kind == PathKind::kDevice) {
      // A device keeps its four-character prefix with the separator turned to '\'. No further '\'
      // is added at the end.
      prefix = {L'\\', L'\\', path[2], L'\\'};
      path.remove_prefix(4);
    } else {
      // Server and share become ordinary parts, so ".." can remove the share:
      // "//server/share/../x" gives "\\server\x".
      prefix = L"\\";
      path.remove_prefix(1);
    }
  } else if (kind == PathKind::kDrive && !HasDrive(path)) {
    path.remove_prefix(4);  // "\\?\C:\..." and "\\.\C:\..."
  }
  bool absolute = kind != PathKind::kRelative;
  if (HasDrive(path)) {
    // "C:" alone gives prefix "C:" and no parts, so the output is "C:\".
    prefix = {static_cast<wchar_t>(std::towupper(static_cast<wint_t>(path[0]))), L':'};
    path.remove_prefix(2);
  }
  std::vector<std::wstring_view> parts;
  size_t i = 0;
  // Using <= lets an empty path or a trailing separator produce one last empty part, which is
  // folded away.
  while (i <= path.size()) {
    size_t j = i;
    while (j < path.size() && !IsPathSeparator(path[j])) ++j;
    const std::wstring_view part = path.substr(i, j - i);
    if (part.empty() || part == L".") {
      // folded
    } else if (part == L"..") {
      // In an absolute path, ".." at the root is dropped. In a relative one it is kept:
      // "a\..\..\b" gives "..\b".
      if (!parts.empty() && parts.back() != L"..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::wstring out = prefix;
  if (absolute && kind != PathKind::kDevice) out += L'\\';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += L'\\';
    out += parts[k];
  }
  return out;
}

wchar_t CurrentDrive() {
  std::error_code ec;
  // If the working folder cannot be read, or it lies under no usable drive, the result falls back
  // to C.
  const auto cwd = std::filesystem::current_path(ec);
  if (!ec) {
    const std::wstring windows = WindowsPathOf(cwd);
    if (HasDrive(windows)) {
      const auto drive = FindDrive(windows[0]);
      // The drive that stands for the whole host is no drive to root paths on.
      if (drive && DriveHostFolder(*drive) != std::filesystem::path("/")) return windows[0];
    }
  }
  return L'C';
}

std::wstring FullPath(std::wstring_view path) {
  switch (ClassifyPath(path)) {
    // A rooted path such as "\x" becomes "C:\x" when the current drive is C.
    case PathKind::kRooted: return std::wstring{CurrentDrive(), L':'} + NormalizePath(path);
    case PathKind::kRelative: {
      std::error_code ec;
      const auto cwd = std::filesystem::current_path(ec);
      // If the working folder cannot be read, or WindowsPathOf finds no drive for it, the base is
      // empty and the relative path stays relative.
      const std::wstring base = ec ? std::wstring() : WindowsPathOf(cwd);
      return NormalizePath(base.empty() ? path : PathJoin(base, path));
    }
    default: return NormalizePath(path);
  }
}

std::filesystem::path HostPath(std::wstring_view windows_path) {
  const PathKind kind = ClassifyPath(windows_path);
  if (kind == PathKind::kNetwork || kind == PathKind::kDevice) return {};
  const std::wstring normal = FullPath(windows_path);
  // A relative path left without a drive maps to nothing.
  if (!HasDrive(normal)) return {};
  const auto drive = FindDrive(normal[0]);
  if (!drive) return {};
  std::filesystem::path host = DriveHostFolder(*drive);
  // A normalized drive path starts with "X:\", so three characters are skipped.
  // "C:\Windows\System32" leaves "Windows\System32", which becomes host / "Windows/System32". No
  // "." or ".." remain, because absolute normalization removed them.
  std::wstring rest = normal.substr(3 <= normal.size() ? 3 : normal.size());
  if (rest.empty()) return host;
  for (auto& c : rest) {
    if (c == L'\\') c = L'/';
  }
  return host / NarrowUtf8(rest);
}

std::uint32_t HostPathError(std::wstring_view windows_path) {
  switch (ClassifyPath(windows_path)) {
    case PathKind::kNetwork: return kErrorBadNetPath;
    case PathKind::kDevice: return kErrorFileNotFound;
    // Network and device forms are answered before HostPath is tried. Any other empty result means
    // the path has no mapped drive.
    default: return HostPath(windows_path).empty() ? kErrorPathNotFound : kErrorSuccess;
  }
}

bool IsAbsolutePathOnDrive(std::wstring_view path) {
  // NormalizePath strips "\\?\" here, so the drive letter checked against the table is always at
  // index 0.
  if (!IsAbsolutePath(path) || ClassifyPath(path) != PathKind::kDrive) return false;
  const std::wstring normal = NormalizePath(path);
  return HasDrive(normal) && FindDrive(normal[0]).has_value();
}

std::wstring WindowsPathOf(const std::filesystem::path& host_path) {
  const auto target = std::filesystem::absolute(host_path).lexically_normal();
  const std::string target_text = target.string();
  const DriveInfo* best = nullptr;
  size_t best_len = 0;
  const auto drives = LoadDriveTable();
  std::string best_root;
  for (const auto& d : drives) {
    // Trailing slashes are trimmed so that the prefix test compares plain folder names. "/" itself
    // is kept.
    std::string root = std::filesystem::absolute(DriveHostFolder(d)).lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // The test needs an exact match or a '/' right after the root, so ".../drives/Cx" is not
    // inside ".../drives/C".
    const bool inside = target_text == root ||
                        (target_text.starts_with(root) && (root == "/" || target_text[root.size()] == '/'));
    // The longest root wins, so a drive for "/" only catches what no deeper drive holds.
    if (inside && (best == nullptr || root.size() > best_len)) {
      best = &d;
      best_len = root.size();
      best_root = root;
    }
  }
  if (!best) return {};
  // For root ".../drives/C" and target ".../drives/C/Users/x", the rest is "/Users/x". It becomes
  // "Users/x", then "C:\Users/x", and NormalizePath turns that into "C:\Users\x".
  std::string rest = target_text.substr(best_root == "/" ? 1 : best_root.size());
  while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
  std::wstring out = {best->letter, L':', L'\\'};
  out += WidenUtf8(rest);
  return NormalizePath(out);
}

std::wstring PathJoin(std::wstring_view base, std::wstring_view name) {
  // Separators at the end of base are kept as they are. With an empty base, the result is name
  // without its leading separators.
  std::wstring out(base);
  while (!name.empty() && IsPathSeparator(name.front())) name.remove_prefix(1);
  if (!out.empty() && !IsPathSeparator(out.back())) out += L'\\';
  out += name;
  return out;
}

std::wstring PathFileName(std::wstring_view path) {
  while (!path.empty() && IsPathSeparator(path.back())) path.remove_suffix(1);
  // "C:\" trims to "C:", a drive with no element, so the result is empty.
  if (path.size() == 2 && HasDrive(path)) return {};
  const size_t pos = path.find_last_of(L"\\/");
  return std::wstring(pos == std::wstring_view::npos ? path : path.substr(pos + 1));
}

std::wstring PathParent(std::wstring_view path) {
  while (path.size() > 3 && IsPathSeparator(path.back())) path.remove_suffix(1);
  const size_t pos = path.find_last_of(L"\\/");
  if (pos == std::wstring_view::npos) return {};
  // A parent at the drive root keeps its separator: "C:\a" gives "C:\", and "C:\" gives itself.
  if (pos == 2 && HasDrive(path)) return std::wstring(path.substr(0, 3));
  return std::wstring(path.substr(0, pos));
}

bool IsSafePathElement(std::wstring_view name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  for (wchar_t c : name) {
    if (c < 0x20 || c == L'\\' || c == L'/' || c == L':' || c == L'*' || c == L'?' || c == L'"' || c == L'<' ||
        c == L'>' || c == L'|') {
      return false;
    }
  }
  // Windows drops trailing dots and blanks, which could turn "x." into another name.
  if (name.back() == L'.' || name.back() == L' ') return false;
  // Reserved device names, with or without an extension, open the device instead of a file.
  std::wstring stem(name.substr(0, name.find(L'.')));
  while (!stem.empty() && stem.back() == L' ') stem.pop_back();
  // Only ASCII letters are upper-cased, which is enough to match the ASCII device names below.
  for (wchar_t& c : stem) c = (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
  if (stem == L"CON" || stem == L"PRN" || stem == L"AUX" || stem == L"NUL" || stem == L"CONIN$" || stem == L"CONOUT$")
    return false;
  // Only a single trailing digit counts. "COM" (three characters) and "LPT10" (five characters)
  // pass.
  const bool numbered = stem.size() == 4 && (stem.starts_with(L"COM") || stem.starts_with(L"LPT"));
  return !(numbered && stem[3] >= L'0' && stem[3] <= L'9');
}

}  // namespace platform
