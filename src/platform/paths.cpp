#include "platform/paths.h"

#include <cwctype>
#include <vector>

#include "platform/drives.h"
#include "platform/text.h"

namespace platform {
namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool HasDrive(std::wstring_view p) {
  return p.size() >= 2 && p[1] == L':' && std::iswalpha(static_cast<wint_t>(p[0])) && p[0] < 0x80;
}

}  // namespace

bool IsAbsolutePath(std::wstring_view path) {
  if (path.starts_with(L"\\\\?\\")) path.remove_prefix(4);
  return HasDrive(path) && (path.size() == 2 || IsSeparator(path[2]));
}

std::wstring NormalizePath(std::wstring_view path) {
  if (path.starts_with(L"\\\\?\\") || path.starts_with(L"//?/")) path.remove_prefix(4);
  std::wstring prefix;
  bool absolute = false;
  if (HasDrive(path)) {
    prefix = {static_cast<wchar_t>(std::towupper(static_cast<wint_t>(path[0]))), L':'};
    path.remove_prefix(2);
    absolute = true;
  } else if (!path.empty() && IsSeparator(path[0])) {
    absolute = true;  // rooted on the current drive
  }
  std::vector<std::wstring_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = i;
    while (j < path.size() && !IsSeparator(path[j])) ++j;
    const std::wstring_view part = path.substr(i, j - i);
    if (part.empty() || part == L".") {
      // folded
    } else if (part == L"..") {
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
  if (absolute) out += L'\\';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += L'\\';
    out += parts[k];
  }
  return out;
}

std::filesystem::path HostPath(std::wstring_view windows_path) {
  const std::wstring normal = NormalizePath(windows_path);
  if (!HasDrive(normal)) {
    std::wstring rel = normal;
    for (auto& c : rel) {
      if (c == L'\\') c = L'/';
    }
    return std::filesystem::path(NarrowUtf8(rel));
  }
  const auto drive = FindDrive(normal[0]);
  if (!drive) return {};
  std::filesystem::path host = DriveHostFolder(*drive);
  std::wstring rest = normal.substr(3 <= normal.size() ? 3 : normal.size());
  if (rest.empty()) return host;
  for (auto& c : rest) {
    if (c == L'\\') c = L'/';
  }
  return host / NarrowUtf8(rest);
}

std::wstring WindowsPathOf(const std::filesystem::path& host_path) {
  const auto target = std::filesystem::absolute(host_path).lexically_normal();
  const std::string target_text = target.string();
  const DriveInfo* best = nullptr;
  size_t best_len = 0;
  const auto drives = LoadDriveTable();
  std::string best_root;
  for (const auto& d : drives) {
    std::string root = std::filesystem::absolute(DriveHostFolder(d)).lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const bool inside = target_text == root ||
                        (target_text.starts_with(root) && (root == "/" || target_text[root.size()] == '/'));
    if (inside && (best == nullptr || root.size() > best_len)) {
      best = &d;
      best_len = root.size();
      best_root = root;
    }
  }
  if (!best) return {};
  std::string rest = target_text.substr(best_root == "/" ? 1 : best_root.size());
  while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
  std::wstring out = {best->letter, L':', L'\\'};
  out += WidenUtf8(rest);
  return NormalizePath(out);
}

std::wstring PathJoin(std::wstring_view base, std::wstring_view name) {
  std::wstring out(base);
  while (!name.empty() && IsSeparator(name.front())) name.remove_prefix(1);
  if (!out.empty() && !IsSeparator(out.back())) out += L'\\';
  out += name;
  return out;
}

std::wstring PathFileName(std::wstring_view path) {
  while (!path.empty() && IsSeparator(path.back())) path.remove_suffix(1);
  if (path.size() == 2 && HasDrive(path)) return {};
  const size_t pos = path.find_last_of(L"\\/");
  return std::wstring(pos == std::wstring_view::npos ? path : path.substr(pos + 1));
}

std::wstring PathParent(std::wstring_view path) {
  while (path.size() > 3 && IsSeparator(path.back())) path.remove_suffix(1);
  const size_t pos = path.find_last_of(L"\\/");
  if (pos == std::wstring_view::npos) return {};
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
  return name.back() != L'.' && name.back() != L' ';
}

}  // namespace platform
