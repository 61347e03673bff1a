// The component list of the installer's channel: which archives make up the product, with their
// URLs, sizes, digests and versions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/api/env_info.h"

namespace app {
class GlobalConfig;
}

namespace net {

enum class ComponentType : std::int32_t {
  kOther = 0,
  kStoreClient = 1,
  kVirtualizationEngine = 2,
  kAndroidSubsystem = 3,
  kChatMiniProgram = 4,
  kCloudGaming = 5,
  kMessengerMiniProgram = 6,
};

struct ClientUpdateRequest {
  std::string guid;
  std::int32_t scene = 2;
  std::uint32_t supply_channel = 0;
  std::int32_t oem_type = 0;
  EnvInfo env_info;
};
void to_json(nlohmann::json& j, const ClientUpdateRequest& request);

namespace data {

struct Component {
  std::int64_t size = 0;
  ComponentType type = ComponentType::kOther;
  std::string name;  // the archive is name + ".7z"
  std::string url;
  std::string md5;
  std::string version;
};

struct ClientUpdateInfo {
  std::string version;
  std::optional<std::string> exp_id;
  std::vector<Component> components;
};

// Readers of the server's "data" object (and of the cached copy); throw on a missing key or a
// value of the wrong kind.
void from_json(const nlohmann::json& j, Component& component);
void from_json(const nlohmann::json& j, ClientUpdateInfo& info);
// The cached form: "exp_id" only when set, "size" as an unsigned number.
void to_json(nlohmann::json& j, const Component& component);
void to_json(nlohmann::json& j, const ClientUpdateInfo& info);

}  // namespace data

// Every component name is one safe path element of at most 200 characters: the install stage
// makes and removes folders of these names.
bool HasSafeComponentNames(const data::ClientUpdateInfo& info);

// Asks the server for the channel's component list: libcurl with retries, then once over the
// fallback stack. On failure sets the configuration's error_code (1 request failed, 6 no usable
// list, 104 body not serialisable) and the detail codes, and returns absent.
std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo(app::GlobalConfig& config);

}  // namespace net
