/*
 * Requests the target application's information and returns the reply's "data" object as compact
 * JSON text. It tries a libcurl POST first, then one WinHTTP attempt whose deadline comes from the
 * network stall setting. ServerAppInfoSource adapts this to the configuration's source interface.
 * InstallServerApiSources installs that source and the debug-mode switch that picks the endpoint
 * path.
 */
#include "net/api/app_info.h"

#include <algorithm>
#include <cstdint>

#include "app/global_config.h"
#include "app/multi_inst.h"
#include "base/json_parse.h"
#include "base/logger.h"
#include "base/text.h"
#include "net/api/json_read.h"
#include "net/api/response_check.h"
#include "net/curl_client.h"
#include "net/net_settings.h"
#include "net/request_stop.h"
#include "net/winhttp_client.h"

namespace net {

void to_json(nlohmann::json& j, const AppInfoRequest& r) { j = json{{"pkg_name", r.pkg_name}, {"env_info", r.env_info}}; }

std::string AppDetailUrl() {
  // The path follows IsApiDebugMode, whose source InstallServerApiSources points at the
  // multi-instance flag.
  return ApiBaseUrl() + (IsApiDebugMode() ? "/pc_lmr/daruv_get_app_detail" : "/pc_lmr_client/daruv_get_app_detail");
}

std::optional<std::string> RequestAppInfo(const std::string& pkg_name) {
  std::string body;
  try {
    body = DumpCompact(json(AppInfoRequest{pkg_name, GetEnvInfo()}));
  } catch (const json::exception& e) {
    base::Log("post data json dump fail, message: {}", e.what());
    return std::nullopt;
  }
  const std::string url = AppDetailUrl();
  HttpResult result = HttpPostCurl(url, body, 2000, 2000);
  base::Log("app info request, http code: {} error code: {} url: {}", result.http_code, result.error_code, url);
  // A stopped program tries no other stack.
  if (PostFailed(result) && RequestsStopped()) return std::nullopt;
  if (PostFailed(result)) {
    base::Log("curl post error, httpcode {}, errorcode {}", result.http_code, result.error_code);
    // The caller is the start-up or the window's thread: the stall time bounds the fallback's whole
    // request, every try included, instead of each read.
    HttpTimeouts timeouts;
    // The deadline is stall_seconds times 1000: 30 gives 30000. Zero or a negative value is raised
    // to 1, giving 1000. The 64-bit product is clamped to INT32_MAX, so a huge setting cannot
    // overflow the int32 field.
    timeouts.deadline = static_cast<std::int32_t>(
        std::min<std::int64_t>(std::int64_t{std::max(1, LoadNetSettings().stall_seconds)} * 1000, INT32_MAX));
    result = HttpPostWinHttp(url, body, "", timeouts);
    if (PostFailed(result)) {
      base::Log("winhttp post error, httpcode {}, errorcode {}", result.http_code, result.error_code);
      return std::nullopt;
    }
  }
  const auto reply = base::ParseJsonBounded(result.body);
  if (!reply) {
    base::Log("json parse fail, {}", "the reply is not a JSON document within bounds");
    return std::nullopt;
  }
  // A reply that is no object, lacks "data" or carries a non-zero code is logged with the request
  // and reply and reported as absent.
  if (!reply->is_object() || !reply->contains("data") || !IsCodeZero(*reply)) {
    LogResponseCheckFailure(url, body, result.body);
    return std::nullopt;
  }
  // Parsed text is valid UTF-8 and bounded in depth, so this dump cannot fail.
  std::string data = DumpCompact(reply->at("data"));
  base::Log("app_info:{}", base::CutForLog(data));
  return data;
}

std::optional<std::string> ServerAppInfoSource::RequestAppInfo(const std::string& app_id) {
  return net::RequestAppInfo(app_id);
}

void InstallServerApiSources(app::GlobalConfig& config) {
  config.app_info_source = std::make_shared<ServerAppInfoSource>();
  SetApiDebugModeSource([] { return app::MultiInst::Instance().IsApiDebugMode(); });
}

}  // namespace net
