// The client environment record every server request carries as "env_info".
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace net {

struct EnvInfo {
  std::int32_t client_type = -1;
  std::int32_t oem_type = 0;
  std::int32_t cpu_core_number = 0;
  std::int32_t physical_memory = 0;  // GB
  std::int32_t is_auto_pre_download = 0;
  std::int32_t is_open_market = 0;
  std::int32_t vt_state = -2;
  std::int32_t hyperv_state = -2;
  std::string kobux_version;
  std::string kestrun_version;
  std::string architecture;
  std::string architecture_machine;
  std::string cpu_vendor;
  std::string cpu_model;
  std::string graphics_model;
  std::string graphics_vendor;
  std::string guid;
  std::string image_version;
  std::string locale;
  std::string login_openid;
  std::string login_type;
  std::string main_version;
  std::string media_channel;
  std::string zorbe;
  std::string region;
  std::string system_version;
  std::uint64_t max_disk_size = 0;
  std::uint64_t lmr_install_time = 0;
  std::uint64_t lmr_open_time = 0;
  std::int32_t is_support_hyperv = 1;
};

void to_json(nlohmann::json& j, const EnvInfo& info);

// A fresh record for one request, from the installed source. Until the machine description fills
// it, the default source answers the record's defaults.
EnvInfo GetEnvInfo();
// Null restores the default source.
void SetEnvInfoSource(std::function<EnvInfo()> source);

}  // namespace net
