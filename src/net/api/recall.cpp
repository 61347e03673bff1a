/*
 * Builds recall requests, posts them through curl with a business-id header, and walks each reply
 * down to queue[0].items[0].fieldS. FetchLmrRecall chains BuildRecallRequest, RecallHeaderLines
 * and ReadRecallReply. FetchKWGroupCfg calls it with a fixed command and business id, then has
 * ReadKWGroupCfg lay the parsed content over defaults that KWGroupCfg's constructor loads from the
 * server API settings. Reading errors are logged and become an absent result or unchanged fields,
 * so no exception leaves these functions.
 */
#include "net/api/recall.h"

#include <memory>

#include <curl/curl.h>

#include "base/json_parse.h"
#include "base/logger.h"
#include "base/text.h"
#include "identity/device_id.h"
#include "net/api/api_settings.h"
#include "net/api/json_read.h"
#include "net/curl_client.h"
#include "net/http_stack.h"
#include "net/net_settings.h"

namespace net {
namespace {

// Deleter, so the header list is freed on every path out of the scope, including after the post.
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One step of the walk to "fieldS": null stays null, a missing member or element becomes null,
// a value of another kind is an error.
const json& Step(const json& value, std::string_view key) {
  // Shared null handed back by reference for missing levels; it is static so the reference
  // outlives the call.
  static const json kNull;
  if (value.is_null()) return kNull;
  if (!value.is_object()) throw JsonReadError(fmt::format("'{}' expected an object, found {}", key, value.type_name()));
  const auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

// The array counterpart of Step: null passes through, an empty array gives null, and only the
// first element is used. `of` names the level in the error text.
const json& First(const json& value, std::string_view of) {
  static const json kNull;
  if (value.is_null()) return kNull;
  if (!value.is_array()) throw JsonReadError(fmt::format("'{}' expected an array, found {}", of, value.type_name()));
  return value.empty() ? kNull : value.front();
}

// kw_number may arrive as a number. An unsigned value is printed whole; anything else goes through
// ReadInteger, so 12.9 becomes "12" and a string or boolean throws.
std::string NumberText(const json& value) {
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  return std::to_string(ReadInteger<std::int64_t>(value, "kw_number"));
}

}  // namespace

std::optional<std::string> BuildRecallRequest(const std::string& cmd, const std::string& bid, const json& params) {
  const json request{
      {"condition", {{"bid", bid}, {"listS", params}}},
      {"reqHead",
       {{"cmd", cmd},
        {"requestId", base::NewGuidString()},
        {"expSceneIds", "92403"},
        {"userInfo", {{"guid", VwmiciOaohim::YhjqrtOzujbxRv()}}}}},
  };
  // With the strict error handler, a params string that is not valid UTF-8 makes the dump throw;
  // that case becomes absent instead of an exception.
  try {
    return DumpCompact(request);
  } catch (const json::exception& e) {
    base::Log("post data json dump fail, message: {}", e.what());
    return std::nullopt;
  }
}

std::vector<std::string> RecallHeaderLines(std::string_view body, const std::string& bid) {
  return {"Content-Type: application/json", fmt::format("Content-Length: {}", body.size()),
          fmt::format("Ual-Access-Businessid: {}", bid)};
}

std::optional<json> FetchLmrRecall(const std::string& cmd, const std::string& bid, const json& params) {
  const std::string url = ApiBaseUrl() + "/pclmropen/daruv_recall";
  const auto body = BuildRecallRequest(cmd, bid, params);
  if (!body) return std::nullopt;
  HttpResult result;
  {
    curl_slist* list = nullptr;
    for (const std::string& line : RecallHeaderLines(*body, bid)) {
      curl_slist* grown = curl_slist_append(list, line.c_str());
      // curl_slist_append returns null on failure without freeing the list it was given, so the
      // partial list is freed here before giving up.
      if (!grown) {
        curl_slist_free_all(list);
        return std::nullopt;
      }
      list = grown;
    }
    const std::unique_ptr<curl_slist, SlistFree> headers(list);
    result = HttpPostCurlWithHeaders(url, headers.get(), *body, 0, 0);
  }
  if (PostFailed(result)) {
    base::Log("curl request fail, error_code: {}, http_code: {}", result.error_code, result.http_code);
    return std::nullopt;
  }
  return ReadRecallReply(result.body);
}

std::optional<json> ReadRecallReply(std::string_view body) {
  try {
    const auto reply = base::ParseJsonBounded(body);
    if (!reply) throw JsonReadError("the reply is not a JSON document within bounds");
    // For example, {"queue":[{"items":[]}]} ends at an empty items array and yields a present JSON
    // null, while a "queue" that is a string throws and yields absent.
    return Step(First(Step(First(Step(*reply, "queue"), "queue"), "items"), "items"), "fieldS");
  } catch (const std::exception& e) {
    base::Log("json parse fail, message: {}", e.what());
    return std::nullopt;
  }
}

KWGroupCfg::KWGroupCfg() {
  const ServerApiSettings settings = LoadServerApiSettings();
  kw_number = settings.kw_number;
  kw_group_link = settings.kw_group_link;
}

KWGroupCfg FetchKWGroupCfg(const std::string& scene) {
  KWGroupCfg cfg;
  const json params{{"scene", {{"repStr", json::array({scene.empty() ? "unkown" : scene})}}},
                    {"error_code", {{"repStr", json::array({"0"})}}}};
  if (const auto value = FetchLmrRecall("RecallBbsFeedbackCfg", "lmrpcclient", params)) ReadKWGroupCfg(*value, cfg);
  return cfg;
}

void ReadKWGroupCfg(const json& field, KWGroupCfg& cfg) {
  try {
    // content holds JSON as text inside a string, so it is parsed a second time under the same
    // bounds.
    const auto content = base::ParseJsonBounded(ReadString(RequiredField(field, "content"), "content"));
    if (!content) throw JsonReadError("'content' is not a JSON document within bounds");
    if (!content->is_array() || content->empty()) throw JsonReadError("'content' must be a non-empty array");
    const json& item = content->front();
    cfg.kw_number = NumberText(RequiredField(item, "kw_number"));
    std::string link = ReadString(RequiredField(item, "kw_group_link"), "kw_group_link");
    // The window opens this link: only a web address is taken.
    if (!IsWebAddress(link)) throw JsonReadError("'kw_group_link' is not an http or https URL");
    // Assigned only after the check, so a rejected link keeps the old value even though kw_number,
    // read first, has already been replaced.
    cfg.kw_group_link = std::move(link);
  } catch (const std::exception& e) {
    base::Log("FetchKWGroupCfg json parse error, {}", e.what());
  }
}

}  // namespace net
