/*
 * Builds the store's pseudo-protocol URLs from the global configuration and delivers them. Query
 * values come from the install configuration (absent numbers become 0, absent strings empty), from
 * launch flags fixed once per process, and from the install JSON, which is parsed again on every
 * read. JSON values are dumped and URL-encoded, while the window configuration is screened and
 * passed raw. LaunchMarketEx first sends the URL to a running store over IPC, then falls back to
 * starting the store from the version folder with the URL on its command line.
 */
#include "ipc/store_launch/market_launch.h"

#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "app/global_config.h"
#include "app/install_config.h"
#include "app/install_state.h"
#include "app/multi_inst.h"
#include "base/json_parse.h"
#include "base/logger.h"
#include "base/text.h"
#include "ipc/ipc_context.h"
#include "machine/command_line.h"
#include "machine/process_util.h"
#include "platform/paths.h"
#include "platform/processes.h"

namespace ipc::store_launch {
namespace {

using nlohmann::json;

// The configuration text as an object; none (logged) when it does not parse, null when empty.
std::optional<json> ParsedInstallJson() {
  const std::string& text = app::GetGlobalConfig().install_json;
  if (text.empty()) return json(nullptr);
  auto parsed = base::ParseJsonBounded(text);
  // The log line is fixed text, so the configuration itself never reaches the log; the failed
  // parse comes back as none, which callers treat like a non-object.
  if (!parsed) base::Log("json parse fail, message: {}", "the install configuration is not well-formed JSON");
  return parsed;
}

// Keys of `source` overwrite those of `target`; where both values are objects they merge the same
// way.
void MergeObjects(json& target, const json& source) {
  for (const auto& [key, value] : source.items()) {
    auto it = target.find(key);
    // Only object-into-object recurses; arrays and scalars replace whole. Example: target
    // {"a":{"x":1,"y":2}} with source {"a":{"y":3},"b":4} gives {"a":{"x":1,"y":3},"b":4}.
    if (it != target.end() && it->is_object() && value.is_object()) {
      MergeObjects(*it, value);
    } else {
      target[key] = value;
    }
  }
}

std::string Encoded(const json& value) { return base::UrlEncode(value.dump()); }

// The extra info of forms 1 and 2: "source" set, and in form 1 "show_env_check" too. A value that
// is neither null nor an object cannot take them and is passed on as it stands.
json ExtraInfoObject(std::optional<bool> show_env_check) {
  json extra = GetExtraInfo();
  try {
    // On a string, number, boolean or array the first assignment throws type_error before writing,
    // so the value leaves unchanged; once it is an object the second assignment cannot throw.
    extra["source"] = "installer";  // null becomes an object here
    if (show_env_check) extra["show_env_check"] = *show_env_check;
  } catch (const json::type_error& e) {
    base::Log("json insert fail, message: {}", e.what());
  }
  return extra;
}

// A window configuration travels raw, since it may arrive encoded already; one that would add or
// change query keys is dropped.
std::string SafeWindowConfig() {
  const std::string& config = app::GetGlobalConfig().window_config;
  for (const unsigned char c : config) {
    // '&' would start a new key and '#' a fragment, so either one, a control character or DEL
    // drops the whole value. Example: "w=800&h=600" yields an empty window_config.
    if (c == '&' || c == '#' || c < 0x20 || c == 0x7F) {
      base::Log("window config dropped, it would change the protocol's keys: {}", config);
      return {};
    }
  }
  return config;
}

const char* Bool(bool value) { return value ? "true" : "false"; }

}  // namespace

void to_json(json& j, const MarketLaunchFlags& flags) {
  j = json{{"is_show_progress", flags.is_show_progress},
           {"is_relate_engine", flags.is_relate_engine},
           {"is_request_envtest", flags.is_request_envtest}};
}

MarketLaunchFlags GetMarketLaunchFlags() {
  // The static initialiser reads ctrl_flags on the first call only, so later configuration changes
  // are not seen. Example: ctrl_flags 5 gives is_show_progress true, is_relate_engine false,
  // is_request_envtest true.
  static const MarketLaunchFlags flags = [] {
    const std::int32_t ctrl = app::GetGlobalConfig().ctrl_flags;
    return MarketLaunchFlags{(ctrl & 4) != 0, (ctrl & 2) != 0, (ctrl & 1) != 0};
  }();
  return flags;
}

json GetExtraInfo() {
  const auto config = ParsedInstallJson();
  // An empty configuration parses to null, so it lands here too and yields null, like a failed
  // parse or a non-object root.
  if (!config || !config->is_object()) return nullptr;
  const auto it = config->find(app::kExtraInfoKey);
  return it == config->end() ? json(nullptr) : *it;
}

std::string GetReportInfo() {
  // The flags come first, so a report_info key of the same name overrides a flag. Example:
  // ctrl_flags 4 with report_info {"is_show_progress":false,"k":1} reports is_show_progress false
  // plus "k":1.
  json report = GetMarketLaunchFlags();
  const auto config = ParsedInstallJson();
  if (config && config->is_object()) {
    if (const auto it = config->find("report_info"); it != config->end()) {
      if (it->is_object()) {
        MergeObjects(report, *it);
      } else {
        base::Log("json parse fail, message: {}", fmt::format("report_info is {}, not an object", it->type_name()));
      }
    }
  }
  return report.dump();
}

std::string GetApkChannel() {
  const json extra = GetExtraInfo();
  if (!extra.is_object()) return {};
  const auto it = extra.find(app::kApkChannelKey);
  if (it == extra.end()) return {};
  if (!it->is_string()) {
    base::Log("json parse fail, message: {}", fmt::format("apk_channel is {}, not a string", it->type_name()));
    return {};
  }
  return it->get<std::string>();
}

std::string BuildInstallAppProtocol(bool show_env_check) {
  const app::InstallConfig config = app::GetGlobalConfig().GetInstallConfig();
  // Here report_info carries only the three flags, not the configured report_info; silent is
  // always 1, and is_new_install is "true" when the store is not installed.
  return fmt::format(
      "kestrun://app/installAndNoticeDownloader?lmr_downloader_channel_id={}&pkgname={}&game_type={}&apk_channel={}"
      "&silent=1&client_type={}&extra_info={}&report_info={}&is_new_install={}",
      config.channel_id.value_or(0), base::UrlEncode(config.app_id.value_or("")), config.app_type.value_or(0),
      base::UrlEncode(GetApkChannel()), config.client_type.value_or(0), Encoded(ExtraInfoObject(show_env_check)),
      Encoded(json(GetMarketLaunchFlags())), Bool(!app::IsAppStoreInstalled()));
}

std::string BuildWithAppProtocol() {
  const app::GlobalConfig& global = app::GetGlobalConfig();
  const app::InstallConfig config = global.GetInstallConfig();
  // Silent when pullup_type is 2 or ctrl_flags has bit 2 or 4. Example: ctrl_flags 1 with no
  // pullup_type gives silent=0.
  const bool silent = config.pullup_type.value_or(0) == 2 || (global.ctrl_flags & (2 | 4)) != 0;
  return fmt::format(
      "kestrun://app/callAppAutoAdaptiveEnv?lmr_downloader_channel_id={}&pkgname={}&game_type={}&extra_info={}"
      "&report_info={}&silent={}&app_pullup_type={}&client_type={}&window_config={}&is_new_install={}",
      config.channel_id.value_or(0), base::UrlEncode(config.app_id.value_or("")), config.app_type.value_or(0),
      Encoded(ExtraInfoObject(std::nullopt)), base::UrlEncode(GetReportInfo()), silent ? 1 : 0,
      config.app_pullup_type.value_or(2), config.client_type.value_or(0), SafeWindowConfig(),
      Bool(!app::IsAppStoreInstalled()));
}

std::string BuildWindowActiveProtocol() {
  const app::InstallConfig config = app::GetGlobalConfig().GetInstallConfig();
  // silent is 0 only when pullup_type is exactly 1; a missing pullup_type counts as 0 and gives 1.
  return fmt::format("kestrun://client/windowActive?lmr_downloader_channel_id={}&report_info={}&silent={}&client_type={}",
                     config.channel_id.value_or(0), base::UrlEncode(GetReportInfo()),
                     config.pullup_type.value_or(0) != 1 ? 1 : 0, config.client_type.value_or(0));
}

std::string BuildOpenDeviceCheckProtocol() {
  const app::InstallConfig config = app::GetGlobalConfig().GetInstallConfig();
  return fmt::format("kestrun://client/openDeviceCheck?isSdk=false&source=installer&pkgname={}&silent=1&report_info={}",
                     base::UrlEncode(config.app_id.value_or("")), Encoded(json(GetMarketLaunchFlags())));
}

bool LaunchMarketEx(const std::string& url, bool silent) {
  // A nonzero id means a store process runs; if the packet cannot be sent, the failure is logged
  // and the store is started anyway.
  if (machine::FindProcessIdByName(kStoreExecutable) != 0) {
    auto packet = ipc::IpcPacket::IpcPacketFromSelf(ipc::kAppStore, ipc::kMsgPseudoProtocol, json{{"content", url}}, true);
    if (ipc::Send(packet, true)) return true;
    base::Log("ipc pseudo protocol fail, protocol_string: {}", url);
  }
  std::map<std::string, std::string> options = {{"from", "1002"}, {"pseudo-protocol", url}};
  // The key carries an empty value, and the command line then holds it alongside "from" and
  // "pseudo-protocol".
  if (silent) options["silent"] = "";
  const std::wstring store =
      platform::PathJoin(app::MultiInst::Instance().GetVersionFolder(1, true), kStoreExecutable);
  // The user's program runs as the user, never with this process's rights: its folder is named by
  // the registry and its file may be one the user can change.
  const unsigned code = machine::StartDeElevated(store, machine::BuildCommandLine(options));
  // Any nonzero code from the start counts as failure and is logged with the URL.
  if (code != 0) base::Log("execute store fail, error_code: {}, protocol_string: {}", code, url);
  return code == 0;
}

bool LaunchMarketInstallApp(bool show_env_check) {
  const std::string url = BuildInstallAppProtocol(show_env_check);
  base::Log("send install app protocol {}", url);
  // The launch is silent unless pullup_type is 1; a missing pullup_type counts as 0 and is silent.
  return LaunchMarketEx(url, app::GetGlobalConfig().GetInstallConfig().pullup_type.value_or(0) != 1);
}

bool LaunchMarketWithApp(std::string& protocol) {
  // The URL is stored in `protocol` before delivery, so the caller holds it even when the launch
  // fails.
  protocol = BuildWithAppProtocol();
  return LaunchMarketEx(protocol, app::GetGlobalConfig().GetInstallConfig().pullup_type.value_or(0) != 1);
}

bool LaunchMarketWindowActive(std::string& protocol) {
  protocol = BuildWindowActiveProtocol();
  return LaunchMarketEx(protocol, app::GetGlobalConfig().GetInstallConfig().pullup_type.value_or(0) != 1);
}

}  // namespace ipc::store_launch
