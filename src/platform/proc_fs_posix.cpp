#include "platform/proc_fs.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace platform {

std::filesystem::path ProcPath(std::string_view relative) {
  std::filesystem::path path = "/proc";
  if (!relative.empty()) path /= relative;
  return path;
}

std::optional<std::string> ReadProcFile(std::string_view relative) {
  std::ifstream in(ProcPath(relative), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

std::optional<std::filesystem::path> ReadProcLink(std::string_view relative) {
  std::error_code ec;
  std::string target = std::filesystem::read_symlink(ProcPath(relative), ec).string();
  if (ec) return std::nullopt;
  if (constexpr std::string_view kDeleted = " (deleted)"; target.ends_with(kDeleted)) {
    target.resize(target.size() - kDeleted.size());
  }
  return std::filesystem::path(target);
}

}  // namespace platform
