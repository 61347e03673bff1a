#include "sysinfo/version_folder.h"

#include <optional>
#include <regex>
#include <string>

namespace sysinfo {

bool IsVersionFolderName(std::string_view name) {
  static const std::optional<std::regex> pattern = []() -> std::optional<std::regex> {
    try {
      return std::regex(R"(\d+(\.\d+){3})");
    } catch (const std::regex_error&) {
      return std::nullopt;
    }
  }();
  if (!pattern) return false;
  try {
    return std::regex_match(std::string(name), *pattern);
  } catch (const std::regex_error&) {
    return false;
  }
}

}  // namespace sysinfo
