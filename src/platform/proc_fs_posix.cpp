#include "platform/proc_fs.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/settings.h"

namespace platform {
namespace {

std::filesystem::path Under(const std::string& root, std::string_view relative) {
  std::filesystem::path path = root;
  if (!relative.empty()) path /= relative;
  return path;
}

std::optional<std::string> ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

std::filesystem::path ProcPath(std::string_view relative) { return Under(PlatformSettings().proc_root, relative); }

std::optional<std::string> ReadProcFile(std::string_view relative) { return ReadWhole(ProcPath(relative)); }

std::optional<std::filesystem::path> ReadProcLink(std::string_view relative) {
  std::error_code ec;
  std::string target = std::filesystem::read_symlink(ProcPath(relative), ec).string();
  if (ec) return std::nullopt;
  if (constexpr std::string_view kDeleted = " (deleted)"; target.ends_with(kDeleted)) {
    target.resize(target.size() - kDeleted.size());
  }
  return std::filesystem::path(target);
}

std::filesystem::path SysPath(std::string_view relative) { return Under(PlatformSettings().sys_root, relative); }

std::optional<std::string> ReadSysFile(std::string_view relative) {
  auto text = ReadWhole(SysPath(relative));
  if (text && text->ends_with('\n')) text->pop_back();
  return text;
}

std::optional<std::vector<std::string>> ListSysFolder(std::string_view relative, int& error) {
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(SysPath(relative), ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    error = ec.value();
    return std::nullopt;
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace platform
