/*
 * Asks the server for the channel's component list and reads the reply into
 * data::ClientUpdateInfo. The request goes over libcurl inside a retry loop whose count and delay
 * come from the server_api settings, then once over WinHTTP. Each failing stage records its codes
 * and a cause on the GlobalConfig. The readers check every field, such as a non-negative size and
 * a type within the enum's range. A list is accepted only with a zero code, a readable data
 * object, at least one component and names that pass HasSafeComponentNames.
 */
#include "net/api/client_update.h"

#include <chrono>

#include "app/global_config.h"
#include "base/json_parse.h"
#include "base/logger.h"
#include "base/retry.h"
#include "base/text.h"
#include "identity/device_id.h"
#include "net/api/api_settings.h"
#include "net/api/json_read.h"
#include "net/api/response_check.h"
#include "net/curl_client.h"
#include "net/net_settings.h"
#include "net/request_stop.h"
#include "net/winhttp_client.h"
#include "platform/paths.h"

namespace net {

void to_json(nlohmann::json& j, const ClientUpdateRequest& r) {
  j = json{{"guid", r.guid},
           {"scene", r.scene},
           {"supply_channel", r.supply_channel},
           {"oem_type", r.oem_type},
           {"env_info", r.env_info}};
}

namespace data {

void from_json(const nlohmann::json& j, Component& c) {
  c.size = ReadInteger<std::int64_t>(RequiredField(j, "size"), "size");
  // This check lets to_json cast size to an unsigned number without changing its value.
  if (c.size < 0) throw JsonReadError(fmt::format("'size' must not be negative: {}", c.size));
  const auto type = ReadInteger<std::int32_t>(RequiredField(j, "type"), "type");
  // The range is checked before the cast, so an integer such as 7 or -1 is refused rather than
  // becoming an unnamed enum value. The bounds are kOther (0) and kMessengerMiniProgram (6).
  if (type < static_cast<std::int32_t>(ComponentType::kOther) ||
      type > static_cast<std::int32_t>(ComponentType::kMessengerMiniProgram))
    throw JsonReadError(fmt::format("'type' is out of range: {}", type));
  c.type = static_cast<ComponentType>(type);
  c.name = ReadString(RequiredField(j, "name"), "name");
  c.url = ReadString(RequiredField(j, "url"), "url");
  c.md5 = ReadString(RequiredField(j, "md5"), "md5");
  c.version = ReadString(RequiredField(j, "version"), "version");
}

void from_json(const nlohmann::json& j, ClientUpdateInfo& info) {
  info.version = ReadString(RequiredField(j, "version"), "version");
  // Reset so that a reused object does not keep an earlier exp_id.
  info.exp_id.reset();
  if (j.contains("exp_id")) info.exp_id = ReadString(j.at("exp_id"), "exp_id");
  const json& list = RequiredField(j, "components");
  if (!list.is_array()) throw JsonReadError(fmt::format("'components' must be an array, not {}", list.type_name()));
  // An element that throws propagates out of this reader, so the caller's assignment never
  // receives a partial list.
  info.components.clear();
  for (const json& element : list) info.components.push_back(element.get<Component>());
}

void to_json(nlohmann::json& j, const Component& c) {
  j = json{{"size", static_cast<std::uint64_t>(c.size)},
           {"type", static_cast<std::int32_t>(c.type)},
           {"name", c.name},
           {"url", c.url},
           {"md5", c.md5},
           {"version", c.version}};
}

void to_json(nlohmann::json& j, const ClientUpdateInfo& info) {
  j = json{{"version", info.version}, {"components", info.components}};
  if (info.exp_id) j["exp_id"] = *info.exp_id;
}

}  // namespace data

namespace {

// What the server said instead of a list: its code and its message.
std::string ServerAnswer(const json& reply) {
  const auto code = reply.find("code");
  std::string said = "the server answered ";
  // For {"code":3,"msg":"busy"} this builds "the server answered code 3: busy". A reply without
  // code gives "the server answered no code". A msg that is not a string is left out.
  said += code == reply.end() ? "no code" : code->is_number() ? "code " + code->dump() : "a code that is no number";
  if (const auto msg = reply.find("msg"); msg != reply.end() && msg->is_string()) {
    said += ": " + msg->get<std::string>();
  }
  return said;
}

}  // namespace

// Returns true for an empty list; RequestClientUpdateInfo tests emptiness separately.
bool HasSafeComponentNames(const data::ClientUpdateInfo& info) {
  for (const auto& c : info.components) {
    // The name is checked as a wide string, so the 200 limit counts the UTF-16 units of the
    // converted name.
    const std::wstring name = base::Utf8ToWide(c.name);
    if (name.size() > 200 || !platform::IsSafePathElement(name)) return false;
  }
  return true;
}

std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo(app::GlobalConfig& config) {
  // A missing channel id sends 0.
  const std::uint64_t channel = config.GetInstallConfig().channel_id.value_or(0);
  ClientUpdateRequest request{.guid = VwmiciOaohim::YhjqrtOzujbxRv(),
                              .supply_channel = static_cast<std::uint32_t>(channel),  // its low 32 bits
                              .env_info = GetEnvInfo()};
  std::string body;
  try {
    body = DumpCompact(json(request));
  } catch (const json::exception& e) {
    base::Log("post data json dump fail, message: {}", e.what());
    config.error_code = 104;
    return std::nullopt;
  }
  const std::string url = ApiBaseUrl() + "/v3/daruv_client_update";
  const ServerApiSettings settings = LoadServerApiSettings();
  HttpResult result;
  // The lambda returns true on success or on a stop request. The try count and delay come from the
  // server_api settings: 15 tries and 2000 ms by default.
  base::RetryWithDelay(
      [&] {
        result = HttpPostCurl(url, body, 0, 0);
        base::Log("update api request, http code: {} error code: {} ({}) url: {}", result.http_code, result.error_code,
                  result.reason, url);
        // A program that stops makes no further try and waits for none.
        return !PostFailed(result) || RequestsStopped();
      },
      settings.client_update_tries, std::chrono::milliseconds(settings.client_update_retry_delay_ms),
      PauseUnlessStopped);
  // A stopped program tries no other stack.
  if (PostFailed(result) && RequestsStopped()) return std::nullopt;
  if (PostFailed(result)) {
    config.error_code = 1;
    config.detail_code_0 = result.http_code;
    config.detail_code_1 = result.error_code;
    base::Log("curl post error, httpcode {}, errorcode {} ({})", result.http_code, result.error_code, result.reason);
    // The libcurl result is kept so that the final failure cause can describe both attempts.
    const HttpResult first = std::move(result);
    result = HttpPostWinHttp(url, body, "");
    if (PostFailed(result)) {
      config.detail_code_2 = result.http_code;
      config.detail_code_3 = result.error_code;
      base::Log("winhttp post error, httpcode {}, errorcode {} ({})", result.http_code, result.error_code, result.reason);
      config.SetFailureCause(1, url + ": " + DescribeFailedTransfer(first) + ", then " + DescribeFailedTransfer(result) +
                                    " from the other stack");
      LogResponseCheckFailure(url, body, result.body);
      return std::nullopt;
    }
    // A WinHTTP success clears the libcurl error and its detail codes, so later stages start from
    // no error. Detail codes 2 and 3 are left as they were.
    config.error_code = 0;
    config.detail_code_0 = 0;
    config.detail_code_1 = 0;
  }

  auto reply = base::ParseJsonBounded(result.body);
  // A literal null reply is turned into an empty object. It is then handled like an object with no
  // code rather than as an unreadable reply.
  if (reply && reply->is_null()) *reply = json::object();
  if (!reply || !reply->is_object()) {
    const char* why = reply ? "the reply is not an object" : "the reply is not a JSON document within bounds";
    base::Log("json parse fail, {}", why);
    // A reply that cannot be read leaves no list to install from.
    config.error_code = 6;
    config.SetFailureCause(6, why);
    return std::nullopt;
  }
  if (IsCodeZero(*reply)) {
    data::ClientUpdateInfo info;
    try {
      info = RequiredField(*reply, "data").get<data::ClientUpdateInfo>();
    } catch (const std::exception& e) {
      base::Log("json parse fail, {}", e.what());
      config.error_code = 6;
      config.SetFailureCause(6, std::string("the component list cannot be read: ") + e.what());
      return std::nullopt;
    }
    if (!HasSafeComponentNames(info)) {
      base::Log("component list names a component that is no plain folder name");
      config.SetFailureCause(6, "the list names a component that is no plain folder name");
    } else if (info.components.empty()) {
      config.SetFailureCause(6, "the list names no component");
    } else {
      return info;
    }
  } else {
    config.SetFailureCause(6, ServerAnswer(*reply));
  }
  // Shared by the three refusals above: unsafe names, an empty list and a non-zero code. Each
  // already set its own cause, and here all of them get error_code 6 and a log of the exchange.
  config.error_code = 6;
  LogResponseCheckFailure(url, body, result.body);
  return std::nullopt;
}

}  // namespace net
