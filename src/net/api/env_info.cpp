/*
 * Serializes the environment record to JSON and keeps one process-wide function that produces a
 * record on demand. SetEnvInfoSource installs or clears that function under a mutex. GetEnvInfo
 * copies it under the same mutex and calls it outside the lock, so a slow source never blocks a
 * concurrent install.
 */
#include "net/api/env_info.h"

#include <mutex>

namespace net {

void to_json(nlohmann::json& j, const EnvInfo& e) {
  j = nlohmann::json{
      {"client_type", e.client_type},
      {"oem_type", e.oem_type},
      {"cpu_core_number", e.cpu_core_number},
      {"physical_memory", e.physical_memory},
      {"is_auto_pre_download", e.is_auto_pre_download},
      {"is_open_market", e.is_open_market},
      {"vt_state", e.vt_state},
      {"hyperv_state", e.hyperv_state},
      {"kobux_version", e.kobux_version},
      {"kestrun_version", e.kestrun_version},
      {"architecture", e.architecture},
      {"architecture_machine", e.architecture_machine},
      {"cpu_vendor", e.cpu_vendor},
      {"cpu_model", e.cpu_model},
      {"graphics_model", e.graphics_model},
      {"graphics_vendor", e.graphics_vendor},
      {"guid", e.guid},
      {"image_version", e.image_version},
      {"locale", e.locale},
      {"login_openid", e.login_openid},
      {"login_type", e.login_type},
      {"main_version", e.main_version},
      {"media_channel", e.media_channel},
      {"zorbe", e.zorbe},
      {"region", e.region},
      {"system_version", e.system_version},
      {"max_disk_size", e.max_disk_size},
      {"lmr_install_time", e.lmr_install_time},
      {"lmr_open_time", e.lmr_open_time},
      {"is_support_hyperv", e.is_support_hyperv},
  };
}

namespace {
std::mutex g_source_mutex;
std::function<EnvInfo()> g_source;
}  // namespace

EnvInfo GetEnvInfo() {
  std::function<EnvInfo()> source;
  {
    std::lock_guard lock(g_source_mutex);
    // Copied so the call below runs unlocked; a source that itself called SetEnvInfoSource would
    // otherwise deadlock on this non-recursive mutex.
    source = g_source;
  }
  // An empty function (never installed, or reset with null) gives a default-constructed record,
  // for example client_type -1 and vt_state -2.
  return source ? source() : EnvInfo{};
}

void SetEnvInfoSource(std::function<EnvInfo()> source) {
  std::lock_guard lock(g_source_mutex);
  g_source = std::move(source);
}

}  // namespace net
