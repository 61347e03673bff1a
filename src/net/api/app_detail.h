// The target application's name and icon for the installer window, remembered for the process and
// kept in "Configs.db" for later runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace net {

struct AppDetail {
  std::string pkg_name;
  std::string app_name;
  std::string icon;  // an image address
  std::string downloader_icon;
  std::int32_t game_type = 0;
  std::optional<std::string> developer;
};
void from_json(const nlohmann::json& j, AppDetail& detail);
void to_json(nlohmann::json& j, const AppDetail& detail);

// The detail of a package: from this process's map, else from the server (then stored), else the
// stored row of an earlier run when the server's answer held none. Empty when nothing is known or
// the request failed. Blocking; callable from any thread.
std::optional<AppDetail> GetAppDetail(const std::string& pkg_name);

}  // namespace net
