// The target application's information, which start-up needs before it chooses the default drive.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/config_sources.h"
#include "net/api/env_info.h"

namespace app {
class GlobalConfig;
}

namespace net {

struct AppInfoRequest {
  std::string pkg_name;
  EnvInfo env_info;
};
void to_json(nlohmann::json& j, const AppInfoRequest& request);

// The production or, with "api_debug_mode" on, the test URL of the application-detail endpoint.
std::string AppDetailUrl();

// The reply's "data" as compact JSON text; absent on any failure.
std::optional<std::string> RequestAppInfo(const std::string& pkg_name);

// The source start-up reads the application information from.
class ServerAppInfoSource : public app::AppInfoSource {
 public:
  std::optional<std::string> RequestAppInfo(const std::string& app_id) override;
};

// Points the configuration and the HTTP layer at the server: the application-information source
// and the registry switch that selects the test hosts.
void InstallServerApiSources(app::GlobalConfig& config);

}  // namespace net
